# cmake --install.  Linux: the library, its header, a CMake package (so that
# find_package(morvel) gives the imported target morvel::morvel), the host
# and the documents.  Windows: one flat folder, as a simulator takes it: the
# DLL, its header, the host and the documents, with INSTALL.txt.
include(CMakePackageConfigHelpers)

set(morvel_documents README.md LICENSE CHANGELOG.md)
list(TRANSFORM morvel_documents PREPEND ${PROJECT_SOURCE_DIR}/)

if(WIN32)
  # No import library: hosts load the DLL by name.
  install(FILES $<TARGET_FILE:morvel> ${MORVEL_INCLUDE_DIR}/morvel.h DESTINATION .)
  if(TARGET morvel-host)
    install(PROGRAMS $<TARGET_FILE:morvel-host> DESTINATION .)
  endif()
  configure_file(cmake/INSTALL.txt.in ${PROJECT_BINARY_DIR}/INSTALL.txt @ONLY)
  install(FILES ${morvel_documents} ${PROJECT_BINARY_DIR}/INSTALL.txt DESTINATION .)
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
install(FILES ${morvel_documents} DESTINATION ${CMAKE_INSTALL_DOCDIR})
