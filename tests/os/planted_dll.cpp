// A DLL as another user would plant it beside Morvel under a system DLL's name (built once per name, each
// exporting the functions Morvel takes from that DLL, all answering 0): loading it leaves a mark, the
// file of its own path + ".loaded", before any of its functions is called.
#include <windows.h>

#include <string>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD why, LPVOID) {
    if (why != DLL_PROCESS_ATTACH) return TRUE;
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(self, path.data(), MAX_PATH));
    const HANDLE mark = CreateFileW((path + L".loaded").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
    return TRUE;
}

// Every export of the DLL is this one function.
extern "C" INT_PTR WINAPI planted_function() { return 0; }
