// A per-user install on Windows: LOCALAPPDATA\Programs\Morvel, "Morvel.lnk" shortcuts in the Start menu
// and on the desktop, the per-user uninstall entry in the registry, the "runas" verb for administrator
// jobs, and Windows Firewall rules per program made with netsh.
#include <windows.h>
#include <aclapi.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>

#include "os/install.h"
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
    const std::wstring w = native(folder);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (w.empty() || GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    // The local Users group's modify right, inherited by files and folders: what icacls gives with
    // "*S-1-5-32-545:(OI)(CI)M".
    BYTE users[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof users;
    const DWORD modify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
    const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    bool shared = !CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size);  // nothing to grant to
    for (DWORD i = 0; dacl && !shared && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* a = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        shared = a->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && (a->Header.AceFlags & inherit) == inherit &&
                 !(a->Header.AceFlags & INHERIT_ONLY_ACE) && (a->Mask & modify) == modify &&
                 EqualSid(const_cast<DWORD*>(&a->SidStart), users);
    }
    DWORD r = ERROR_SUCCESS;
    if (!shared) {
        EXPLICIT_ACCESS_W grant{};
        grant.grfAccessPermissions = modify;
        grant.grfAccessMode = GRANT_ACCESS;
        grant.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        grant.Trustee.ptstrName = reinterpret_cast<LPWSTR>(users);
        PACL fresh = nullptr;
        r = SetEntriesInAclW(1, &grant, dacl, &fresh);
        // Only the folder's owner may change its rights; what is in it already takes the grant too.
        if (r == ERROR_SUCCESS)
            r = SetNamedSecurityInfoW(const_cast<LPWSTR>(w.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, fresh, nullptr);
        LocalFree(fresh);
    }
    LocalFree(sd);
    return r == ERROR_SUCCESS;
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
    if (!folder.empty()) {
        CreateDirectoryW(folder.substr(0, folder.rfind(L'\\')).c_str(), nullptr);
        CreateDirectoryW(folder.c_str(), nullptr);
        run_hidden(quoted(system_exe(L"icacls.exe")) + L" " + quoted(folder) + L" /grant *S-1-5-32-545:(OI)(CI)M /T");
        r |= add_rule(L"Morvel update", update_exe());
    }
    return r == 0 ? 0 : 1;
}

void os_firewall_forget(const std::string& program, int) {
    const std::wstring path = native(program);
    netsh(L"delete rule name=" + quoted(rule_name(path)) + L" program=" + quoted(path));
    if (!os_machine_wide_install() && !update_exe().empty())
        netsh(L"delete rule name=" + quoted(L"Morvel update") + L" program=" + quoted(update_exe()));
}
