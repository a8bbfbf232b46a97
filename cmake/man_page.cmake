# morvel-host(1), made from the program itself: help2man formats its --help
# and --version, and one section per subcommand that the top --help lists
# (each subcommand's --help, formatted by help2man the same way), so the
# page says what the built program says.  Then MAN.gz, gzip -9n, for the
# Debian package.
#
#   cmake -DHOST=morvel-host -DLIBRARY=libmorvel.so -DHELP2MAN=help2man
#         -DOUT=DIR -DSOURCE_DIR=... -DBINARY_DIR=... -P man_page.cmake
#
# The page's date is SOURCE_DATE_EPOCH when set (scripts/release sets the
# commit's time), else the time of the checked-out commit: never the day of
# the build, so that the same commit gives the same page.  The default
# --library the program prints is where this build put the library; the
# page says instead where an installed morvel-host looks for it.
set(work ${OUT}/help)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

get_filename_component(host_dir ${HOST} DIRECTORY)
get_filename_component(library_file ${LIBRARY} NAME)
set(build_library "${host_dir}/${library_file}")
set(installed_library "BINDIR/../lib/${library_file}")

# run NAME ARGS...: the program's output for ARGS, the build's library path
# masked, into ${work}/help_ARGS.txt (what the wrapper below gives help2man)
# and into ${NAME}.
function(run name)
  execute_process(COMMAND ${HOST} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR out STREQUAL "")
    message(FATAL_ERROR "man page: '${HOST} ${ARGN}' failed (${rc}): ${err}")
  endif()
  string(REPLACE "${build_library}" "${installed_library}" out "${out}")
  string(REPLACE "Usage: ${HOST} " "Usage: morvel-host " out "${out}")
  foreach(dir ${BINARY_DIR} ${SOURCE_DIR})
    string(FIND "${out}" "${dir}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "man page: '${HOST} ${ARGN}' names the build path ${dir}:\n${out}")
    endif()
  endforeach()
  list(JOIN ARGN _ file)
  file(WRITE ${work}/help_${file}.txt "${out}")
  set(${name} "${out}" PARENT_SCOPE)
endfunction()

run(version --version)
run(help --help)

# The subcommands the program reports: the indented names under
# "Subcommands:" up to the next blank line.
string(REGEX MATCH "\nSubcommands:\n(  [^\n]+\n)+" listed "${help}")
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*  " names "${listed}")
set(subcommands)
foreach(n ${names})
  string(STRIP "${n}" n)
  list(APPEND subcommands ${n})
endforeach()
if(NOT subcommands)
  message(FATAL_ERROR "man page: '${HOST} --help' lists no subcommands:\n${help}")
endif()
# The NAME line: the description the top --help opens with.
string(REGEX REPLACE "^morvel-host: ([^\n]+)\n.*" "\\1" name_line "${help}")

# help2man runs its program through the shell with the option appended;
# this one gives back the texts above, by their arguments.
file(WRITE ${work}/morvel-host "#!/bin/sh\nIFS=_\nexec cat \"$(dirname \"$0\")/help_$*.txt\"\n")
file(CHMOD ${work}/morvel-host PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${SOURCE_DIR} log -1 --format=%ct RESULT_VARIABLE rc
    OUTPUT_VARIABLE epoch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    set(epoch 0) # no commit to date it by: 1970, never the build's day
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "man page: SOURCE_DATE_EPOCH '${epoch}' is not a whole number of seconds")
endif()

# help2man ARGS... -> roff: run in ${work}, so that no path reaches the shell.
function(help2man out_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C TZ=UTC SOURCE_DATE_EPOCH=${epoch}
      ${HELP2MAN} --no-info --section=1 ${ARGN} ./morvel-host
    WORKING_DIRECTORY ${work} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "man page: help2man ${ARGN} failed: ${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# Each subcommand: its usage line, description, positionals and options, as
# help2man formats them on a page of their own, under a section of its name.
set(sections "")
foreach(sub ${subcommands})
  run(sub_help ${sub} --help)
  help2man(page "--help-option=${sub} --help")
  string(FIND "${page}" ".SH SYNOPSIS\n" synopsis_at)
  string(FIND "${page}" ".SH DESCRIPTION\n" description_at)
  if(synopsis_at EQUAL -1 OR description_at EQUAL -1)
    message(FATAL_ERROR "man page: help2man gave no SYNOPSIS or DESCRIPTION for ${sub}:\n${page}")
  endif()
  math(EXPR synopsis_at "${synopsis_at} + 13")
  math(EXPR length "${description_at} - ${synopsis_at}")
  string(SUBSTRING "${page}" ${synopsis_at} ${length} synopsis)
  math(EXPR description_at "${description_at} + 16")
  string(SUBSTRING "${page}" ${description_at} -1 body)
  string(REPLACE ".SH OPTIONS\n" ".SS \"Options:\"\n" body "${body}")
  string(APPEND sections "[morvel-host ${sub}]\n${synopsis}.PP\n${body}\n")
endforeach()

file(WRITE ${work}/include.h2m "${sections}[FILES]
.TP
.I BINDIR/${library_file}
The library \\fB\\-\\-library\\fR names by default, when it is there: the
one beside the program, BINDIR being the directory that holds
\\fBmorvel-host\\fR.
.TP
.I BINDIR/../lib/${library_file}
Otherwise, as installed: \\fIlib/${library_file}\\fR of the unpacked
tarball, \\fI/usr/lib/${library_file}\\fR from the Debian package.
")

help2man(page --name=${name_line} --include=include.h2m)
file(WRITE ${OUT}/morvel-host.1.new "${page}")
file(COPY_FILE ${OUT}/morvel-host.1.new ${OUT}/morvel-host.1 ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}/morvel-host.1.new)

# gzip -9n: no file name and no time in the header, as Debian wants a page.
if(NOT EXISTS ${OUT}/morvel-host.1.gz OR ${OUT}/morvel-host.1 IS_NEWER_THAN ${OUT}/morvel-host.1.gz)
  execute_process(COMMAND gzip -9n -c ${OUT}/morvel-host.1 OUTPUT_FILE ${OUT}/morvel-host.1.gz.new
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE ${OUT}/morvel-host.1.gz.new)
    message(FATAL_ERROR "man page: gzip -9n ${OUT}/morvel-host.1 failed")
  endif()
  file(RENAME ${OUT}/morvel-host.1.gz.new ${OUT}/morvel-host.1.gz)
endif()
