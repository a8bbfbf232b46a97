# Compile and link flags, as two interface targets.
#
# morvel_warnings: every target of ours.
# morvel_library_flags: the code that goes into the shipped library: no
# exceptions, no RTTI, nothing visible but the exports, no floating-point
# contraction (a fused multiply-add would change results between machines),
# and no run-time dependency beyond the C runtime.  -fno-math-errno makes
# the square root the sqrtsd instruction alone: by default a negative
# argument takes a detour through libm's sqrt, which sets errno, and the
# routines must leave errno as the caller set it.  The exp and pow calls
# stay calls into libm, whose range errors are theirs to report.

set(MORVEL_SANITIZE "" CACHE STRING
  "Sanitizers for every target: address,undefined or thread (empty: none)")
if(MORVEL_SANITIZE)
  add_compile_options(-fsanitize=${MORVEL_SANITIZE} -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${MORVEL_SANITIZE})
endif()

# Reproducible binaries: no build path (the checkout's or the build tree's)
# and no link time in anything we ship.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
  -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()

add_library(morvel_warnings INTERFACE)
target_compile_options(morvel_warnings INTERFACE -Wall -Wextra -Werror)

add_library(morvel_library_flags INTERFACE)
target_link_libraries(morvel_library_flags INTERFACE morvel_warnings)
target_compile_options(morvel_library_flags INTERFACE
  -fno-exceptions -fno-rtti -ffp-contract=off -fno-math-errno
  -fvisibility=hidden -fvisibility-inlines-hidden)
if(WIN32)
  # Static runtime pieces: the DLL imports only system DLLs.
  target_link_options(morvel_library_flags INTERFACE
    -static -static-libgcc -static-libstdc++)
else()
  target_link_options(morvel_library_flags INTERFACE
    -static-libgcc -static-libstdc++ -Wl,--as-needed)
  if(NOT MORVEL_SANITIZE)
    # Sanitizer runtimes resolve some symbols only in the executable.
    target_link_options(morvel_library_flags INTERFACE -Wl,--no-undefined -Wl,-z,defs)
  endif()
endif()

# Programs of ours that run under Wine carry their runtime with them.
add_library(morvel_program_flags INTERFACE)
target_link_libraries(morvel_program_flags INTERFACE morvel_warnings)
if(WIN32)
  target_link_options(morvel_program_flags INTERFACE -static)
endif()
