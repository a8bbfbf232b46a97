# Reads the built library's symbol and dependency tables and fails on any
# export beyond the list, any missing one, a run-time dependency beyond the
# C runtime, or code of ours that would run at load.
#   cmake -DLIBRARY=... -DEXPORTS=frame/exports.txt -DFORMAT=elf|pe
#         -DNM=... -DREADELF=... | -DOBJDUMP=... -P check_library.cmake
file(STRINGS "${EXPORTS}" listed REGEX "^MORVEL_")
list(SORT listed)

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(failures "")
run(symtab ${NM} ${LIBRARY})
string(REGEX MATCHALL "[^\n]+" symbols "${symtab}")
if(FORMAT STREQUAL "elf")
  run(dynsym ${NM} -D --defined-only ${LIBRARY})
  string(REGEX MATCHALL "[^\n]+" lines "${dynsym}")
  set(exported "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
    list(APPEND exported "${name}")
  endforeach()
  run(dynamic ${READELF} -d ${LIBRARY})
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" needed "${needed}")
  set(allowed_imports "^(libc\\.so\\.6|libm\\.so\\.6)$")
  # The only calls out of the library: the math functions it may use and the
  # memory fill of the zero-filler.  The rest may only be the C runtime's own
  # weak hooks, which it never calls unless they exist.
  run(undefined ${NM} -D --undefined-only ${LIBRARY})
  string(REGEX MATCHALL "[^\n]+" lines "${undefined}")
  set(calls "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "@.*" "" line "${line}")
    if(line MATCHES "^ *w +(.+)$")
      if(NOT CMAKE_MATCH_1 MATCHES "^(_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable|__cxa_finalize|__gmon_start__)$")
        list(APPEND failures "imports the weak symbol ${CMAKE_MATCH_1}")
      endif()
    elseif(line MATCHES "^ *[A-Za-z] +(.+)$")
      list(APPEND calls "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(SORT calls)
  if(NOT calls STREQUAL "exp;memset;pow")
    string(REPLACE ";" ", " calls "${calls}")
    list(APPEND failures "calls [${calls}] from other libraries, not exactly [exp, memset, pow]")
  endif()
  # Writable data would be state kept between calls: only the C runtime's
  # own start-up symbols may live in .data and .bss.
  foreach(line IN LISTS symbols)
    if(line MATCHES "^[0-9a-fA-F]+ [bBdD] (.+)$")
      set(sym "${CMAKE_MATCH_1}")
      if(NOT sym MATCHES "^(_DYNAMIC|_GLOBAL_OFFSET_TABLE_|__TMC_END__|__dso_handle|__do_global_dtors_aux_fini_array_entry|__frame_dummy_init_array_entry|completed\\.[0-9]+)$")
        list(APPEND failures "writable data ${sym}")
      endif()
    endif()
  endforeach()
elseif(FORMAT STREQUAL "pe")
  run(headers ${OBJDUMP} -p ${LIBRARY})
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\][^\n]*\n)*)"
    table "${headers}")
  string(REGEX MATCHALL "\\][ \t]+[A-Za-z_][A-Za-z0-9_@]*" exported "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\\][ \t]+" "" exported "${exported}")
  string(REGEX MATCHALL "DLL Name: [^\n]+" needed "${headers}")
  string(REGEX REPLACE "DLL Name: " "" needed "${needed}")
  set(allowed_imports "^(KERNEL32\\.dll|msvcrt\\.dll|api-ms-win-crt-[a-z0-9-]+\\.dll|ucrtbase\\.dll)$")
  # The imported functions: MinGW's DLL start-up (critical sections, TLS,
  # pseudo-relocations and their error report, atexit tables) and our memory
  # fill.  exp and pow are linked in from MinGW's own math library, so a new
  # math function would not show as an import: the symbol table below
  # catches that.
  string(REGEX MATCHALL "\n[ \t]+[0-9a-f]+[ \t]+[0-9]+[ \t]+[A-Za-z_][A-Za-z0-9_]*" rows "${headers}")
  set(startup "DeleteCriticalSection|EnterCriticalSection|GetLastError|InitializeCriticalSection|LeaveCriticalSection|Sleep|TlsGetValue|VirtualProtect|VirtualQuery|__iob_func|__setusermatherr|_amsg_exit|_errno|_initterm|_lock|_unlock|abort|calloc|free|fwrite|realloc|strlen|strncmp|vfprintf")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE ".*[ \t]" "" fn "${row}")
    if(NOT fn MATCHES "^(${startup}|memset)$")
      list(APPEND failures "imports ${fn}, which neither our routines nor MinGW's start-up call")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "FORMAT must be elf or pe")
endif()

# Math functions linked into the library (MinGW) or called from it: exp and
# pow only.  The square root is an instruction, never a call.  MinGW's pow
# is built on its own long-double exp2l and log2l, which come with it.
if(FORMAT STREQUAL "pe")
  set(math_of_pow "^(exp2l|log2l)$")
else()
  set(math_of_pow "^$")
endif()
foreach(line IN LISTS symbols)
  if(line MATCHES " [TtUu] _*((sqrt|cbrt|log|log10|log2|log1p|exp2|exp10|expm1|sin|cos|tan|asin|acos|atan|atan2|sinh|cosh|tanh|hypot|erf|erfc|tgamma|lgamma|fmod)[fl]?)(@.*)?$")
    set(fn "${CMAKE_MATCH_1}")
    if(NOT fn MATCHES "${math_of_pow}")
      list(APPEND failures "uses the math function ${fn}")
    endif()
  endif()
endforeach()

# Static constructors and destructors of ours, which would run at load and
# unload: gcc names them so.  (The C runtime's own start-up is not ours.)
if(symtab MATCHES "_GLOBAL__sub_[ID]_")
  list(APPEND failures "static constructors or destructors present")
endif()

list(SORT exported)
if(NOT exported STREQUAL listed)
  list(APPEND failures "exports are [${exported}], the list says [${listed}]")
endif()
foreach(dll IN LISTS needed)
  string(STRIP "${dll}" dll)
  if(NOT dll MATCHES "${allowed_imports}")
    list(APPEND failures "imports ${dll}, not a system library")
  endif()
endforeach()

if(failures)
  string(REPLACE ";" "\n  " failures "${failures}")
  message(FATAL_ERROR "${LIBRARY}:\n  ${failures}")
endif()
message(STATUS "${LIBRARY}: exports [${exported}]; imports [${needed}]")
