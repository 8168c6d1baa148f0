// A per-user install on Windows: LOCALAPPDATA\Programs\Morvel, "Morvel.lnk" shortcuts in the Start menu
// and on the desktop, the per-user uninstall entry in the registry, the "runas" verb for administrator
// jobs, and Windows Firewall rules per program made with netsh.
#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <filesystem>
#include <utility>

#include "os/install.h"
#include "own.h"
#include "text.h"

namespace {

const wchar_t* const uninstall_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvel";

std::wstring env(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

// The full path Windows makes of a path, without trailing separators (a drive root keeps its own),
// lower-cased: paths compare equal whatever their letter case and separators.
std::wstring full_lower(const std::wstring& path) {
    std::wstring p(32768, L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), 32768, p.data(), nullptr);
    p = n > 0 && n < 32768 ? p.substr(0, n) : path;
    while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
    if (!p.empty()) CharLowerBuffW(p.data(), DWORD(p.size()));
    return p;
}

// A path as Windows writes it: the program joins folders with '/', which shortcuts, the registry and
// firewall rules would keep as they are.
std::wstring native(const std::string& path) {
    std::wstring w = os_wide(path);
    for (wchar_t& c : w)
        if (c == L'/') c = L'\\';
    return w;
}

// One argument of an elevated job: paths always in double quotes (a path never holds one), words as
// they are.
std::wstring job_word(const std::string& a) {
    const bool word =
        !a.empty() &&
        a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") == std::string::npos;
    return word ? os_wide(a) : L"\"" + native(a) + L"\"";
}

bool ends_with(const std::wstring& s, const std::wstring& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_file(const std::wstring& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

std::wstring system_exe(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    return (n > 0 && n < MAX_PATH ? std::wstring(dir, n) : std::wstring(L"C:\\Windows\\System32")) + L"\\" + name;
}

std::wstring shell_folder(int csidl) {
    wchar_t buf[MAX_PATH];
    return SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buf) == S_OK ? std::wstring(buf)
                                                                                      : std::wstring();
}

std::wstring update_folder() {
    const std::wstring d = env(L"ProgramData");
    return d.empty() ? L"" : d + L"\\Morvel\\update";
}

std::wstring update_exe() {
    const std::wstring f = update_folder();
    return f.empty() ? L"" : f + L"\\morvel.exe";
}

// Runs a command line without a window and waits for it (at most 120 s); its exit code, or -1.
unsigned run_hidden(const std::wstring& command) {
    if (os_install_seams().run_tool) return os_install_seams().run_tool(command);
    std::wstring line = command;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return unsigned(-1);
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, 120000);
    DWORD code = DWORD(-1);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return code;
}

unsigned netsh(const std::wstring& arguments) {
    return run_hidden(quoted(system_exe(L"netsh.exe")) + L" advfirewall firewall " + arguments);
}

// "Morvel " and the FNV-1a hash of the program's full lower-case path (UTF-16 units), or "Morvel update"
// for the update folder's program.
std::wstring rule_name(const std::wstring& program) {
    const std::wstring u = update_exe();
    if (!u.empty() && full_lower(program) == full_lower(u)) return L"Morvel update";
    uint32_t h = 2166136261u;
    for (wchar_t c : full_lower(program)) h = (h ^ uint32_t(uint16_t(c))) * 16777619u;
    wchar_t name[32];
    swprintf(name, 32, L"Morvel %08x", h);
    return name;
}

unsigned add_rule(const std::wstring& name, const std::wstring& program) {
    netsh(L"delete rule name=" + quoted(name) + L" program=" + quoted(program));
    return netsh(L"add rule name=" + quoted(name) + L" dir=in action=allow program=" + quoted(program) +
                 L" enable=yes profile=private,public");
}

// One shortcut through the shell's link object (COM is initialised by the caller).
void make_link(const std::wstring& link, const std::wstring& target, const std::wstring& folder) {
    IShellLinkW* sl = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&sl))))
        return;
    sl->SetPath(target.c_str());
    sl->SetWorkingDirectory(folder.c_str());
    sl->SetIconLocation(target.c_str(), 0);
    sl->SetDescription(L"Morvel");
    IPersistFile* pf = nullptr;
    if (SUCCEEDED(sl->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf)))) {
        pf->Save(link.c_str(), TRUE);
        pf->Release();
    }
    sl->Release();
}

