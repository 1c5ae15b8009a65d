# Cross-building mailmend.exe on Debian or Ubuntu with MinGW-w64 (scripts/ensure-tools mingw
# wine installs it): the posix thread model, whose runtime carries std::thread and
# std::mutex, and wine to run what the build makes (test discovery, ctest).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MAILMEND_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MAILMEND_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MAILMEND_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MAILMEND_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MAILMEND_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(MAILMEND_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MAILMEND_WINE})
