// Placing and replacing files on Windows. A new file is made CREATE_NEW and held without delete sharing
// while it is written, so no one can remove or rename it meanwhile (a tidy's delete is refused until its
// writer has let go or died), and it is renamed through its own handle.
//
// Replacing a file that others hold open: MoveFileExW and the classic rename refuse while any handle is
// open on the target, even one shared for delete (a model file the running program reads). A rename with
// POSIX semantics (FileRenameInfoEx, Windows 10 1709 and later, on NTFS) replaces such a file in one
// step: its holders keep the old file, and every later open gets the new one. Where the system lacks it
// (older systems, other file systems, Wine), a target whose holders share delete is set aside under a
// name of its own and the new file takes the name; a crash between the two leaves the old file beside
// the missing name, and the next writer or tidy puts it back (for the running program, which no one
// starts again to tidy, a per-user RunOnce entry does it at the next logon). A holder that does not share
// delete, and a refusal waiting cannot change (a read-only file, another user's file, a folder), are told
// apart.
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "os/place.h"
#include "text.h"

namespace {

HANDLE handle_of(const os_handle& h) { return reinterpret_cast<HANDLE>(h.value); }

// FILE_INFO_BY_HANDLE_CLASS's FileRenameInfoEx and its flags (declared by the headers only for newer
// targets than the one this program is built for; it is asked for at run time and may be refused).
constexpr auto rename_info_ex = FILE_INFO_BY_HANDLE_CLASS(22);
constexpr DWORD rename_replace_if_exists = 0x1, rename_posix_semantics = 0x2;

std::wstring full_path(const std::wstring& w) {
    std::wstring full(32768, L'\0');
    const DWORD n = GetFullPathNameW(w.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return w;
    full.resize(n);
    return full;
}

void watch(const std::string& target, const char* step) {
    if (os_place_watch()) os_place_watch()(target, step);
}

// A test's refusal of a step (os_place_fault), 0 when none.
DWORD fault(const char* step, const std::wstring& path) {
    return os_place_fault() ? DWORD(os_place_fault()(step, os_utf8(path))) : 0;
}

// Renames the file open as h (with delete access) to `to`: over a file there (replace), or only where
// none is. 0 or Windows' error; posix_refused says the system has the POSIX-semantics rename and it was
// refused all the same (so its holders sharing delete are not what refuses: a running program is).
DWORD rename_handle(HANDLE h, const std::wstring& to, bool replace, bool& posix_refused) {
    posix_refused = false;
    if (const DWORD e = fault("rename", to)) return e;
    const std::wstring full = full_path(to);
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + full.size() * sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(full.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, full.data(), info->FileNameLength);
    if (replace) {
        // The flags are the first field's 32 bits in the Ex form (ReplaceIfExists is its first byte).
        const DWORD flags = rename_replace_if_exists | rename_posix_semantics;
        std::memcpy(buf.data(), &flags, sizeof flags);
        if (SetFileInformationByHandle(h, rename_info_ex, info, DWORD(buf.size()))) return 0;
        const DWORD e = GetLastError();
        // Refused as not known (an older system, a file system without it): the classic rename.
        if (e != ERROR_INVALID_PARAMETER && e != ERROR_NOT_SUPPORTED && e != ERROR_INVALID_FUNCTION) {
            posix_refused = true;
            return e;
        }
        std::memset(buf.data(), 0, sizeof flags);
    }
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileRenameInfo, info, DWORD(buf.size())) ? 0 : GetLastError();
}

// A read-only file is never replaced (Windows refuses it, and says so below; Wine would replace it).
bool read_only(const std::wstring& w) {
    const DWORD a = GetFileAttributesW(w.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Why a replacement of `to` was refused with Windows' error e.
struct refusal {
    enum { other, held, held_sharing_delete, permanent } kind = other;
    DWORD code = 0;
    const char* words = "";
};

refusal judge(const std::wstring& to, DWORD e) {
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION)
        return {refusal::held, e, "another program holds it open"};
    if (e != ERROR_ACCESS_DENIED) return {refusal::other, e, ""};
    const DWORD a = GetFileAttributesW(to.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return {refusal::permanent, e, "this user may not write in its folder"};
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {refusal::permanent, e, "a folder is in the way"};
    if (a & FILE_ATTRIBUTE_READONLY) return {refusal::permanent, e, "it is read-only"};
    // Opening it for delete says who refuses: its holders (a sharing violation), or its access rules.
    const HANDLE t = CreateFileW(to.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (t == INVALID_HANDLE_VALUE) {
        const DWORD d = GetLastError();
        if (d == ERROR_SHARING_VIOLATION || d == ERROR_LOCK_VIOLATION)
            return {refusal::held, d, "another program holds it open"};
        return {refusal::permanent, e, "this user may not change it"};
    }
    CloseHandle(t);
    // Its holders share delete (a reader such as the running program's model file, or a running program
    // itself), but the system would not replace it while they hold it.
    return {refusal::held_sharing_delete, e, "another program holds it open"};
}

int reason(const refusal& r, std::string& why) {
    why =
        *r.words ? std::string(r.words) + " (Windows error " + std::to_string(r.code) + ")" : os_windows_reason(r.code);
    if (r.kind == refusal::held || r.kind == refusal::held_sharing_delete) return EBUSY;
    return os_errno_of(r.code);
}

// The RunOnce key of this user: its commands run once at the next logon, whatever program is missing.
const wchar_t* const run_once = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// A path as cmd.exe takes it: without the long form's prefix.
std::wstring plain(const std::wstring& path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (path.starts_with(L"\\\\?\\")) return path.substr(4);
    return path;
}

// The command that gives the target's name back to the file set aside when the name is missing: cmd.exe
// from the system folder by its full path, in the target's folder (pushd takes a share's folder too),
// the names in quotes. "" when cmd could not be trusted with the paths, or when the command would be
// longer than the 260 characters a RunOnce command may have.
std::wstring repair_command(const std::wstring& target, const std::wstring& aside) {
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring t = plain(full_path(target)), a = plain(full_path(aside));
    const size_t cut = t.find_last_of(L'\\'), aside_cut = a.find_last_of(L'\\');
    if (n == 0 || n >= MAX_PATH || cut == std::wstring::npos || aside_cut == std::wstring::npos ||
        a.compare(0, aside_cut, t, 0, cut) != 0)
        return L"";
    // cmd reads % as the start of a variable's name even inside quotes.
    if (t.find(L'%') != std::wstring::npos || a.find(L'%') != std::wstring::npos) return L"";
    const std::wstring folder = cut == 2 ? t.substr(0, 3) : t.substr(0, cut), name = t.substr(cut + 1),
                       aside_name = a.substr(aside_cut + 1);
    const std::wstring command = L"\"" + std::wstring(system, n) + L"\\cmd.exe\" /d /c pushd \"" + folder +
                                 L"\" && if not exist \"" + name + L"\" move \"" + aside_name + L"\" \"" + name + L"\"";
    return command.size() <= 260 ? command : L"";
}

// Leaves the entry that puts the target back from aside at the next logon; its value's name, or "" when
// none could be made (the next start's tidy is then the only repair).
std::wstring leave_repair(const std::wstring& target, const std::wstring& aside, const std::string& tail) {
    const std::wstring command = repair_command(target, aside);
    if (command.empty()) return L"";
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, run_once, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return L"";
    const std::wstring name = L"Morvel put back " + os_wide(tail);
    const LSTATUS s = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                     DWORD((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return s == ERROR_SUCCESS ? name : L"";
}

void take_repair(const std::wstring& name) {
    HKEY key = nullptr;
    if (name.empty() || RegOpenKeyExW(HKEY_CURRENT_USER, run_once, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
}

// Sets the target aside under a name of its own and renames the file open as h to its name; the old
// file goes once its holders let go (left for a tidy when the system refuses to delete it, as it does a
// running program). The aside's name is made from the target's UTF-8 path, so that it takes the long
// form when the suffix makes it long. 0, or Windows' error with the target as it was.
DWORD replace_by_setting_aside(HANDLE h, const std::string& target, const std::wstring& to, bool repair) {
    const std::string tail = os_place_unique();
    const std::wstring aside = os_wide_path(target + ".old-" + tail);
    if (aside.empty()) return ERROR_INVALID_NAME;
    if (const DWORD e = fault("set aside", aside)) return e;
    const std::wstring repair_name = repair ? leave_repair(to, aside, tail) : std::wstring();
    if (!MoveFileExW(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD e = GetLastError();
        take_repair(repair_name);
        return e;
    }
    watch(target, "set aside");
    bool posix_refused = false;
    const DWORD e = rename_handle(h, to, false, posix_refused);
    if (e) {
        // The repair stays while the name is still missing.
        if (MoveFileExW(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) take_repair(repair_name);
        return e;
    }
    take_repair(repair_name);
    DeleteFileW(aside.c_str());
    return 0;
}

// The replacement by a handle with delete access that `open` gives (it may be refused as held too),
// tried as patience says. target is the UTF-8 path that `to` was made from; on_disk says whether the
// flush after the rename went through.
template <class Open>
int replace_patiently(Open open, const std::string& target, const std::wstring& to, bool replace, bool repair,
                      std::string& why, const os_patience& patience, bool& on_disk) {
    on_disk = true;
    for (int i = 1;; ++i) {
        DWORD e = 0;
        const HANDLE h = open(e);
        if (h != INVALID_HANDLE_VALUE) {
            bool posix_refused = false;
            e = to.empty()                 ? DWORD(ERROR_INVALID_NAME)
                : read_only(to) && replace ? DWORD(ERROR_ACCESS_DENIED)
                                           : rename_handle(h, to, replace, posix_refused);
            refusal r = e ? judge(to, e) : refusal{};
            // Holders that share delete: set aside at once when even the POSIX rename was refused (a running
            // program, which waiting does not end), else once waiting has not helped. Never when the file is
            // to be placed only where none is: the one there stays.
            if (e && replace && r.kind == refusal::held_sharing_delete && (posix_refused || i >= patience.tries))
                if (replace_by_setting_aside(h, target, to, repair) == 0) e = 0;
            // Its new name on the disk: a flush of the file commits the file system's log with the rename.
            if (!e) {
                const DWORD f = fault("folder sync", to);
                if (f || !FlushFileBuffers(h)) {
                    on_disk = false;
                    why = "its new name was not written to the disk: " + os_windows_reason(f ? f : GetLastError());
                }
            }
            CloseHandle(h);
            if (!e) return 0;
            if (!replace && (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)) r = {refusal::other, e, ""};
            if ((r.kind != refusal::held && r.kind != refusal::held_sharing_delete) || i >= patience.tries)
                return reason(r, why);
        } else {
            const refusal r = judge(std::wstring(), e);  // the file to rename is held or missing
            if (r.kind != refusal::held || i >= patience.tries) return reason(r, why);
        }
        if (patience.pause)
            patience.pause();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

int os_replace_file(const std::string& from, const std::string& to, std::string& why, const os_patience& patience) {
    const std::wstring a = os_wide_path(from), b = os_wide_path(to);
    auto open = [&](DWORD& e) {
        if (a.empty()) {
            e = ERROR_INVALID_NAME;
            return INVALID_HANDLE_VALUE;
        }
        // Write access for the flush after the rename; a file this user may not write is renamed without it.
        HANDLE h =
            CreateFileW(a.c_str(), DELETE | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
            h = CreateFileW(a.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) e = GetLastError();
        return h;
    };
    bool flushed = true;  // a file this user may not write cannot be flushed: the rename is what counts here
    return replace_patiently(open, to, b, true, false, why, patience, flushed);
}

int os_new_file::open_new(const std::string& name, std::string& why) {
    const std::wstring w = os_wide_path(name);
    // Others may read it; no one may delete or rename it while it is written.
    const HANDLE f = w.empty() ? INVALID_HANDLE_VALUE
                               : CreateFileW(w.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        const DWORD e = w.empty() ? DWORD(ERROR_INVALID_NAME) : GetLastError();
        why = os_windows_reason(e);
        return os_errno_of(e);
    }
    h.value = reinterpret_cast<std::intptr_t>(f);
    return 0;
}

int os_new_file::write(const void* data, size_t n, std::string& why) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const DWORD want = DWORD(n > (1u << 30) ? (1u << 30) : n);
        DWORD put = 0;
        if (!WriteFile(handle_of(h), p, want, &put, nullptr) || put == 0) {
            const DWORD e = put == 0 && GetLastError() == 0 ? DWORD(ERROR_WRITE_FAULT) : GetLastError();
            why = os_windows_reason(e);
            return e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL ? ENOSPC : os_errno_of(e);
        }
        p += put;
        n -= put;
    }
    return 0;
}

int os_new_file::make_runnable(bool, std::string&) { return 0; }  // Windows runs a program by its name

int os_new_file::sync(std::string& why) {
    watch(target_, "written");
    if (!FlushFileBuffers(handle_of(h))) {
        const DWORD e = GetLastError();
        why = os_windows_reason(e);
        return os_errno_of(e);
    }
    watch(target_, "synced");
    return 0;
}

int os_new_file::place(bool replace, std::string& why, const os_patience& patience) {
    // The handle stays this object's until the end; replace_patiently closes what it is given, so it
    // gets a duplicate each time.
    auto duplicate = [&](DWORD& e) {
        HANDLE d = INVALID_HANDLE_VALUE;
        if (!DuplicateHandle(GetCurrentProcess(), handle_of(h), GetCurrentProcess(), &d, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            e = GetLastError();
            return INVALID_HANDLE_VALUE;
        }
        return d;
    };
    const int err = replace_patiently(duplicate, target_, os_wide_path(target_), replace, repair_at_logon_, why,
                                      patience, on_disk_);
    if (err) return err;
    path_.clear();
    watch(target_, "placed");
    // Windows writes a folder's entries through the file system's log, which the flush after the rename
    // committed (on_disk_ says whether it did); a folder cannot be flushed by itself.
    watch(target_, "folder synced");
    discard();
    return 0;
}

void os_new_file::discard() {
    if (!h.open()) return;
    // Deleted through this handle (no one else may delete it while it is held), or by name once closed.
    FILE_DISPOSITION_INFO gone{TRUE};
    const bool deleted =
        path_.empty() || SetFileInformationByHandle(handle_of(h), FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(handle_of(h));
    if (!deleted) DeleteFileW(os_wide_path(path_).c_str());
    h = {};
    path_.clear();
}

void os_place_tidy_entry(const std::string& folder, const std::string& target_name, const std::string& entry,
                         os_leftover kind) {
    const std::wstring path = os_wide_path(folder + "\\" + entry), target = os_wide_path(folder + "\\" + target_name);
    if (path.empty() || target.empty()) return;
    if (kind == os_leftover::set_aside) {
        // A target missing beside one set aside (a crash between the two renames) gets the old file back.
        // It goes only when the target is there: a put-back refused for another reason must not take the
        // only copy.
        const DWORD f = fault("put back", path);
        if (!f && MoveFileExW(path.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return;
        if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    }
    // Refused while a writer holds its new file, or while a program runs from the one set aside.
    DeleteFileW(path.c_str());
}