// ---- folders under ProgramData, opened through handles that follow no link ----
// Any user may make ProgramData\Morvel, and put a junction or a link there or at its update folder: what
// is changed there with administrator rights, or in another user's name, must be the folder itself.

// An open handle, closed when it goes.
struct held {
    HANDLE h = INVALID_HANDLE_VALUE;
    held() = default;
    explicit held(HANDLE x) : h(x ? x : INVALID_HANDLE_VALUE) {}
    held(held&& o) noexcept : h(std::exchange(o.h, INVALID_HANDLE_VALUE)) {}
    held& operator=(held&& o) noexcept {
        std::swap(h, o.h);
        return *this;
    }
    held(const held&) = delete;
    ~held() {
        if (ok()) CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// Opens (or makes, with FILE_OPEN_IF) the entry name inside an open folder: the name is looked up in that
// folder itself, whatever its path leads to by now, and a link there is opened as the link, not
// followed. A folder is held without delete sharing, so no one renames it away while it is used.
held open_in(HANDLE parent, const std::wstring& name, bool folder, ULONG disposition, ACCESS_MASK access,
             PSECURITY_DESCRIPTOR sd = nullptr) {
    using nt_create_file = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                            ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
    static const auto create = reinterpret_cast<nt_create_file>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateFile")));
    if (!create || name.empty() || name.size() > 255) return {};
    UNICODE_STRING u{USHORT(name.size() * sizeof(wchar_t)), USHORT(name.size() * sizeof(wchar_t)),
                     const_cast<PWSTR>(name.c_str())};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE, parent, sd);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | (folder ? 0 : FILE_SHARE_DELETE);
    const ULONG options = (folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE) | FILE_OPEN_REPARSE_POINT |
                          FILE_SYNCHRONOUS_IO_NONALERT;
    if (!NT_SUCCESS(create(&h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                           share, disposition, options, nullptr, 0)))
        return {};
    return held(h);
}

// A link of any kind (junction, symbolic link, any reparse point): as the open handle is, or as its path
// shows it (Wine opens a Unix symbolic link as what it leads to, and shows it as a link only there).
bool is_link(HANDLE h, const std::wstring& path) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    const DWORD a = GetFileAttributesW(path.c_str());
    return a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The folders base\names[0]\names[1]..., each opened inside the one before (made first with create) and
// refused when it is a link; every handle on the way stays open, so none of them can be renamed or
// replaced while the last one is used. base itself (ProgramData) is the system's.
struct folder_chain {
    std::vector<held> open;
    std::wstring path;  // the last one's
    bool link = false;  // a link stood on the way: nothing past it was opened
    bool ok() const { return !link && !open.empty() && open.back().ok(); }
    HANDLE last() const { return open.back().h; }
};

folder_chain open_folders(const std::wstring& base, const std::vector<std::wstring>& names, bool create,
                          ACCESS_MASK last_access) {
    folder_chain c;
    c.path = base;
    c.open.emplace_back(CreateFileW(base.c_str(), FILE_TRAVERSE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    for (size_t i = 0; i < names.size() && c.open.back().ok(); ++i) {
        c.path += L"\\" + names[i];
        held h = open_in(c.open.back().h, names[i], true, create ? FILE_OPEN_IF : FILE_OPEN,
                         i + 1 == names.size() ? last_access : FILE_TRAVERSE);
        if (h.ok() && is_link(h.h, c.path)) {
            c.link = true;
            return c;
        }
        c.open.push_back(std::move(h));
    }
    return c;
}

// The entries of an open folder, with their attributes as the folder lists them (a link shows as a
// reparse point there, also under Wine).
std::vector<std::pair<std::wstring, DWORD>> entries_of(HANDLE folder) {
    std::vector<std::pair<std::wstring, DWORD>> out;
    alignas(8) BYTE buf[16384];
    for (bool first = true;; first = false) {
        if (!GetFileInformationByHandleEx(folder, first ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo, buf,
                                          sizeof buf))
            break;
        for (BYTE* at = buf;;) {
            const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
            const std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") out.emplace_back(name, e->FileAttributes);
            if (!e->NextEntryOffset) break;
            at += e->NextEntryOffset;
        }
    }
    return out;
}

// The local Users group's modify right, as icacls's "*S-1-5-32-545:(OI)(CI)M" gives it: on a folder,
// inherited by the files and folders made in it.
const DWORD users_modify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;

// Gives the right to what h is; true when it has it now, already says it had it before. Set through
// the handle on that one object: SetKernelObjectSecurity passes nothing on by name to what lies below
// (as SetSecurityInfo and SetNamedSecurityInfo do).
bool grant_users(HANDLE h, bool folder, bool* already = nullptr) {
    BYTE users[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof users;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size) ||
        GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
            ERROR_SUCCESS)
        return false;
    const BYTE inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    bool has = false;
    for (DWORD i = 0; dacl && !has && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* a = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        has = a->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && (a->Header.AceFlags & inherit) == inherit &&
              !(a->Header.AceFlags & INHERIT_ONLY_ACE) && (a->Mask & users_modify) == users_modify &&
              EqualSid(const_cast<DWORD*>(&a->SidStart), users);
    }
    if (already) *already = has;
    if (!has) {
        EXPLICIT_ACCESS_W grant{};
        grant.grfAccessPermissions = users_modify;
        grant.grfAccessMode = GRANT_ACCESS;
        grant.grfInheritance = folder ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
        grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        grant.Trustee.ptstrName = reinterpret_cast<LPWSTR>(users);
        PACL fresh = nullptr;
        SECURITY_DESCRIPTOR next;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        // The list keeps whether it is protected from inheritance, as it was.
        const SECURITY_DESCRIPTOR_CONTROL kept = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
        has = SetEntriesInAclW(1, &grant, dacl, &fresh) == ERROR_SUCCESS &&
              InitializeSecurityDescriptor(&next, SECURITY_DESCRIPTOR_REVISION) &&
              SetSecurityDescriptorDacl(&next, TRUE, fresh, FALSE) &&
              GetSecurityDescriptorControl(sd, &control, &revision) &&
              SetSecurityDescriptorControl(&next, kept, control & kept) &&
              SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, &next);
        LocalFree(fresh);
    }
    LocalFree(sd);
    return has;
}

// Gives the right to everything inside an open folder, folder by folder through handles: a link there is
// neither changed nor followed (icacls's /T follows one), nor is a file that has another name elsewhere
// (a hard link: its access list is that other file's too).
void grant_within(HANDLE folder, const std::wstring& path, int depth) {
    if (depth > 16) return;  // far deeper than the update folder's layout goes
    for (const auto& [name, attributes] : entries_of(folder)) {
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        const bool sub = attributes & FILE_ATTRIBUTE_DIRECTORY;
        const std::wstring p = path + L"\\" + name;
        held h = open_in(folder, name, sub, FILE_OPEN, READ_CONTROL | WRITE_DAC | (sub ? FILE_LIST_DIRECTORY : 0));
        FILE_STANDARD_INFO standard{};
        if (!h.ok() || is_link(h.h, p) ||
            !GetFileInformationByHandleEx(h.h, FileStandardInfo, &standard, sizeof standard) ||
            (!sub && standard.NumberOfLinks != 1))
            continue;
        grant_users(h.h, sub);
        if (sub) grant_within(h.h, p, depth + 1);
    }
}

enum class share_result { shared, not_shared, link };

// Lets the local Users group change the update folder and what it holds (the folder and the one above
// it made first with create). Each is opened without following a link and refused when it is one. Where
// this user may not change the folder's access list, it may have the right already.
share_result share_folder(const std::wstring& folder, bool create) {
    const size_t b = folder.rfind(L'\\');
    const size_t a = b == std::wstring::npos || b == 0 ? std::wstring::npos : folder.rfind(L'\\', b - 1);
    if (a == std::wstring::npos) return share_result::not_shared;
    const std::wstring base = folder.substr(0, a);
    const std::vector<std::wstring> names{folder.substr(a + 1, b - a - 1), folder.substr(b + 1)};
    folder_chain c = open_folders(base, names, create, READ_CONTROL | WRITE_DAC | FILE_LIST_DIRECTORY);
    if (!c.link && !c.ok()) c = open_folders(base, names, false, READ_CONTROL);
    if (c.link) return share_result::link;
    bool already = false;
    if (!c.ok() || !grant_users(c.last(), true, &already)) return share_result::not_shared;
    // What it held before it was shared takes the right too; what is made in it later inherits it.
    if (!already) grant_within(c.last(), c.path, 0);
    return share_result::shared;
}

// ---- install marks ----

// The marks lie beside the update folder, not in it: what is in it every user may change.
const std::vector<std::wstring> marks_path{L"Morvel", L"installs"};

void set_string(HKEY key, const wchar_t* name, const std::wstring& value) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(wchar_t)));
}

