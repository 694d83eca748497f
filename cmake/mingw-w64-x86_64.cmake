# Cross-compiling kovi for 64-bit Windows with the posix-thread flavour of mingw-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KOVI_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KOVI_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KOVI_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KOVI_MINGW_PREFIX}-windres)
find_program(KOVI_WINDMC ${KOVI_MINGW_PREFIX}-windmc REQUIRED)
find_program(KOVI_WINDRES ${KOVI_MINGW_PREFIX}-windres REQUIRED)
find_program(KOVI_DLLTOOL ${KOVI_MINGW_PREFIX}-dlltool REQUIRED)
find_program(KOVI_OBJDUMP ${KOVI_MINGW_PREFIX}-objdump REQUIRED)
find_program(KOVI_NM ${KOVI_MINGW_PREFIX}-nm REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${KOVI_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Tests are Windows programs; CTest runs them through Wine with the run's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine/run.sh)
