// The user's folders on Windows: the application data folders from the environment (LOCALAPPDATA,
// APPDATA, ProgramData), Documents and Desktop as known folders, the program's path from its module.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <vector>

#include "os/folders.h"
#include "text.h"

namespace {

std::string env(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return "";
    std::wstring v(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, v.data(), n);
    // The first call's size counts the ending null, the second's does not: 4 characters give n =
    // 5, then got = 4. A value that grew between the calls makes got at least n, and the result is
    // empty.
    v.resize(got < n ? got : 0);
    return os_utf8(v);
}

std::string known(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    std::string out;
    if (SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path) == S_OK) out = os_utf8(path);
    // Freed whether or not the call succeeded; a null path is ignored.
    CoTaskMemFree(path);
    return out;
}

}  // namespace

std::string os_local_data_dir() {
    const std::string v = env(L"LOCALAPPDATA");
    // The limit counts bytes of UTF-8, not characters; a longer value comes back empty, like an
    // unset one.
    return v.size() >= 1 && v.size() <= 259 ? v : "";
}

std::string os_settings_base_dir() { return env(L"APPDATA"); }

std::string os_cache_dir() { return env(L"ProgramData"); }

std::string os_data_dir() { return env(L"LOCALAPPDATA"); }

std::string os_documents_dir() { return known(FOLDERID_Documents); }

std::string os_desktop_dir() { return known(FOLDERID_Desktop); }

std::string os_program_path() {
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    // A path cut to fit returns the buffer's whole size, so that counts as failure.
    if (n == 0 || n >= buf.size()) return "";
    return os_utf8(std::wstring(buf.data(), n));
}
