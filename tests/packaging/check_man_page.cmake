# morvel-host(1) as built: it renders without a warning (groff -ww, and
# man -l as a user opens it), has a section for every subcommand the
# program lists and in it every option that subcommand's --help lists,
# names no path of the build, and its gzip copy is the same page with a
# header of no name and no time.  Made again at a fixed SOURCE_DATE_EPOCH,
# it is dated by it alone and comes out byte for byte the same twice.
#   cmake -DMAN=... -DHOST=... -DLIBRARY=... -DHELP2MAN=... -DSOURCE_DIR=...
#         -DBINARY_DIR=... -DWORK=... -P check_man_page.cmake
function(step out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${out_var}_err "${err}" PARENT_SCOPE)
endfunction()

step(warnings groff -man -Tutf8 -ww -z ${MAN})
if(NOT warnings_err STREQUAL "")
  message(FATAL_ERROR "groff warns about ${MAN}:\n${warnings_err}")
endif()
step(page ${CMAKE_COMMAND} -E env MANWIDTH=80 MAN_KEEP_FORMATTING= man -l ${MAN})
if(NOT page MATCHES "NAME\n +morvel-host - the reference host")
  message(FATAL_ERROR "man -l ${MAN} shows no NAME line:\n${page}")
endif()
# Plain ASCII: hyphens as '-', no overstrike, so that options match as typed.
step(text groff -man -Tascii -P-cbou ${MAN})

step(help ${HOST} --help)
string(REGEX MATCH "\nSubcommands:\n(  [^\n]+\n)+" listed "${help}")
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*  " subs "${listed}")
if(NOT subs)
  message(FATAL_ERROR "morvel-host --help lists no subcommands:\n${help}")
endif()
foreach(sub ${subs})
  string(STRIP "${sub}" sub)
  string(TOUPPER "${sub}" SUB)
  string(FIND "${text}" "\nMORVEL-HOST ${SUB}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the man page has no section MORVEL-HOST ${SUB}:\n${text}")
  endif()
  string(SUBSTRING "${text}" ${at} -1 section)
  string(REGEX REPLACE "^\n[^\n]+\n(.*)" "\\1" section "${section}")
  string(REGEX REPLACE "\n[A-Z][A-Z -]+\n.*" "" section "${section}") # to the next section
  step(sub_help ${HOST} ${sub} --help)
  string(REGEX MATCHALL "\n  (-h,)?--[a-z][a-z-]*" options "${sub_help}")
  foreach(option ${options})
    string(REGEX REPLACE "^\n  (-h,)?" "" option "${option}")
    if(NOT section MATCHES "\n +(-h,)?${option}[ \n=]")
      message(FATAL_ERROR "the man page's MORVEL-HOST ${SUB} lacks ${option}:\n${section}")
    endif()
  endforeach()
endforeach()

file(READ ${MAN} roff)
foreach(dir ${BINARY_DIR} ${SOURCE_DIR})
  string(FIND "${roff}" "${dir}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the man page names the build path ${dir}")
  endif()
endforeach()

file(READ ${MAN}.gz head LIMIT 10 HEX)
if(NOT head MATCHES "^1f8b08(..)00000000")
  message(FATAL_ERROR "${MAN}.gz: a gzip header with a time: ${head}")
endif()
math(EXPR has_name "0x${CMAKE_MATCH_1} & 8")
if(has_name)
  message(FATAL_ERROR "${MAN}.gz: the gzip header names a file: ${head}")
endif()
step(unzipped gzip -dc ${MAN}.gz)
if(NOT unzipped STREQUAL roff)
  message(FATAL_ERROR "${MAN}.gz is not ${MAN}")
endif()

# Dated by SOURCE_DATE_EPOCH alone when it is set (0: January 1970), twice
# the same bytes; without it, by the commit of the sources (here a scratch
# repository's, committed in March 2001), never by the day of the build.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/repo)
step(ignored git -C ${WORK}/repo init -q)
step(ignored ${CMAKE_COMMAND} -E env GIT_COMMITTER_DATE=@985000000 GIT_AUTHOR_DATE=@985000000
  git -C ${WORK}/repo -c user.name=test -c user.email=test@invalid commit -q --allow-empty -m dated)
function(make_page run source_date_epoch source_dir)
  step(ignored ${CMAKE_COMMAND} -E env ${source_date_epoch} ${CMAKE_COMMAND}
    -DHOST=${HOST} -DLIBRARY=${LIBRARY} -DHELP2MAN=${HELP2MAN} -DOUT=${WORK}/${run}
    -DSOURCE_DIR=${source_dir} -DBINARY_DIR=${BINARY_DIR}
    -P ${SOURCE_DIR}/cmake/man_page.cmake)
  file(READ ${WORK}/${run}/morvel-host.1 page)
  set(${run} "${page}" PARENT_SCOPE)
endfunction()
make_page(a SOURCE_DATE_EPOCH=0 ${SOURCE_DIR})
make_page(b SOURCE_DATE_EPOCH=0 ${SOURCE_DIR})
make_page(c --unset=SOURCE_DATE_EPOCH ${WORK}/repo)
foreach(run_date "a;January 1970" "c;March 2001")
  list(GET run_date 0 run)
  list(GET run_date 1 date)
  if(NOT ${run} MATCHES "\n\\.TH MORVEL-HOST \"1\" \"${date}\" \"morvel-host [0-9.]+\"")
    message(FATAL_ERROR "the page should be dated ${date}:\n${${run}}")
  endif()
endforeach()
if(NOT a STREQUAL b)
  message(FATAL_ERROR "two pages made at one SOURCE_DATE_EPOCH differ")
endif()
message(STATUS "morvel-host(1) renders and says what morvel-host --help says")
