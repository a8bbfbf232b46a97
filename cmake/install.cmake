# cmake --install.  Linux: the library, its header, a CMake package (so that
# find_package(morvel) gives the imported target morvel::morvel), the host
# and the documents.  Windows: one flat folder, as a simulator takes it: the
# DLL, its header, the host and the documents, with INSTALL.txt.
include(CMakePackageConfigHelpers)

set(morvel_documents README.md LICENSE CHANGELOG.md)
list(TRANSFORM morvel_documents PREPEND ${PROJECT_SOURCE_DIR}/)
# The manual beside the README, whose links point into docs/.
set(morvel_manual ${PROJECT_SOURCE_DIR}/docs)

if(WIN32)
  # No import library: hosts load the DLL by name.
  install(FILES $<TARGET_FILE:morvel> ${MORVEL_INCLUDE_DIR}/morvel.h DESTINATION .)
  if(TARGET morvel-host)
    install(PROGRAMS $<TARGET_FILE:morvel-host> DESTINATION .)
  endif()
  configure_file(cmake/INSTALL.txt.in ${PROJECT_BINARY_DIR}/INSTALL.txt @ONLY)
  install(FILES ${morvel_documents} ${PROJECT_BINARY_DIR}/INSTALL.txt DESTINATION .)
  install(DIRECTORY ${morvel_manual} DESTINATION . FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
  return()
endif()

install(TARGETS morvel EXPORT morvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT morvelTargets NAMESPACE morvel::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/morvel)
configure_package_config_file(cmake/morvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/morvelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/morvel)
# Before 1.0 a minor version may change what the library does.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(morvel_compatibility SameMinorVersion)
else()
  set(morvel_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/morvelConfigVersion.cmake
  COMPATIBILITY ${morvel_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/morvelConfig.cmake
  ${PROJECT_BINARY_DIR}/morvelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/morvel)
if(TARGET morvel-host)
  install(TARGETS morvel-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The optimiser's one outside library, NLopt (study/optimize.cpp): the
# tarball carries Debian's libnlopt.so.0 beside libmorvel.so, where the
# host finds it ($ORIGIN/../lib); the .deb depends on libnlopt0 instead
# (MORVEL_DEB, cmake/package_generators.cmake).
if(TARGET morvel-host AND TARGET NLopt::nlopt)
  set_target_properties(morvel-host PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(CODE "
    if(NOT MORVEL_DEB)
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\"
        TYPE FILE RENAME ${MORVEL_NLOPT_SONAME} FILES \"${MORVEL_NLOPT_FILE}\")
    endif()")
endif()
if(TARGET morvel-host AND NOT MORVEL_SANITIZE) # sanitizer builds are not shipped
  # morvel-host(1) from the built program's --help (cmake/man_page.cmake).
  # Made on every build, since its date follows the commit, which no file
  # dependency sees; rewritten only when it changes.
  find_program(MORVEL_HELP2MAN help2man REQUIRED)
  set(morvel_man ${PROJECT_BINARY_DIR}/man/morvel-host.1)
  add_custom_target(morvel_man_page ALL
    COMMAND ${CMAKE_COMMAND} -DHOST=$<TARGET_FILE:morvel-host> -DLIBRARY=$<TARGET_FILE:morvel>
      -DHELP2MAN=${MORVEL_HELP2MAN} -DOUT=${PROJECT_BINARY_DIR}/man
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBINARY_DIR=${PROJECT_BINARY_DIR}
      -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    BYPRODUCTS ${morvel_man} ${morvel_man}.gz
    COMMENT "morvel-host(1) from morvel-host --help"
    VERBATIM)
  add_dependencies(morvel_man_page morvel-host morvel)
  # The page as it is; compressed (gzip -9n) in the Debian package, which
  # sets MORVEL_MAN_GZIP (cmake/package_generators.cmake).
  install(CODE "
    set(morvel_man \"${morvel_man}\")
    if(MORVEL_MAN_GZIP)
      string(APPEND morvel_man .gz)
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\"
      TYPE FILE FILES \"\${morvel_man}\")")
endif()
install(FILES ${morvel_documents} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${morvel_manual} DESTINATION ${CMAKE_INSTALL_DOCDIR}
  FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
