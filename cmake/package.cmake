# cpack: the release archives of this build.  Linux: a tarball of the
# installed tree and a Debian package; Windows: a zip of the flat folder.
# Entry times come from SOURCE_DATE_EPOCH, which scripts/release sets to the
# commit's time, so that the same commit gives the same bytes.
set(CPACK_PACKAGE_NAME morvel)
set(CPACK_PACKAGE_VENDOR "${MORVEL_AUTHORS}")
set(CPACK_PACKAGE_CONTACT "${MORVEL_AUTHORS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES OFF)
set(CPACK_VERBATIM_VARIABLES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME morvel-${PROJECT_VERSION}-windows-x86_64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_FILE_NAME morvel-${PROJECT_VERSION}-linux-x86_64)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # morvel_VERSION_amd64.deb
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The seven model routines of a catalytic fixed bed (butene to butadiene\nand hydrogen, nitrogen diluent, coke deactivation) as a shared library,\nits C header and CMake package, and morvel-host, the reference host.")
  # dpkg-shlibdeps reads what the binaries link: libc alone for the
  # library, the C runtime and NLopt (libnlopt0, the optimiser's) for the
  # host.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # `morvel-host reactor --plot` runs gnuplot; the rest runs without it.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnuplot-nox)
  # Per generator: the .deb takes the man page gzipped, as Debian wants.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_generators.cmake)
endif()
include(CPack)
