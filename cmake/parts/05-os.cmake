# src/os: the only code that talks to the operating system. One set of headers in src/os, a backend per
# system (src/os/linux, src/os/windows) and what both share (src/os/*.cpp), built as one library.
if(WIN32)
  # The Windows programs carry src/os/windows/utf8.manifest as its resource 1 (type 24, a manifest):
  # text and file names are UTF-8 at the C and C++ libraries' narrow calls too.
  enable_language(RC)
  set(MORVEL_UTF8_RC ${CMAKE_BINARY_DIR}/utf8_manifest.rc)
  # Written only when its text changes: a new time stamp at every configure would rebuild the resource
  # and relink every program. The resource is rebuilt when the manifest itself changes.
  file(CONFIGURE OUTPUT ${MORVEL_UTF8_RC} CONTENT "1 24 \"${CMAKE_SOURCE_DIR}/src/os/windows/utf8.manifest\"\n" @ONLY)
  set_source_files_properties(${MORVEL_UTF8_RC} PROPERTIES OBJECT_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/os/windows/utf8.manifest)
endif()
set(MORVEL_OS_COMMON src/os/ask.cpp src/os/cpus.cpp src/os/files.cpp src/os/place.cpp)
if(WIN32)
  # DLLs of Windows come from the system folder only. Windows looks in the program's own folder first for
  # a DLL that is not one of its KnownDLLs, and the program may run from a folder other users can write
  # to (the shared update folder). So the programs import KnownDLLs and API sets alone at start (kernel32,
  # advapi32, user32, shell32, ole32, ws2_32, msvcrt, the synch API set), and every other DLL is
  # delay-loaded: its functions are listed here, each list becomes a delay-import library (dlltool -y),
  # and the delay-load helper binds them at the first call to the system folder's copy, which
  # src/os/windows/system_library.cpp loads before main (the same names) and its hook hands over. A
  # function missing from its list fails the link; the DLL's ordinary import library is never linked, so
  # nothing slips back into the import table (test_known_imports_windows reads it).
  set(MORVEL_DELAY_DLLS winmm bcrypt winhttp crypt32 iphlpapi)
  set(MORVEL_DELAY_winmm timeBeginPeriod)
  set(MORVEL_DELAY_bcrypt BCryptCloseAlgorithmProvider BCryptCreateHash BCryptDestroyHash BCryptDestroyKey
    BCryptFinishHash BCryptGenRandom BCryptHashData BCryptImportKeyPair BCryptOpenAlgorithmProvider
    BCryptVerifySignature)
  set(MORVEL_DELAY_winhttp WinHttpAddRequestHeaders WinHttpCloseHandle WinHttpConnect WinHttpOpen
    WinHttpOpenRequest WinHttpQueryHeaders WinHttpQueryOption WinHttpReadData WinHttpReceiveResponse
    WinHttpSendRequest WinHttpSetOption WinHttpSetTimeouts)
  set(MORVEL_DELAY_crypt32 CertAddEncodedCertificateToStore CertCloseStore CertFreeCertificateChain
    CertFreeCertificateContext CertGetCertificateChain CertOpenStore CertVerifyCertificateChainPolicy
    CryptStringToBinaryA)
  set(MORVEL_DELAY_iphlpapi GetAdaptersAddresses GetExtendedTcpTable)
  set(MORVEL_DELAY_LIBS)
  foreach(dll ${MORVEL_DELAY_DLLS})
    set(def ${CMAKE_BINARY_DIR}/delay/${dll}.def)
    set(lib ${CMAKE_BINARY_DIR}/delay/lib${dll}_delay.a)
    list(JOIN MORVEL_DELAY_${dll} "\n" names)
    file(CONFIGURE OUTPUT ${def} CONTENT "LIBRARY ${dll}.dll\nEXPORTS\n${names}\n" @ONLY)
    add_custom_command(OUTPUT ${lib} COMMAND ${CMAKE_DLLTOOL} -d ${def} -D ${dll}.dll -y ${lib}
      DEPENDS ${def} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/delay VERBATIM)
    list(APPEND MORVEL_DELAY_LIBS ${lib})
  endforeach()
  add_custom_target(morvel_delay_imports DEPENDS ${MORVEL_DELAY_LIBS})
  add_library(morvel_os STATIC ${MORVEL_OS_COMMON}
    src/os/windows/adapters.cpp src/os/windows/ask_dialog.cpp src/os/windows/awake.cpp
    src/os/windows/capture_wasapi.cpp src/os/windows/clock.cpp src/os/windows/console.cpp src/os/windows/cpus.cpp
    src/os/windows/crypto_cng.cpp src/os/windows/files.cpp src/os/windows/folders.cpp
    src/os/windows/https_winhttp.cpp src/os/windows/install.cpp src/os/windows/instance.cpp
    src/os/windows/place.cpp src/os/windows/process.cpp src/os/windows/signals.cpp src/os/windows/sockets.cpp
    src/os/windows/system_library.cpp src/os/windows/text.cpp src/os/windows/wait.cpp src/os/windows/window.cpp)
  target_link_libraries(morvel_os PUBLIC Threads::Threads ws2_32 shell32 ole32 uuid user32 advapi32 synchronization
    ${MORVEL_DELAY_LIBS})
  add_dependencies(morvel_os morvel_delay_imports)
  # The hook's object is taken into every program from the library, before the run-time's own.
  target_link_options(morvel_os INTERFACE -Wl,-u,__pfnDliNotifyHook2)
  # Every printf-style call of a program that uses this layer leaves in one write (src/os/windows/console.cpp).
  target_link_options(morvel_os INTERFACE -Wl,--wrap=__mingw_vfprintf -Wl,--undefined=__wrap___mingw_vfprintf)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MORVEL_PULSE REQUIRED IMPORTED_TARGET libpulse)
  pkg_check_modules(MORVEL_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  find_package(OpenSSL REQUIRED)
  find_package(CURL REQUIRED)
  add_library(morvel_os STATIC ${MORVEL_OS_COMMON}
    src/os/linux/adapters.cpp src/os/linux/ask_dialog.cpp src/os/linux/awake.cpp src/os/linux/capture_pulse.cpp
    src/os/linux/clock.cpp src/os/linux/console.cpp src/os/linux/cpus.cpp src/os/linux/crypto_openssl.cpp
    src/os/linux/files.cpp src/os/linux/folders.cpp src/os/linux/https_curl.cpp src/os/linux/install.cpp
    src/os/linux/instance.cpp src/os/linux/place.cpp src/os/linux/process.cpp src/os/linux/signals.cpp src/os/linux/sockets.cpp
    src/os/linux/wait.cpp src/os/linux/window.cpp)
  target_link_libraries(morvel_os PUBLIC Threads::Threads PkgConfig::MORVEL_PULSE PkgConfig::MORVEL_SYSTEMD
    OpenSSL::Crypto CURL::libcurl)
endif()
morvel_layer(morvel_os os)

# The operating-system layer's file calls, and the signals it turns into errors.
morvel_add_test(test_os_files tests/os/test_files.cpp LIBS morvel_os TIMEOUT 60)
# Placing files that must survive: two writers at once, writers killed between steps (child processes of
# the test program itself), refusals of held and read-only files.
morvel_add_test(test_os_place tests/os/test_place.cpp LIBS morvel_os TIMEOUT 300)
morvel_add_test(test_os_signals tests/os/test_signals.cpp LIBS morvel_os TIMEOUT 60 LINUX)  # SIGXFSZ is POSIX's
# Paths past Windows' old 260-character limit, in Korean folders, through every file call.
morvel_add_test(test_os_long_paths tests/os/test_long_paths.cpp LIBS morvel_os TIMEOUT 60)
# The stop signals on both systems: a second Ctrl-C ends the program at once.
morvel_add_test(test_os_stop_signals tests/os/test_stop_signals.cpp LIBS morvel_os TIMEOUT 60)
