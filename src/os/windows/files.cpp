// Files on Windows, every path as UTF-16: positions past 2 GiB, truncating, syncing, free space, reads
// at positions (each read carries its own offset, so threads share one handle), entries, folders and
// lock files.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/files.h"
#include "os/paths.h"
#include "own.h"
#include "text.h"

namespace {

HANDLE handle_of(const os_handle& h) { return reinterpret_cast<HANDLE>(h.value); }

HANDLE file_handle(std::FILE* f) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))); }

}  // namespace

bool os_seek(std::FILE* f, uint64_t offset) { return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0; }

bool os_truncate(std::FILE* f, uint64_t size) {
    return std::fflush(f) == 0 && _chsize_s(_fileno(f), static_cast<__int64>(size)) == 0 && os_seek(f, size);
}

bool os_flush_to_disk(std::FILE* f) { return std::fflush(f) == 0 && FlushFileBuffers(file_handle(f)) != 0; }

bool os_sync_path(const std::string& path, bool folder) {
    // A folder's entries are written through by the file system itself; opening one needs backup
    // semantics, and flushing it is refused, so a folder that opens counts as synced.
    const HANDLE h = CreateFileW(os_wide_path(path).c_str(), folder ? GENERIC_READ : GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 folder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = folder || FlushFileBuffers(h) != 0;
    CloseHandle(h);
    return ok;
}

bool os_free_bytes(const std::string& folder, int64_t& bytes) {
    ULARGE_INTEGER free{};
    if (!GetDiskFreeSpaceExW(os_wide_path(folder).c_str(), &free, nullptr, nullptr)) return false;
    bytes = int64_t(free.QuadPart);
    return true;
}

bool os_regular_file_size(std::FILE* f, uint64_t& size) {
    const HANDLE h = file_handle(f);
    LARGE_INTEGER n{};
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &n)) return false;
    size = static_cast<uint64_t>(n.QuadPart);
    return true;
}

void* os_aligned_alloc(size_t align, size_t size) { return _aligned_malloc(size, align); }

void os_advise_large_pages(void*, size_t) {}  // large pages need a privilege users do not have

void os_aligned_free(void* p) { _aligned_free(p); }

void os_keep_freed_memory() {}  // the system heap has no such setting

namespace {

// Reads n bytes at `at` (each read carries its own offset): 0, -1 when the file ends first, or errno's
// nearest value.
int read_handle_at(HANDLE f, uint64_t at, void* out, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        OVERLAPPED o{};
        const uint64_t pos = at + done;
        o.Offset = DWORD(pos);
        o.OffsetHigh = DWORD(pos >> 32);
        const DWORD want = DWORD(n - done > (1u << 30) ? (1u << 30) : n - done);
        DWORD got = 0;
        if (!ReadFile(f, static_cast<char*>(out) + done, want, &got, &o)) {
            const DWORD e = GetLastError();
            if (e == ERROR_HANDLE_EOF) return -1;
            return os_errno_of(e);
        }
        if (got == 0) return -1;
        done += got;
    }
    return 0;
}

// Opens for reading, then keeps only a regular file on a disk: a folder, a pipe, a console or a
// device is refused at once. Others may still write, cut or rename the file, as on Linux (a reader
// then sees a short read, not a refused writer).
int open_regular(const std::string& path, HANDLE& out) {
    out = INVALID_HANDLE_VALUE;
    const HANDLE f =
        CreateFileW(os_wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (f == INVALID_HANDLE_VALUE) return os_errno_of(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    int err = 0;
    if (GetFileType(f) != FILE_TYPE_DISK)
        err = os_not_a_file;
    else if (!GetFileInformationByHandle(f, &info))
        err = os_errno_of(GetLastError());
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        err = EISDIR;
    if (err) {
        CloseHandle(f);
        return err;
    }
    out = f;
    return 0;
}

}  // namespace

std::FILE* os_open_file(const std::string& path, int& err) {
    HANDLE f = INVALID_HANDLE_VALUE;
    err = open_regular(path, f);
    if (err) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(f), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        err = EMFILE;
        CloseHandle(f);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "rb");
    if (!file) {
        err = errno;
        _close(fd);  // closes the handle too
    }
    return file;
}

os_read_file::~os_read_file() {
    if (h.open()) CloseHandle(handle_of(h));
}

