# Cross-builds the Windows programs with Debian's mingw-w64 (posix thread model, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CP2_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${CP2_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CP2_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CP2_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${CP2_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs need no DLL beside them: C, C++ and thread run-times linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the test programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
