# cmake --install: the library, its header and a package config, so that
# find_package(morvel) gives the imported target morvel::morvel.
include(CMakePackageConfigHelpers)

install(TARGETS morvel EXPORT morvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT morvelTargets NAMESPACE morvel::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/morvel)
configure_package_config_file(cmake/morvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/morvelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/morvel)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/morvelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/morvelConfig.cmake
  ${PROJECT_BINARY_DIR}/morvelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/morvel)
if(TARGET morvel-host)
  install(TARGETS morvel-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
