# Header-only libraries (CLI11, toml++) come from the build machine's
# Debian packages.  A cross build must not put /usr/include itself on its
# path (glibc's headers would shadow the target's), so it sees only a
# directory of links to the one library's headers.
function(morvel_header_only_library target header_dir)
  find_path(${target}_ROOT ${header_dir} PATHS /usr/include
    NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  add_library(${target} INTERFACE)
  if(CMAKE_CROSSCOMPILING)
    set(links ${PROJECT_BINARY_DIR}/header-links/${target})
    file(MAKE_DIRECTORY ${links})
    file(CREATE_LINK ${${target}_ROOT}/${header_dir} ${links}/${header_dir}
      SYMBOLIC)
    target_include_directories(${target} SYSTEM INTERFACE ${links})
  else()
    target_include_directories(${target} SYSTEM INTERFACE ${${target}_ROOT})
  endif()
endfunction()
