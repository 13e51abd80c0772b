# Cross build for 64-bit Windows with Debian's mingw-w64 compiler (its -posix variant, which
# provides std::thread). Programs are linked statically, so each .exe runs alone; they run here
# under Wine (see wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SOCKETS_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SOCKETS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SOCKETS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SOCKETS_MINGW_TRIPLE}-windres)

# Libraries and packages come from the target's root only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${SOCKETS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
