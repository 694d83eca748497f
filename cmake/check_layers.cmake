# Fails when a layer's static library uses a symbol that only a layer above it, or beside it,
# defines. A library links only to the layers below it, but a static library is a bag of objects:
# an extern declaration of a function from a higher layer compiles, and the final link of kovi.exe
# finds it all the same. Reading the libraries' symbol tables is what keeps the order.
#   cmake -DNM=<nm> -DLAYERS=<file> -DSTAMP=<file> -P check_layers.cmake
# LAYERS (written by CMakeLists.txt) sets KOVI_LAYERS, the layers from the bottom up, and for each
# layer KOVI_LAYER_<name>_FILE, its library, and KOVI_LAYER_<name>_ALLOWED, itself and every layer
# below it.
cmake_minimum_required(VERSION 3.25)
include(${LAYERS})

# nm -C prints C++ names as they are written; brackets (operator[]) and semicolons would upset
# CMake's lists, so they travel escaped.
function(read_symbols layer)
  execute_process(COMMAND ${NM} -g -C ${KOVI_LAYER_${layer}_FILE} OUTPUT_VARIABLE listing RESULT_VARIABLE result
                  ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot read the symbols of ${KOVI_LAYER_${layer}_FILE}: ${errors}")
  endif()
  string(REPLACE "[" "<open>" listing "${listing}")
  string(REPLACE "]" "<close>" listing "${listing}")
  string(REPLACE ";" "<semicolon>" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(defined)
  set(imported)
  set(object "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+):$")
      set(object "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^ +U (.+)$")
      list(APPEND imported "${CMAKE_MATCH_1}|${object}")
    elseif(line MATCHES "^[0-9a-fA-F]+ [A-Z] (.+)$")
      list(APPEND defined "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(defined_${layer} "${defined}" PARENT_SCOPE)
  set(imported_${layer} "${imported}" PARENT_SCOPE)
endfunction()

foreach(layer IN LISTS KOVI_LAYERS)
  read_symbols(${layer})
endforeach()

set(offences)
foreach(layer IN LISTS KOVI_LAYERS)
  foreach(entry IN LISTS imported_${layer})
    string(REGEX REPLACE "\\|[^|]*$" "" symbol "${entry}")
    string(REGEX REPLACE "^.*\\|" "" object "${entry}")
    # Defined in the layer itself or below: allowed, whatever else also defines it (an inline
    # function is defined in every library that uses it).
    set(allowed FALSE)
    foreach(below IN LISTS KOVI_LAYER_${layer}_ALLOWED)
      list(FIND defined_${below} "${symbol}" found)
      if(found GREATER -1)
        set(allowed TRUE)
        break()
      endif()
    endforeach()
    if(allowed)
      continue()
    endif()
    # Defined by no layer at all: the system, the C and C++ runtimes.
    foreach(other IN LISTS KOVI_LAYERS)
      list(FIND defined_${other} "${symbol}" found)
      if(found GREATER -1)
        list(APPEND offences "  kovi_${layer} (${object}): ${symbol} -> kovi_${other}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(offences)
  list(JOIN offences "\n" text)
  string(REPLACE "<open>" "[" text "${text}")
  string(REPLACE "<close>" "]" text "${text}")
  string(REPLACE "<semicolon>" ";" text "${text}")
  message(FATAL_ERROR "a layer uses symbols that only a layer above it or beside it defines (each library "
                      "may use its own layer and the layers below it, as kovi_layer in CMakeLists.txt "
                      "lists them):\n${text}")
endif()
file(TOUCH ${STAMP})
