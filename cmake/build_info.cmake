# Writes OUTPUT, a header with the commit kovi is built from and that commit's date, for the usage
# and `kovi version`. The date is the commit's, not the build's, so that two builds of one commit
# are the same bytes; SOURCE_DATE_EPOCH, when set, takes its place. Sources outside git say so.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P build_info.cmake
set(commit unknown)
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE head_result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(head_result EQUAL 0 AND NOT head STREQUAL "")
    set(commit ${head})
    # Changes not committed make another program than the commit's: the commit says so.
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE status_result ERROR_QUIET)
    if(status_result EQUAL 0 AND NOT changes STREQUAL "")
      string(APPEND commit "-modified")
    endif()
    if(epoch STREQUAL "")
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%ct
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
endif()
set(date unknown)
if(epoch MATCHES "^[0-9]+$")
  # string(TIMESTAMP) takes its time from SOURCE_DATE_EPOCH when it is set.
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  string(TIMESTAMP date "%Y-%m-%d" UTC)
endif()
set(text "// Generated at each build by cmake/build_info.cmake.
#ifndef KOVI_BUILD_INFO_H
#define KOVI_BUILD_INFO_H

#define KOVI_COMMIT_TEXT L\"${commit}\"
#define KOVI_BUILD_DATE_TEXT L\"${date}\"

#endif
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
