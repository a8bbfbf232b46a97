# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE).  The Debian
# package installs morvel-host.1.gz, the tarball morvel-host.1
# (cmake/install.cmake), and depends on Debian's libnlopt0 where the tarball
# carries libnlopt.so.0.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_CUSTOM_INSTALL_VARIABLES MORVEL_MAN_GZIP=ON MORVEL_DEB=ON)
endif()
