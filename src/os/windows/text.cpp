// UTF-8 and UTF-16 through the system's own converters.
#include "text.h"

#include <windows.h>

#include <cerrno>
#include <cwchar>

namespace {

// The shortest path that may be refused: a folder's limit (MAX_PATH less room for an 8.3 file name).
constexpr size_t k_long_path = MAX_PATH - 12;

bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Nothing from position `from` on that a file name cannot hold.
bool file_chars(const std::wstring& w, size_t from) {
    for (size_t i = from; i < w.size(); ++i)
        if (w[i] < 32 || std::wcschr(L"<>:\"|?*", w[i])) return false;
    return true;
}

// C:\... or C:/... (a drive's), or \\server\share\... (a share's; not \\?\ or \\.\, which are the
// system's own forms already), with nothing a file name cannot hold: a message, a name or an address
// is left alone.
bool absolute_path(const std::wstring& w) {
    const bool drive = w.size() > 2 && drive_letter(w[0]) && w[1] == L':' && separator(w[2]);
    const bool share =
        w.size() > 2 && separator(w[0]) && separator(w[1]) && !separator(w[2]) && w[2] != L'?' && w[2] != L'.';
    if (!drive && !share) return false;
    return file_chars(w, drive ? 2 : 0);
}

// A path relative to the current folder (name, .\name, ..\name), to the current drive's root (\name) or
// to a drive's current folder (C:name), with nothing a file name cannot hold.
bool relative_path(const std::wstring& w) {
    if (w.empty() || (w.size() > 1 && separator(w[0]) && separator(w[1]))) return false;
    const bool drive = w.size() > 1 && w[1] == L':' && drive_letter(w[0]);
    if (drive && w.size() > 2 && separator(w[2])) return false;
    return file_chars(w, drive ? 2 : 0);
}

// The long form of the path as the system reads it (made whole: / as \, . and .. resolved, no doubled or
// trailing \), or that full path alone when it is short after all; the path unchanged when the system
// cannot make it whole.
std::wstring long_form(const std::wstring& path) {
    std::wstring full(path.size() + 16, L'\0');
    DWORD n = GetFullPathNameW(path.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (n >= full.size()) {
        full.resize(n);
        n = GetFullPathNameW(path.c_str(), DWORD(full.size()), full.data(), nullptr);
    }
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    while (full.size() > 3 && full.back() == L'\\') full.pop_back();
    // Short after all, or a device's name (a last part called CON or NUL names the device there too).
    if (full.size() < k_long_path || full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace

std::wstring os_long_path(const std::wstring& path) {
    if (path.size() < k_long_path || !absolute_path(path)) return path;
    return long_form(path);
}

std::wstring os_wide_path(const std::string& path) {
    const std::wstring w = os_wide(path);
    if (!relative_path(w)) return w;
    // Long only once the current folder is put before it: the system would read it whole that way too.
    const DWORD here = GetCurrentDirectoryW(0, nullptr);
    if (here == 0 || w.size() + here < k_long_path) return w;
    const std::wstring full = long_form(w);
    return full.starts_with(L"\\\\?\\") ? full : w;
}

std::wstring os_wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(), n);
    return os_long_path(out);
}

std::string os_utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string os_utf8(const wchar_t* text) { return text ? os_utf8(std::wstring(text)) : std::string(); }

int os_errno_of(unsigned long error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        default:
            return EIO;
    }
}

std::string os_windows_reason(unsigned long error) {
    wchar_t* text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, DWORD(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words = n ? os_utf8(std::wstring(text, n)) : std::string();
    LocalFree(text);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ')) words.pop_back();
    const std::string number = "Windows error " + std::to_string(error);
    return words.empty() ? number : words + " (" + number + ")";
}
