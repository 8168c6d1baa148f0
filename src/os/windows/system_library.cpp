// Where the program's DLLs come from. Windows looks in the program's own folder first for a DLL that is
// not one of its KnownDLLs. So the program imports only KnownDLLs and API sets at start; every other DLL
// of Windows it calls is delay-loaded (cmake/parts/05-os.cmake) through the hook below, which takes the
// system folder's copy, and before main runs those DLLs are loaded from there and every later load that
// names no folder is limited to the system folder.
#include <windows.h>
#include <delayimp.h>

#include <string>

#include "system_library.h"

HMODULE os_system_library(const wchar_t* name) { return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

namespace {

// The DLLs of Windows the program uses beyond the KnownDLLs: the delay-loaded ones of 05-os.cmake, and
// avrt.dll for the capture thread's scheduler calls.
const wchar_t* const k_used[] = {L"winmm.dll",   L"bcrypt.dll",   L"winhttp.dll",
                                 L"crypt32.dll", L"iphlpapi.dll", L"avrt.dll"};

// The delay-load helper's question before it loads a DLL: the answer is the handle it uses. Null (no
// system copy) leaves it to the helper, whose bare-name load then searches the system folder alone too.
FARPROC WINAPI before_delay_load(unsigned what, PDelayLoadInfo info) {
    if (what != dliNotePreLoadLibrary || !info || !info->szDll) return nullptr;
    const std::string dll = info->szDll;
    const std::wstring name(dll.begin(), dll.end());  // the import records' names are ASCII
    return reinterpret_cast<FARPROC>(os_system_library(name.c_str()));
}

// Before main: a load that names no folder searches the system folder alone from now on, whoever asks
// (the delay-load helper, Windows on the program's behalf). The DLLs the program uses are loaded now, so
// that one of them which a DLL of Windows asks for by name in its own way (WinHTTP loads crypt32 when it
// first checks a certificate; Wine's then searches the program's folder all the same) is found loaded.
[[maybe_unused]] const bool system_folder_only = [] {
    const bool limited = SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;
    for (const wchar_t* dll : k_used) os_system_library(dll);
    return limited;
}();

}  // namespace

// The delay-load helper's notification hook (the name is the helper's). Every program that links the
// operating-system layer takes this definition (-u in 05-os.cmake), not the run-time's empty one.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = before_delay_load;
}
