# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE).  The Debian
# package installs morvel-host.1.gz, the tarball morvel-host.1
# (cmake/install.cmake).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_CUSTOM_INSTALL_VARIABLES MORVEL_MAN_GZIP=ON)
endif()
