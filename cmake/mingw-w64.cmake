# Cross-builds the Windows program (x86-64) with Debian's mingw-w64 (POSIX threads) on Linux:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake   (scripts/build --windows)
# Test programs run through Wine (scripts/wine-run) as ctest's emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MORVEL_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVEL_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVEL_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVEL_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MORVEL_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config looks at the cross target's own libraries only (Debian ships none of ours for it).
set(ENV{PKG_CONFIG_LIBDIR} /usr/${MORVEL_MINGW}/lib/pkgconfig)
# Windows 10 and later; wide-character calls throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _USE_MATH_DEFINES)
# One file per program: the C++ run-time and the threads library linked in, no DLLs to ship beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
get_filename_component(MORVEL_TOOLCHAIN_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVEL_TOOLCHAIN_DIR}/scripts/wine-run)