void set_number(HKEY key, const wchar_t* name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

os_install_hooks& os_install_seams() {
    static os_install_hooks h;
    return h;
}

std::string os_install_dir() {
    const std::wstring l = env(L"LOCALAPPDATA");
    return l.empty() ? "" : os_utf8(l + L"\\Programs\\Morvel");
}

std::string os_install_dir_missing() { return "Windows gives no LOCALAPPDATA folder"; }

bool os_install_dir_ok(const std::string& dir) {
    const std::wstring d = full_lower(os_wide(dir));
    return d.size() > 15 && ends_with(d, L"\\programs\\morvel");
}

std::string os_install_program_unsafe(const std::string& path) {
    // The job is started by the user's own elevation prompt: what it checks is that the path names an
    // installed program file.
    const std::wstring p = os_wide(path);
    const std::wstring f = full_lower(p);
    if (!(f.size() > 10 && ends_with(f, L"\\morvel.exe"))) return path + " is not an installed program";
    if (!is_file(p)) return "no installed program at " + path;
    return "";
}

std::string os_launch_command(const std::string& program) { return "\"" + program + "\""; }

std::vector<std::string> os_shortcut_paths() {
    std::vector<std::string> out;
    for (int csidl : {CSIDL_PROGRAMS, CSIDL_DESKTOPDIRECTORY}) {
        const std::wstring f = shell_folder(csidl);
        if (!f.empty()) out.push_back(os_utf8(f + L"\\Morvel.lnk"));
    }
    return out;
}

void os_make_shortcuts(const std::string& exe, const std::string& folder) {
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    for (const std::string& link : os_shortcut_paths()) make_link(os_wide(link), native(exe), native(folder));
    if (com) CoUninitialize();
}

void os_remove_shortcuts() {
    for (const std::string& link : os_shortcut_paths()) DeleteFileW(os_wide(link).c_str());
}

std::string os_uninstall_entry_path() { return "HKEY_CURRENT_USER\\" + os_utf8(uninstall_key); }

void os_write_uninstall_entry(const std::string& exe, const std::string& folder, int64_t size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, uninstall_key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    const std::wstring e = native(exe);
    set_string(key, L"DisplayName", L"Morvel");
    set_string(key, L"Publisher", L"Morvel");
    set_string(key, L"DisplayIcon", e);
    set_string(key, L"InstallLocation", native(folder));
    set_string(key, L"UninstallString", quoted(e) + L" --uninstall");
    set_string(key, L"QuietUninstallString", quoted(e) + L" --uninstall --quiet");
    set_number(key, L"NoModify", 1);
    set_number(key, L"NoRepair", 1);
    if (size > 0) set_number(key, L"EstimatedSize", DWORD(size >> 10));
    RegCloseKey(key);
}

void os_remove_uninstall_entry() { RegDeleteKeyW(HKEY_CURRENT_USER, uninstall_key); }

bool os_machine_wide_install() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, uninstall_key, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

void os_mark_install(bool installed) {
    const std::wstring sid = os_user_sid(), data = env(L"ProgramData");
    if (sid.empty() || data.empty()) return;
    const folder_chain c = open_folders(data, marks_path, installed, 0);
    if (!c.ok()) return;
    if (!installed) {
        const held mark = open_in(c.last(), sid, false, FILE_OPEN, DELETE);
        FILE_DISPOSITION_INFO gone{TRUE};
        if (mark.ok()) SetFileInformationByHandle(mark.h, FileDispositionInfo, &gone, sizeof gone);
        return;
    }
    // Only its user (besides the system and the administrators) may change or remove it.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            (L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + sid + L")").c_str(), SDDL_REVISION_1, &sd, nullptr))
        return;
    open_in(c.last(), sid, false, FILE_OPEN_IF, FILE_READ_ATTRIBUTES, sd);
    LocalFree(sd);
}

std::string os_install_marks_folder() {
    const std::wstring data = env(L"ProgramData");
    return data.empty() ? "" : os_utf8(data + L"\\" + marks_path[0] + L"\\" + marks_path[1]);
}

bool os_update_folder_in_use() {
    if (os_machine_wide_install()) return true;
    const std::wstring data = env(L"ProgramData");
    if (data.empty()) return false;
    const folder_chain c = open_folders(data, marks_path, false, FILE_LIST_DIRECTORY);
    if (!c.ok()) return false;
    for (const auto& [name, attributes] : entries_of(c.last()))
        if (name.starts_with(L"S-1-") && !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            return true;
    return false;
}

void os_remove_install(const std::string& dir, const std::vector<std::string>& folders,
                       const std::vector<std::string>& if_empty) {
    const std::wstring d = native(dir);
    // cmd expands %NAME% and reads ^ even inside quotes: a folder whose name holds either is removed here,
    // as far as it can be (the running program's file stays, and so does the entry then).
    auto plain = [](const std::wstring& p) { return p.find_first_of(L"%^\"\r\n") == std::wstring::npos; };
    bool all_plain = !d.empty() && plain(d);
    for (const auto* list : {&folders, &if_empty})
        for (const std::string& f : *list) all_plain = all_plain && plain(native(f));
    if (!all_plain) {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(d), ec);
        if (!is_file(d) && GetFileAttributesW(d.c_str()) == INVALID_FILE_ATTRIBUTES) os_remove_uninstall_entry();
        for (const std::string& f : folders)
            if (!f.empty()) std::filesystem::remove_all(std::filesystem::path(native(f)), ec);
        for (const std::string& f : if_empty)
            if (!f.empty()) RemoveDirectoryW(native(f).c_str());
        return;
    }
    // The entry goes only when the install folder is gone: a file that stays (a program still running)
    // keeps the entry that removes it. (The condition is in brackets: cmd's "if" would take the rest of
    // the line as its own.)
    std::wstring line = quoted(system_exe(L"cmd.exe")) + L" /c ping -n 3 127.0.0.1 >nul & rmdir /s /q " + quoted(d) +
                        L" & (if not exist " + quoted(d) + L" " + quoted(system_exe(L"reg.exe")) + L" delete " +
                        quoted(L"HKCU\\" + std::wstring(uninstall_key)) + L" /f)";
    for (const std::string& f : folders)
        if (!f.empty()) line += L" & rmdir /s /q " + quoted(native(f));
    for (const std::string& f : if_empty)
        if (!f.empty()) line += L" & rmdir " + quoted(native(f));
    const std::wstring temp = env(L"TEMP");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // A console of its own that is never shown: a detached cmd has none, so the ping it starts would make
    // one, and show it.
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       temp.empty() ? nullptr : temp.c_str(), &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

std::string os_update_folder() { return os_utf8(update_folder()); }

bool os_update_folder_shared() { return true; }

bool os_share_update_folder(const std::string& folder) {
    return share_folder(native(folder), true) == share_result::shared;
}

std::string os_update_program() { return os_utf8(update_exe()); }

bool os_run_elevated(const std::vector<std::string>& argv, int& exit_code, std::string& why) {
    if (argv.empty()) return false;
    std::wstring parameters;
    for (size_t i = 1; i < argv.size(); ++i) {
        if (i > 1) parameters += L' ';
        parameters += job_word(argv[i]);
    }
    const std::wstring program = native(argv[0]);
    // The shell's refusal: the user said No (told as declined), or its own error, kept as its number.
    auto refused = [&](unsigned long error) {
        if (error == ERROR_CANCELLED) {
            exit_code = os_elevation_declined;
            return true;
        }
        why = "error " + std::to_string(error);
        return false;
    };
    if (os_install_seams().elevate) {
        const unsigned long error = os_install_seams().elevate(L"runas", program, parameters, exit_code);
        return error == 0 || refused(error);
    }
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    sei.lpVerb = L"runas";
    sei.lpFile = program.c_str();
    sei.lpParameters = parameters.c_str();
    sei.nShow = SW_HIDE;
    if (!ShellExecuteExW(&sei)) return refused(GetLastError());
    if (!sei.hProcess) {
        why = "no process";
        return false;
    }
    WaitForSingleObject(sei.hProcess, 300000);
    DWORD code = 1;
    GetExitCodeProcess(sei.hProcess, &code);
    CloseHandle(sei.hProcess);
    exit_code = int(code);
    return true;
}

bool os_firewall_active() { return true; }  // Windows Firewall keeps unknown programs' listeners in

bool os_firewall_asks_itself() { return true; }

bool os_firewall_lets_in(const std::string& program) {
    return run_hidden(quoted(system_exe(L"netsh.exe")) + L" advfirewall firewall show rule name=" +
                      quoted(rule_name(native(program)))) == 0;
}

int os_firewall_allow(const std::string& program, int) {
    const std::wstring path = native(program);
    unsigned r = add_rule(rule_name(path), path);
    const std::wstring folder = update_folder();
    // The grant goes only to the real folders: a link at ProgramData\Morvel or at its update folder
    // would hand every user whatever it leads to. Then the folder is left as it is, and so is its rule
    // (the installed program's rule stands).
    if (folder.empty()) return r == 0 ? 0 : 1;
    if (share_folder(folder, true) != share_result::link)
        r |= add_rule(L"Morvel update", update_exe());
    else  // said where the job's output goes (its console, else the log)
        std::fprintf(stderr, "The update folder %s is a link, not a folder of its own: it was left as it is, and a "
                     "program handed over to from there is not let through the firewall.\n",
                     os_utf8(folder).c_str());
    return r == 0 ? 0 : 1;
}

void os_firewall_forget(const std::string& program, int) {
    const std::wstring path = native(program);
    netsh(L"delete rule name=" + quoted(rule_name(path)) + L" program=" + quoted(path));
    // The update program's rule stays while another install uses the shared folder.
    if (!os_update_folder_in_use() && !update_exe().empty())
        netsh(L"delete rule name=" + quoted(L"Morvel update") + L" program=" + quoted(update_exe()));
}
