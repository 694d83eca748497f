# Fails when two messages of the message table share an identifier: windmc keeps both without a
# word, and the second text then answers for the first.
#   cmake -DMC=res/messages/messages.mc -P cmake/check_messages.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${MC}" lines REGEX "^MessageId=")
set(seen)
set(duplicates)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^MessageId=[ \t]*([0-9A-Fa-fx]+).*$" "\\1" id "${line}")
  string(TOLOWER "${id}" id)
  if(id IN_LIST seen)
    list(APPEND duplicates ${id})
  endif()
  list(APPEND seen ${id})
endforeach()
if(duplicates)
  list(REMOVE_DUPLICATES duplicates)
  message(FATAL_ERROR "${MC}: these message identifiers are used more than once: ${duplicates}")
endif()
