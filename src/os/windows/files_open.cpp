// Opening a file for reading only when it is a regular file, on Windows: a folder, a pipe or a device is
// refused before anything is read from it (streams, reads at positions, whole small files).
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "os/files.h"
#include "text.h"

namespace {

// A handle to the path's file, or an error number (EISDIR, os_not_a_file or the system's).
int open_regular(const std::string& path, HANDLE& out) {
    out = INVALID_HANDLE_VALUE;
    // Others may go on writing, renaming or deleting it, as on Linux; backup semantics let a folder open so
    // that it can be told apart.
    const HANDLE h =
        CreateFileW(os_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return os_errno_of(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    int err = 0;
    if (GetFileType(h) != FILE_TYPE_DISK)
        err = os_not_a_file;
    else if (!GetFileInformationByHandle(h, &info))
        err = os_errno_of(GetLastError());
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        err = EISDIR;
    if (err) {
        CloseHandle(h);
        return err;
    }
    out = h;
    return 0;
}

}  // namespace

std::string os_file_error(int err) {
    if (err == os_not_a_file) return "Not a regular file (a named pipe, a device or a socket)";
    return std::strerror(err);
}

std::FILE* os_open_file(const std::string& path, int& err) {
    HANDLE h = INVALID_HANDLE_VALUE;
    err = open_regular(path, h);
    if (err) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        err = EMFILE;
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "rb");
    if (!f) {
        err = errno;
        _close(fd);
    }
    return f;
}

int os_read_file::open(const std::string& path) {
    if (h.open()) CloseHandle(reinterpret_cast<HANDLE>(h.value));
    h = {};
    HANDLE f = INVALID_HANDLE_VALUE;
    if (const int err = open_regular(path, f)) return err;
    h.value = reinterpret_cast<std::intptr_t>(f);
    return 0;
}

bool os_read_whole(const std::string& path, uint64_t cap, std::string& bytes, std::string& why) {
    bytes.clear();
    HANDLE h = INVALID_HANDLE_VALUE;
    if (const int err = open_regular(path, h)) {
        why = os_file_error(err);
        return false;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size) || uint64_t(size.QuadPart) > cap) {
        why = "it is larger than " +
              (cap >= (1u << 20) ? std::to_string(cap >> 20) + " MB" : std::to_string(cap) + " bytes");
        CloseHandle(h);
        return false;
    }
    // The size may still grow while it is read; no more than cap + 1 bytes are ever taken.
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            why = std::strerror(os_errno_of(GetLastError()));
            CloseHandle(h);
            return false;
        }
        if (got == 0) break;
        bytes.append(buf, got);
        if (bytes.size() > cap) {
            why = "it grew past what it should hold while it was read";
            CloseHandle(h);
            return false;
        }
    }
    CloseHandle(h);
    return true;
}
