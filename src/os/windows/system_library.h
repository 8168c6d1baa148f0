// DLLs of Windows, taken from the system folder only. The program may run from a folder that other users
// can write to (the shared update folder, where a handed-over program runs): a DLL put there under a
// system DLL's name must never load into it.
#pragma once
#include <windows.h>

// The system folder's copy of the named DLL, loaded (its own dependencies from there too); null when it
// has none. Never the program's folder, the current folder or the PATH.
HMODULE os_system_library(const wchar_t* name);