int os_read_file::open(const std::string& path) {
    if (h.open()) CloseHandle(handle_of(h));
    h = {};
    HANDLE f = INVALID_HANDLE_VALUE;
    if (const int err = open_regular(path, f)) return err;
    h.value = reinterpret_cast<std::intptr_t>(f);
    return 0;
}

int os_read_file::read_at(uint64_t at, void* out, uint64_t n) const { return read_handle_at(handle_of(h), at, out, n); }

bool os_read_file::regular_size(uint64_t& size) const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h.open() || GetFileType(handle_of(h)) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle_of(h), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

os_entry os_entry_of(const std::string& path, bool follow_links) {
    os_entry e;
    const std::wstring w = os_wide_path(path);
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (w.empty() || !GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &a)) return e;
    if ((a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !follow_links) {
        e.kind = os_entry::other;
        return e;
    }
    if (a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {  // what the link leads to
        const DWORD t = GetFileAttributesW(w.c_str());
        HANDLE f = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (f == INVALID_HANDLE_VALUE || t == INVALID_FILE_ATTRIBUTES) return e;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool ok = GetFileInformationByHandle(f, &info);
        CloseHandle(f);
        if (!ok) return e;
        a.dwFileAttributes = info.dwFileAttributes;
    }
    e.kind = (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? os_entry::folder : os_entry::file;
    e.owner = 0;  // one user's files: the install checks compare folders, not owners, on Windows
    return e;
}

namespace {

// The stamp of the open file (not a folder); false when the system cannot say.
bool stamp_of_handle(HANDLE f, os_file_stamp& stamp) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(f, &info) || !GetFileInformationByHandleEx(f, FileBasicInfo, &basic, sizeof basic) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    // Times in 100 ns steps since 1601, as nanoseconds since 1970 (as Linux gives them; in nanoseconds
    // since 1601 they would pass what 64 bits hold).
    constexpr int64_t unix_epoch = 116444736000000000;
    stamp.size = (int64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.modified_ns = (basic.LastWriteTime.QuadPart - unix_epoch) * 100;
    stamp.changed_ns = (basic.ChangeTime.QuadPart - unix_epoch) * 100;
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.id = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.journal = 0;
    return true;
}

// The path the system reaches an open file or folder by (its final path, links resolved), lower-cased;
// empty when it cannot say.
std::wstring final_lower(HANDLE f) {
    std::wstring p(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(f, p.data(), DWORD(p.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= p.size()) return {};
    p.resize(n);
    CharLowerBuffW(p.data(), DWORD(p.size()));
    return p;
}

// Whether the open file is reached by `path` through no link from the folder `below` down: its final
// path is the folder's followed by the rest of `path`, name by name.
bool reached_directly(HANDLE f, const std::string& path, const std::string& below) {
    if (below.empty() || path.size() <= below.size() || path.compare(0, below.size(), below) != 0) return false;
    std::string rest = path.substr(below.size());
    if (below.back() == '\\' || below.back() == '/') rest.insert(rest.begin(), '\\');
    for (char& c : rest)
        if (c == '/') c = '\\';
    if (rest[0] != '\\') return false;
    const HANDLE folder = CreateFileW(os_wide_path(below).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    std::wstring want = final_lower(folder);
    CloseHandle(folder);
    // The names as they are (not made a path of their own).
    std::wstring tail(rest.size(), L'\0');
    tail.resize(size_t(MultiByteToWideChar(CP_UTF8, 0, rest.data(), int(rest.size()), tail.data(), int(tail.size()))));
    CharLowerBuffW(tail.data(), DWORD(tail.size()));
    if (!want.empty() && want.back() == L'\\') want.pop_back();  // a drive's root
    const std::wstring got = final_lower(f);
    return !want.empty() && !got.empty() && got == want + tail;
}

}  // namespace

bool os_stamp_of(const std::string& path, os_file_stamp& stamp) {
    const HANDLE f = CreateFileW(os_wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    const bool ok = stamp_of_handle(f, stamp);
    CloseHandle(f);
    return ok;
}

HANDLE os_open_held(const std::wstring& path, DWORD& error) {
    error = ERROR_INVALID_NAME;
    if (path.empty()) return INVALID_HANDLE_VALUE;
    const HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    error = f == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (f == INVALID_HANDLE_VALUE) return f;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(f) != FILE_TYPE_DISK || !GetFileInformationByHandle(f, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(f);
        return INVALID_HANDLE_VALUE;
    }
    return f;
}

std::wstring os_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    alignas(8) BYTE buf[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD size = 0;
    LPWSTR text = nullptr;
    std::wstring out;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
        out = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return out;
}

int os_held_file::hold(const std::string& path, std::string& why, const std::string& below) {
    release();
    DWORD e = 0;
    const HANDLE f = os_open_held(os_wide_path(path), e);
    if (f == INVALID_HANDLE_VALUE) {
        if (e == 0) {
            why = os_file_error(os_not_a_file);
            return os_not_a_file;
        }
        why = os_windows_reason(e);
        return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ? EBUSY : os_errno_of(e);
    }
    if (!below.empty() && !reached_directly(f, path, below)) {
        // A folder on the way that was a link when it was opened (a junction put in place of one) would
        // lead a later opening by name elsewhere; while the file is held no folder above it can be renamed.
        CloseHandle(f);
        why = "it is reached through a link";
        return EXDEV;
    }
    h.value = reinterpret_cast<std::intptr_t>(f);
    return 0;
}

int os_held_file::read_at(uint64_t at, void* out, uint64_t n) const { return read_handle_at(handle_of(h), at, out, n); }

bool os_held_file::regular_size(uint64_t& size) const {
    LARGE_INTEGER n{};
    if (!h.open() || !GetFileSizeEx(handle_of(h), &n)) return false;
    size = static_cast<uint64_t>(n.QuadPart);
    return true;
}

bool os_held_file::mark(os_file_stamp& stamp) const {
    if (!h.open() || !stamp_of_handle(handle_of(h), stamp)) return false;
    // The file's change-journal record (READ_FILE_USN_DATA: record versions 2 to 3): its number moves at
    // every change of the file, its times set back included, and only an administrator can reset the
    // journal. A version-2 record has the number at byte 24, a version-3 one (128-bit file ids) at 40.
    const WORD versions[2] = {2, 3};
    alignas(8) unsigned char record[1024];
    DWORD got = 0;
    if (!DeviceIoControl(handle_of(h), FSCTL_READ_FILE_USN_DATA, const_cast<WORD*>(versions), sizeof versions, record,
                         sizeof record, &got, nullptr))
        return false;
    WORD major = 0;
    if (got >= 6) std::memcpy(&major, record + 4, sizeof major);
    const size_t at = major == 2 ? 24 : major == 3 ? 40 : 0;
    int64_t number = 0;
    if (at == 0 || got < at + sizeof number) return false;
    std::memcpy(&number, record + at, sizeof number);
    if (number <= 0) return false;  // no journal on the volume: every file's number is 0
    stamp.journal = number;
    return true;
}

bool os_held_file::let_name_go() {
    if (!h.open()) return false;
    // The same file opened again through its handle (no name is looked up), now sharing delete: a
    // rename or a replace of its name goes through, a writer is still refused.
    const HANDLE again = ReOpenFile(handle_of(h), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
    if (again == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle_of(h));
    h.value = reinterpret_cast<std::intptr_t>(again);
    return true;
}

void os_held_file::release() {
    if (h.open()) CloseHandle(handle_of(h));
    h = {};
}

std::vector<std::string> os_folder_names(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW d;
    const HANDLE f = FindFirstFileW((os_wide_path(folder) + L"\\*").c_str(), &d);
    if (f == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = os_utf8(d.cFileName);
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(f, &d));
    FindClose(f);
    return names;
}

uint32_t os_user_id() { return 0; }

bool os_make_private_folder(const std::string& path) {
    // A folder under the user's profile is the user's own by the folder's inherited access rules.
    const std::wstring w = os_wide_path(path);
    if (CreateDirectoryW(w.c_str(), nullptr)) return true;
    const DWORD a = GetFileAttributesW(w.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// Whether the folder is this user's (or the system's or its administrators', as a folder an elevated job
// made is) and no one else may add to it or change it: a folder under ProgramData lets every user add
// files, and a grant to the Users group lets them change any.
bool only_trusted_write(const std::wstring& w) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    BYTE user[SECURITY_MAX_SID_SIZE] = {}, system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
    DWORD n = sizeof system, m = sizeof admins;
    HANDLE token = nullptr;
    DWORD got = 0;
    const bool known = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                       GetTokenInformation(token, TokenUser, user, sizeof user, &got) &&
                       CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &n) &&
                       CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &m);
    if (token) CloseHandle(token);
    const PSID me = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    auto trusted = [&](PSID sid) { return EqualSid(sid, me) || EqualSid(sid, system) || EqualSid(sid, admins); };
    const DWORD writes = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                         GENERIC_WRITE | GENERIC_ALL;
    bool ok = known && owner && dacl && trusted(owner);  // no list of rights at all lets everyone in
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* a = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (a->Header.AceFlags & INHERIT_ONLY_ACE)) continue;
        ok = !(a->Mask & writes) || trusted(const_cast<DWORD*>(&a->SidStart));
    }
    LocalFree(sd);
    return ok;
}

}  // namespace

bool os_private_folder(const std::string& path) {
    os_make_private_folder(path);
    const std::wstring w = os_wide_path(path);
    const DWORD a = GetFileAttributesW(w.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT) &&
           only_trusted_write(w);
}

std::filesystem::path os_path(const std::string& utf8) { return std::filesystem::path(os_wide_path(utf8)); }

std::string os_path_text(const std::filesystem::path& p) { return os_utf8(p.wstring()); }

std::FILE* os_fopen(const std::string& path, const char* mode) {
    const std::wstring w = os_wide_path(path);
    if (w.empty()) return nullptr;
    return _wfopen(w.c_str(), os_wide(mode).c_str());
}

bool os_make_runnable(const std::string& path, bool) {
    // Windows runs a program by its name; the file need only exist.
    return GetFileAttributesW(os_wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool os_file_lock::take(const std::string& path) {
    release();
    // Opened without sharing: a second holder cannot open it while this handle lives.
    const HANDLE f = CreateFileW(os_wide_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    h.value = reinterpret_cast<std::intptr_t>(f);
    return true;
}

void os_file_lock::release() {
    if (h.open()) CloseHandle(handle_of(h));
    h = {};
}

const char os_separator = '\\';

namespace {

bool is_folder(const std::wstring& w) {
    const DWORD a = GetFileAttributesW(w.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A path with nothing above it to make: a drive ("C:"), a share ("\\server\share") or a root.
bool is_top(const std::wstring& w) {
    if (w.empty() || (w.size() == 2 && w[1] == L':')) return true;
    if (w.starts_with(L"\\\\")) {
        size_t seps = 0;
        for (wchar_t c : w) seps += (c == L'\\' || c == L'/');
        return seps <= 3;
    }
    return false;
}

DWORD make_dirs(std::wstring w) {
    while (w.size() > 1 && (w.back() == L'\\' || w.back() == L'/') && !(w.size() == 3 && w[1] == L':')) w.pop_back();
    const DWORD a = GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) return (a & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_DIRECTORY;  // a file in the way
    const size_t cut = w.find_last_of(L"\\/");
    if (cut != std::wstring::npos && cut > 0 && !is_top(w.substr(0, cut)))
        if (const DWORD e = make_dirs(w.substr(0, cut))) return e;
    if (CreateDirectoryW(w.c_str(), nullptr)) return 0;
    const DWORD e = GetLastError();
    return e == ERROR_ALREADY_EXISTS && is_folder(w) ? 0 : e;  // made by someone else meanwhile
}

}  // namespace

bool os_make_dirs(const std::string& path, std::string& why) {
    const std::wstring w = os_wide_path(path);
    const DWORD e = w.empty() ? DWORD(ERROR_INVALID_NAME) : make_dirs(w);
    if (e) why = os_windows_reason(e);
    return e == 0;
}

std::FILE* os_create_new(const std::string& path, int& err, std::string& why) {
    const std::wstring w = os_wide_path(path);
    // Others may read the file while it is written (an editor showing the transcript so far).
    const HANDLE h = w.empty() ? INVALID_HANDLE_VALUE
                               : CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = w.empty() ? DWORD(ERROR_INVALID_NAME) : GetLastError();
        err = os_errno_of(e);
        why = os_windows_reason(e);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    std::FILE* f = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (!f) {
        err = fd < 0 ? EMFILE : errno;
        why = std::strerror(err);
        if (fd < 0)
            CloseHandle(h);
        else
            _close(fd);  // closes the handle too
        DeleteFileW(w.c_str());
        return nullptr;
    }
    err = 0;
    return f;
}

// os_replace_file: place.cpp, beside the placing it shares its renames with.

bool os_remove_file(const std::string& path) {
    const std::wstring w = os_wide_path(path);
    if (w.empty()) return false;
    if (DeleteFileW(w.c_str())) return true;
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}
