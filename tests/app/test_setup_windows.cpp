// The Windows install under Wine: the program copied under LOCALAPPDATA, the Start-menu and desktop
// shortcuts read back through the shell's link object, the uninstall entry's values read back from the
// registry, the elevated jobs' command lines (the shell's "runas" and the system's tools replaced by
// stand-ins that record what they were asked and run the job in this process), a declined prompt, the
// uninstall removing shortcuts, entry and folders, the shared update folder's grant (never through a
// link) and the marks that keep it for other users' installs.
#include <windows.h>
#include <winioctl.h>
#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/install.h"
#include "app/setup.h"
#include "app/update_stage.h"
#include "os/files.h"
#include "os/install.h"
#include "os/window.h"
#include "support/eventually.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/windows_child.h"

namespace fs = std::filesystem;

namespace {

const wchar_t* const entry_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvel";

std::wstring wide(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string utf8(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

void set_env(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
    SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

// A value of the uninstall entry: its text (strings) or its number in decimal (DWORDs); "" when missing.
std::wstring entry_value(const wchar_t* name) {
    wchar_t text[2048];
    DWORD size = sizeof text, type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, entry_key, name, RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &type, text, &size) !=
        ERROR_SUCCESS)
        return L"";
    if (type == REG_DWORD) {
        DWORD number = 0;
        std::memcpy(&number, text, sizeof number);
        return std::to_wstring(number);
    }
    return text;
}

bool entry_exists() {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, entry_key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// Waits up to 60 s (the removal command waits two seconds, and Wine starts its tools slowly on a busy
// machine) until the condition holds.
template <class F>
bool eventually_long(F cond) {
    return morvel_test::eventually(cond, std::chrono::seconds(60));
}

// A program started and held before its first instruction (a Morvel that runs, as far as anyone can
// see), ended when this goes.
struct suspended_program {
    PROCESS_INFORMATION pi{};
    bool started = false;
    explicit suspended_program(const std::string& path) {
        const std::wstring e = wide(path);
        std::wstring line = L"\"" + e + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        started = CreateProcessW(e.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                                 &si, &pi);
    }
    ~suspended_program() {
        if (!started) return;
        TerminateProcess(pi.hProcess, 0);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
};

// A link at `link` to the folder `target`: a junction, which any user may make on Windows. Wine 8 makes
// none (FSCTL_SET_REPARSE_POINT is not supported); there it is a Unix symbolic link, made by starting
// ln (Wine starts a Unix program by its path, with no handle to wait on), which Wine shows as a reparse
// point. False when neither can be made.
bool make_folder_link(const std::string& link, const std::string& target) {
    const std::wstring l = wide(link), t = L"\\??\\" + wide(target);
    if (CreateDirectoryW(l.c_str(), nullptr)) {
        const HANDLE h = CreateFileW(l.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        struct {
            DWORD tag;
            WORD length, reserved, target_at, target_size, print_at, print_size;
            wchar_t names[1024];
        } point{};
        point.tag = IO_REPARSE_TAG_MOUNT_POINT;
        std::memcpy(point.names, t.c_str(), t.size() * sizeof(wchar_t));
        point.target_size = WORD(t.size() * sizeof(wchar_t));
        point.print_at = WORD(point.target_size + sizeof(wchar_t));
        point.length = WORD(8 + point.print_at + sizeof(wchar_t));
        DWORD got = 0;
        const bool made = h != INVALID_HANDLE_VALUE && DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &point,
                                                                       point.length + 8, nullptr, 0, &got, nullptr);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (made) return true;
        RemoveDirectoryW(l.c_str());
    }
    using unix_name_fn = char*(CDECL*)(LPCWSTR);
    const auto unix_name = reinterpret_cast<unix_name_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unix_name) return false;
    char* ul = unix_name(l.c_str());
    char* ut = unix_name(wide(target).c_str());
    std::wstring line = L"Z:\\bin\\ln -s \"" + wide(ut ? ut : "") + L"\" \"" + wide(ul ? ul : "") + L"\"";
    HeapFree(GetProcessHeap(), 0, ul);
    HeapFree(GetProcessHeap(), 0, ut);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
    return morvel_test::eventually([&] {
        const DWORD a = GetFileAttributesW(l.c_str());
        return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
    });
}

// A path's access list as text ("" when it cannot be read).
std::string access_list(const std::string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return "";
    LPWSTR text = nullptr;
    std::string out;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
        out = utf8(text);
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

// Whether the system keeps the access lists set on files: Windows does; Wine turns them into Unix
// permissions and reads back something else, so there the grant itself cannot be seen.
bool access_lists_kept(const std::string& scratch) {
    fs::create_directories(fs::u8path(scratch));
    PSECURITY_DESCRIPTOR sd = nullptr;
    const wchar_t* const want = L"D:(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;BU)";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(want, SDDL_REVISION_1, &sd, nullptr)) return false;
    const bool set = SetFileSecurityW(wide(scratch).c_str(), DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    return set && access_list(scratch).find("(A;OICI;0x1301bf;;;BU)") != std::string::npos;
}

// The names in a folder (none when it cannot be listed).
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::u8path(folder), ec)) {
        const std::u8string n = e.path().filename().u8string();
        out.emplace_back(n.begin(), n.end());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct link_fields {
    std::wstring target, folder, description, icon;
    int icon_index = -1;
};

// Reads a .lnk back through the shell's link object.
bool read_link(const std::wstring& path, link_fields& out) {
    IShellLinkW* sl = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&sl))))
        return false;
    IPersistFile* pf = nullptr;
    bool ok = SUCCEEDED(sl->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf))) &&
              SUCCEEDED(pf->Load(path.c_str(), STGM_READ));
    if (ok) {
        wchar_t buf[MAX_PATH];
        if (SUCCEEDED(sl->GetPath(buf, MAX_PATH, nullptr, SLGP_RAWPATH))) out.target = buf;
        if (SUCCEEDED(sl->GetWorkingDirectory(buf, MAX_PATH))) out.folder = buf;
        if (SUCCEEDED(sl->GetDescription(buf, MAX_PATH))) out.description = buf;
        if (SUCCEEDED(sl->GetIconLocation(buf, MAX_PATH, &out.icon_index))) out.icon = buf;
    }
    if (pf) pf->Release();
    sl->Release();
    return ok;
}

std::wstring system_tool(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    return L"\"" + std::wstring(dir, n) + L"\\" + name + L"\"";
}

// The rule name of a program path: "Morvel " and the FNV-1a hash of its full lower-case path.
std::wstring rule_of(const std::wstring& path) {
    wchar_t full[32768];
    const DWORD n = GetFullPathNameW(path.c_str(), 32768, full, nullptr);
    std::wstring p(full, n);
    for (wchar_t& c : p) c = wchar_t(towlower(c));
    uint32_t h = 2166136261u;
    for (wchar_t c : p) h = (h ^ uint16_t(c)) * 16777619u;
    wchar_t out[32];
    swprintf(out, 32, L"Morvel %08x", h);
    return out;
}

// The stand-ins: "runas" records what it was asked and runs the job here (or declines); the system's
// tools record their command lines and answer `tool_code`.
struct stand_ins {
    std::vector<std::wstring> elevated, tools;
    bool decline = false;
    unsigned long shell_error = 0;  // the shell's own failure, other than the user's No
    unsigned tool_code = 0;
    stand_ins() {
        os_install_seams().elevate = [this](const std::wstring& verb, const std::wstring& program,
                                            const std::wstring& parameters, int& exit_code) -> unsigned long {
            elevated.push_back(verb + L"|" + program + L"|" + parameters);
            if (decline) return ERROR_CANCELLED;
            if (shell_error) return shell_error;
            int n = 0;
            LPWSTR* words = CommandLineToArgvW((L"x " + parameters).c_str(), &n);
            std::vector<std::string> args{utf8(program)};
            for (int i = 1; i < n; ++i) args.push_back(utf8(words[i]));
            LocalFree(words);
            if (!morvel_setup_job(args, exit_code)) exit_code = 99;
            return 0;
        };
        os_install_seams().run_tool = [this](const std::wstring& line) {
            tools.push_back(line);
            return tool_code;
        };
    }
    ~stand_ins() { os_install_seams() = {}; }
};

class WindowsInstall : public ::testing::Test {
protected:
    morvel_test::temp_dir home{"wininstall"};
    std::string local, data, roaming;
    void SetUp() override {
        // A space and Korean letters on the way (the folder's own path is ASCII; paths are UTF-8 text).
        local = home.dir.string() + "\\Local 데이터";
        data = home.path("ProgramData");
        roaming = home.path("Roaming");
        for (const std::string& d : {local, data, roaming}) fs::create_directories(fs::u8path(d));
        set_env("LOCALAPPDATA", local);
        set_env("ProgramData", data);
        set_env("APPDATA", roaming);
        set_env("MORVEL_ASK", "no");
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        RegDeleteKeyW(HKEY_CURRENT_USER, entry_key);
    }
    void TearDown() override {
        for (const std::string& link : os_shortcut_paths()) DeleteFileW(wide(link).c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, entry_key);
        CoUninitialize();
    }
    std::string dir() const { return local + "\\Programs\\Morvel"; }
    std::string exe() const { return dir() + "\\morvel.exe"; }
};

TEST_F(WindowsInstall, ShortcutsAndUninstallEntry) {
    EXPECT_EQ(morvel_install_dir(), dir());
    std::string why;
    ASSERT_TRUE(install_self(5000000000, why)) << why;
    EXPECT_TRUE(fs::is_regular_file(fs::u8path(exe())));
    EXPECT_TRUE(morvel_setup_unfinished(dir()));

    const std::wstring e = wide(exe());
    struct Row {
        const wchar_t* name;
        std::wstring want;
    } rows[] = {
        {L"DisplayName", L"Morvel"},
        {L"Publisher", L"Morvel"},
        {L"DisplayIcon", e},
        {L"InstallLocation", wide(dir())},
        {L"UninstallString", L"\"" + e + L"\" --uninstall"},
        {L"QuietUninstallString", L"\"" + e + L"\" --uninstall --quiet"},
        {L"NoModify", L"1"},
        {L"NoRepair", L"1"},
        {L"EstimatedSize", L"4882812"},  // 5,000,000,000 bytes in KiB, rounded down
    };
    for (const Row& r : rows) EXPECT_EQ(entry_value(r.name), r.want) << utf8(r.name);

    const std::vector<std::string> links = os_shortcut_paths();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_NE(links[0], links[1]);
    for (const std::string& link : links) {
        EXPECT_EQ(fs::path(link).filename().string(), "Morvel.lnk");
        link_fields f;
        ASSERT_TRUE(read_link(wide(link), f)) << link;
        // Wine keeps a link's target and icon paths in the ANSI code page (Windows keeps them whole): only
        // their ASCII parts survive its round trip. The working folder comes back whole.
        EXPECT_EQ(f.target.size(), e.size()) << link;
        EXPECT_TRUE(f.target.ends_with(L"\\Programs\\Morvel\\morvel.exe")) << link;
        EXPECT_TRUE(f.icon.ends_with(L"\\Programs\\Morvel\\morvel.exe")) << link;
        EXPECT_EQ(f.folder, wide(dir())) << link;
        EXPECT_EQ(f.description, L"Morvel") << link;
        EXPECT_EQ(f.icon_index, 0) << link;
    }

    // A fresh entry before the download is measured: EstimatedSize counts what is installed.
    RegDeleteKeyW(HKEY_CURRENT_USER, entry_key);
    ASSERT_TRUE(install_self(0, why)) << why;
    EXPECT_EQ(entry_value(L"DisplayName"), L"Morvel");
    const uintmax_t installed = fs::file_size(fs::u8path(exe())) + fs::file_size(fs::u8path(dir() + "\\install.txt"));
    EXPECT_EQ(entry_value(L"EstimatedSize"), std::to_wstring(installed >> 10));

    // Asked and refused: nothing changes. Quiet: the shortcuts go at once; shortly after, the install folder,
    // then the entry, the update folder with the folder above it, and the program's own local folder (its
    // logs, this user's update records). Nothing of it comes back with a second uninstall.
    EXPECT_EQ(uninstall(false), 1);
    EXPECT_TRUE(entry_exists());
    fs::create_directories(fs::u8path(data + "\\Morvel\\update\\files"));
    fs::create_directories(fs::u8path(local + "\\Morvel\\update"));
    EXPECT_EQ(uninstall(true), 0);
    for (const std::string& link : links) EXPECT_FALSE(fs::exists(fs::u8path(link))) << link;
    // The removal command waits two seconds first.
    auto gone = [&](const std::string& p) { return !fs::exists(fs::u8path(p)); };
    EXPECT_TRUE(eventually_long([&] { return gone(data + "\\Morvel"); }));  // the command's last step
    EXPECT_TRUE(gone(dir()));
    EXPECT_TRUE(gone(local + "\\Morvel"));
    EXPECT_FALSE(entry_exists());
    EXPECT_EQ(uninstall(true), 0);  // the folder name alone decides; nothing is left to remove
    EXPECT_TRUE(gone(data + "\\Morvel")) << "made again by the uninstall";
    fs::create_directories(fs::u8path(local + "\\Morvel"));  // the command is done once this goes
    EXPECT_TRUE(eventually_long([&] { return gone(local + "\\Morvel"); }));
    EXPECT_TRUE(gone(data + "\\Morvel"));
}

// An uninstall while Morvel runs (the installed program, or the update program it handed over to)
// removes nothing and says why; a file the removal cannot take (something holds it) keeps the entry, so
// the program's files never stay behind without the entry that removes them.
TEST_F(WindowsInstall, UninstallLeavesNoFilesWithoutTheirEntry) {
    std::string why;
    ASSERT_TRUE(install_self(0, why)) << why;
    const std::string update_exe = data + "\\Morvel\\update\\morvel.exe";
    fs::create_directories(fs::u8path(data + "\\Morvel\\update"));
    fs::copy_file(fs::u8path(exe()), fs::u8path(update_exe));
    for (const std::string& running : {exe(), update_exe}) {
        int refused = 0, quietly = 0;
        {
            suspended_program program(running);
            ASSERT_TRUE(program.started) << running;
            refused = uninstall(false);
            quietly = uninstall(true);
        }
        EXPECT_EQ(refused, 3) << running;
        EXPECT_EQ(quietly, 3) << running;
        EXPECT_TRUE(entry_exists()) << running;
        for (const std::string& link : os_shortcut_paths()) EXPECT_TRUE(fs::exists(fs::u8path(link))) << link;
    }
    EXPECT_NE(morvel_uninstall_running_text().find("Close it"), std::string::npos);

    // Something holds a file of the install folder (here this test, as a virus scanner might): the
    // folder stays, and so does its entry; the other folders go.
    const HANDLE held = CreateFileW(wide(dir() + "\\install.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    fs::create_directories(fs::u8path(local + "\\Morvel"));
    EXPECT_EQ(uninstall(true), 0);
    EXPECT_TRUE(eventually_long([&] { return !fs::exists(fs::u8path(data + "\\Morvel")); }));  // the last step
    CloseHandle(held);
    EXPECT_TRUE(fs::exists(fs::u8path(dir() + "\\install.txt")));
    EXPECT_TRUE(entry_exists());
    EXPECT_FALSE(fs::exists(fs::u8path(local + "\\Morvel")));
}

// The refused uninstall asked without --quiet, run where no message box can be shown (here: Wine with no
// display): its line still reaches standard error, which is the log when the program has no console.
// This test's own program is started again for it, with the folders of this test, no fixed answer for
// questions and no display; it runs only the test below, which uninstalls and ends with the code.
TEST(WindowsUninstallChild, RefusedWhileRunning) {
    const char* child = std::getenv("MORVEL_UNINSTALL_CHILD");
    if (!child || std::string(child) != "1") GTEST_SKIP() << "runs as the child of UninstallRefusedWithoutABox";
    std::fflush(stdout);
    std::_Exit(uninstall(false));
}

TEST_F(WindowsInstall, UninstallRefusedWithoutABox) {
    std::string why;
    ASSERT_TRUE(install_self(0, why)) << why;
    suspended_program running(exe());
    ASSERT_TRUE(running.started);
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    for (const wchar_t* gone : {L"MORVEL_ASK", L"DISPLAY", L"WAYLAND_DISPLAY"}) SetEnvironmentVariableW(gone, nullptr);
    SetEnvironmentVariableW(L"MORVEL_UNINSTALL_CHILD", L"1");
    win_test::windows_child child(utf8(std::wstring(self, n)),
                                  {"--gtest_filter=WindowsUninstallChild.RefusedWhileRunning"});
    const DWORD code = child.finish(60);
    SetEnvironmentVariableW(L"MORVEL_UNINSTALL_CHILD", nullptr);
    set_env("MORVEL_ASK", "no");
    EXPECT_EQ(code, 3u);
    EXPECT_NE(child.out.find(morvel_uninstall_running_text()), std::string::npos) << child.out;
    EXPECT_TRUE(entry_exists());
}

TEST_F(WindowsInstall, ElevatedJobsCommandLines) {
    std::string why;
    ASSERT_TRUE(install_self(0, why)) << why;
    const std::wstring e = wide(exe()), update = wide(data) + L"\\Morvel\\update",
                       update_exe = update + L"\\morvel.exe", netsh = system_tool(L"netsh.exe");
    stand_ins s;
    ASSERT_TRUE(morvel_allow_phones(8080, why)) << why;
    ASSERT_EQ(s.elevated.size(), 1u);
    EXPECT_EQ(s.elevated[0], L"runas|" + e + L"|--allow-phones \"" + e + L"\" --port 8080");
    const std::wstring rule = rule_of(e);
    const std::vector<std::wstring> want = {
        netsh + L" advfirewall firewall delete rule name=\"" + rule + L"\" program=\"" + e + L"\"",
        netsh + L" advfirewall firewall add rule name=\"" + rule + L"\" dir=in action=allow program=\"" + e +
            L"\" enable=yes profile=private,public",
        netsh + L" advfirewall firewall delete rule name=\"Morvel update\" program=\"" + update_exe + L"\"",
        netsh + L" advfirewall firewall add rule name=\"Morvel update\" dir=in action=allow program=\"" + update_exe +
            L"\" enable=yes profile=private,public",
    };
    EXPECT_EQ(s.tools, want);  // the update folder's grant is the job's own (no tool)
    EXPECT_TRUE(fs::is_directory(fs::path(update)));

    // The rule's name comes from the full lower-case path, whatever its spelling.
    s.tools.clear();
    os_firewall_allow("C:/Users/User/AppData/Local/Programs/Morvel/morvel.exe/", 8080);
    ASSERT_FALSE(s.tools.empty());
    EXPECT_NE(s.tools[0].find(L"name=\"Morvel 09bd1314\""), std::wstring::npos) << utf8(s.tools[0]);

    // netsh refusing the rule fails the job; the user declining is told as such.
    s.tools.clear();
    s.tool_code = 1;
    EXPECT_FALSE(morvel_allow_phones(8080, why));
    EXPECT_EQ(why.find("did not take the rule (1)") != std::string::npos, true) << why;
    s.tool_code = 0;
    s.decline = true;
    s.tools.clear();
    EXPECT_FALSE(morvel_allow_phones(8080, why));
    EXPECT_EQ(why, "declined");
    EXPECT_TRUE(s.tools.empty());

    // Taking it back: the program's rule and the update program's (no machine-wide install, and no
    // install marked: the uninstall takes this one's mark back first).
    os_mark_install(false);
    s.decline = false;
    s.elevated.clear();
    s.tools.clear();
    morvel_forget_phones();
    ASSERT_EQ(s.elevated.size(), 1u);
    EXPECT_EQ(s.elevated[0], L"runas|" + e + L"|--forget-phones \"" + e + L"\" --port 8080");
    const std::vector<std::wstring> forget = {
        netsh + L" advfirewall firewall delete rule name=\"" + rule + L"\" program=\"" + e + L"\"",
        netsh + L" advfirewall firewall delete rule name=\"Morvel update\" program=\"" + update_exe + L"\"",
    };
    EXPECT_EQ(s.tools, forget);

    // A job for a program that is not an installed morvel.exe does nothing and says so.
    int code = 0;
    s.tools.clear();
    ASSERT_TRUE(morvel_setup_job({utf8(e), "--allow-phones", "C:\\windows\\notepad.exe"}, code));
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(s.tools.empty());
    EXPECT_FALSE(morvel_setup_job({utf8(e), "--allow-phones"}, code));
}

// The Allow-phones job runs as administrator and gives every user the right to change the update
// folder. Any user may make ProgramData\Morvel first and put a link at it or at its update folder (a
// junction needs no privilege): the grant must then change nothing (not what the link leads to, and no
// "Morvel update" rule for a path that leads there), and a link inside the real folder is not followed
// (nor is a hard link's other file changed).
// No tool runs for it (icacls's /T follows links). The installed program's own rule is made either way.
TEST_F(WindowsInstall, TheGrantChangesOnlyTheRealUpdateFolder) {
    const bool kept = access_lists_kept(home.path("권한 시험"));
    const std::string netsh = utf8(system_tool(L"netsh.exe"));
    struct Case {
        const char* name;
        const char* link;  // under ProgramData, to the protected folder; "" for none
        bool hard;         // a hard link to the protected folder's program instead
        bool real_folder;  // the update folder is made and shared, with its rule
    } cases[] = {
        {"no folder yet", "", false, true},
        {"a link at the update folder", "Morvel\\update", false, false},
        {"a link at ProgramData\\Morvel", "Morvel", false, false},
        {"a link inside the update folder", "Morvel\\update\\extra", false, true},
        {"a hard link inside the update folder", "Morvel\\update\\files\\morvel.exe", true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data_n = home.path("데이터 " + std::to_string(n)),
                          guarded = home.path("관리자 폴더 " + std::to_string(n++)),
                          update = data_n + "\\Morvel\\update";
        fs::create_directories(fs::u8path(data_n));
        fs::create_directories(fs::u8path(guarded + "\\서비스"));
        ASSERT_TRUE(write_all(guarded + "\\서비스\\service.exe", "a service's program"));
        set_env("ProgramData", data_n);
        const std::string link = std::string(c.link).empty() ? "" : data_n + "\\" + c.link;
        if (!link.empty()) {
            fs::create_directories(fs::u8path(link).parent_path());
            if (c.hard)
                ASSERT_TRUE(
                    CreateHardLinkW(wide(link).c_str(), wide(guarded + "\\서비스\\service.exe").c_str(), nullptr));
            else if (!make_folder_link(link, guarded))
                GTEST_SKIP() << "no junction or link can be made here";
        }
        const std::vector<std::string> before = names_in(guarded);
        const std::string list_before = access_list(guarded), inside_before = access_list(guarded + "\\서비스"),
                          program_before = access_list(guarded + "\\서비스\\service.exe");
        // The watcher's own making of the folder (this user's, no administrator) goes through no link either.
        if (!c.real_folder) {
            EXPECT_EQ(update_dir(), "");
            EXPECT_EQ(names_in(guarded), before);
        }
        stand_ins s;
        testing::internal::CaptureStderr();
        EXPECT_EQ(os_firewall_allow(exe(), 8080), 0);
        const std::string said = testing::internal::GetCapturedStderr();
        // A link at either folder is said where the job's output goes.
        EXPECT_EQ(said.find("is a link, not a folder of its own") != std::string::npos, !c.real_folder) << said;
        bool update_rule = false, program_rule = false;
        for (const std::wstring& t : s.tools) {
            EXPECT_EQ(t.find(L"icacls"), std::wstring::npos) << utf8(t);
            update_rule = update_rule || t.find(L"add rule name=\"Morvel update\"") != std::wstring::npos;
            program_rule =
                program_rule || t.find(L"add rule name=\"" + rule_of(wide(exe())) + L"\"") != std::wstring::npos;
        }
        EXPECT_TRUE(program_rule);
        EXPECT_EQ(update_rule, c.real_folder);
        // What the link leads to is as it was: nothing made in it, its access lists unchanged.
        EXPECT_EQ(names_in(guarded), before);
        EXPECT_EQ(access_list(guarded), list_before);
        EXPECT_EQ(access_list(guarded + "\\서비스"), inside_before);
        EXPECT_EQ(access_list(guarded + "\\서비스\\service.exe"), program_before);
        if (c.real_folder) {
            const DWORD a = GetFileAttributesW(wide(update).c_str());
            EXPECT_TRUE(a != INVALID_FILE_ATTRIBUTES &&
                        (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY);
            // Wine cannot show the grant itself (see access_lists_kept); Windows keeps it.
            if (kept) {
                EXPECT_NE(access_list(update).find("(A;OICI;0x1301bf;;;BU)"), std::string::npos);
            }
        }
    }
    set_env("ProgramData", data);
}

// Every user's install marks itself beside the shared update folder. One user's uninstall keeps the
// folder, and the "Morvel update" rule its forget-phones job would remove, while another user's install
// is marked there; without another mark both go with it.
TEST_F(WindowsInstall, AnotherUsersInstallKeepsTheSharedFolderAndItsRule) {
    const std::string marks = data + "\\Morvel\\installs", update = data + "\\Morvel\\update",
                      other = marks + "\\S-1-5-21-1111-2222-3333-1001";
    const std::wstring update_rule_delete = L"delete rule name=\"Morvel update\"";
    auto is_sid = [](const std::string& name) { return name.rfind("S-1-5-", 0) == 0; };
    std::string why;
    ASSERT_TRUE(install_self(0, why)) << why;
    std::vector<std::string> mine = names_in(marks);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_TRUE(is_sid(mine[0])) << mine[0];
    // An install made before installs marked themselves marks itself at its next start.
    ASSERT_TRUE(fs::remove(fs::u8path(marks + "\\" + mine[0])));
    morvel_setup_tidy(dir());
    EXPECT_EQ(names_in(marks), mine);
    ASSERT_TRUE(write_all(other, ""));
    for (const bool another : {true, false}) {
        SCOPED_TRACE(another ? "another install marked" : "no other install");
        if (!another) {
            ASSERT_TRUE(fs::remove(fs::u8path(other)));
            ASSERT_TRUE(install_self(0, why)) << why;
        }
        fs::create_directories(fs::u8path(update + "\\files"));
        ASSERT_TRUE(write_all(update + "\\files\\orsek.gguf", "staged"));
        fs::create_directories(fs::u8path(local + "\\Morvel"));
        EXPECT_EQ(uninstall(true), 0);
        // This user's mark goes at once; the forget-phones job (which the uninstall asks of an
        // administrator) removes the update program's rule only without another install.
        EXPECT_EQ(names_in(marks), another ? std::vector<std::string>{fs::u8path(other).filename().string()}
                                           : std::vector<std::string>{});
        stand_ins s;
        int code = 1;
        ASSERT_TRUE(morvel_setup_job({exe(), "--forget-phones", exe()}, code));
        EXPECT_EQ(code, 0);
        const bool rule_removed = std::any_of(s.tools.begin(), s.tools.end(), [&](const std::wstring& t) {
            return t.find(update_rule_delete) != std::wstring::npos;
        });
        EXPECT_EQ(rule_removed, !another);
        // The removal command's last folder of this user's is its local one; the shared ones come after it.
        auto gone = [&](const std::string& p) { return !fs::exists(fs::u8path(p)); };
        if (another) {
            EXPECT_TRUE(eventually_long([&] { return gone(local + "\\Morvel") && gone(dir()); }));
            EXPECT_TRUE(fs::exists(fs::u8path(update + "\\files\\orsek.gguf")));
            EXPECT_TRUE(fs::exists(fs::u8path(other)));
        } else {
            EXPECT_TRUE(eventually_long([&] { return gone(data + "\\Morvel"); }));
            EXPECT_TRUE(gone(dir()));
        }
    }
}

// Installing over a program that runs (an older install started from its shortcut): Windows will not
// rename a file over a running program, so the running one moves aside to morvel.exe.old and the new one
// takes its name.
TEST_F(WindowsInstall, InstallOverARunningProgram) {
    std::string why;
    ASSERT_TRUE(install_self(0, why)) << why;
    bool ok = false;
    {
        suspended_program running(exe());
        ASSERT_TRUE(running.started);
        ok = install_self(0, why);
    }
    ASSERT_TRUE(ok) << why;
    EXPECT_TRUE(fs::is_regular_file(fs::u8path(exe())));
    EXPECT_TRUE(fs::is_regular_file(fs::u8path(exe() + ".old")));
    EXPECT_FALSE(fs::exists(fs::u8path(exe() + ".new")));
    morvel_setup_tidy(dir());
    EXPECT_FALSE(fs::exists(fs::u8path(exe() + ".old")));
    // Nor anything else of the swap's (a program moved aside under a name of its own while it ran).
    for (const auto& item : fs::directory_iterator(fs::u8path(dir()))) {
        const std::u8string name = item.path().filename().u8string();
        EXPECT_FALSE(name.starts_with(u8"morvel.exe.")) << std::string(name.begin(), name.end());
    }
}

// The app window through Edge (a stand-in that records its arguments, where Edge installs itself for
// the user): the address and size, and no first-run pages or default-browser question over it.
TEST_F(WindowsInstall, TheAppWindowAsksEdgeForNoFirstRunPages) {
    const std::string none = home.path("no programs"), edge_dir = local + "\\Microsoft\\Edge\\Application",
                      record = home.path("edge.txt");
    fs::create_directories(fs::u8path(none));
    fs::create_directories(fs::u8path(edge_dir));
    std::string stand_in = MORVEL_STAND_IN_BIN;
    if (stand_in.rfind("/", 0) == 0) stand_in = "Z:" + stand_in;
    fs::copy_file(fs::u8path(stand_in), fs::u8path(edge_dir + "\\msedge.exe"));
    set_env("ProgramFiles(x86)", none);
    set_env("ProgramFiles", none);
    set_env("MORVEL_STAND_IN_RECORD", record);
    morvel_open_window("http://127.0.0.1:4321/", 760, 580);
    std::string said;
    EXPECT_TRUE(morvel_test::eventually([&] {
        said = morvel_test::read_file(fs::u8path(record));
        return said.find("--no-default-browser-check") != std::string::npos;
    })) << said;
    EXPECT_EQ(said.substr(said.find('\n') + 1),
              "--app=http://127.0.0.1:4321/\n--window-size=760,580\n--no-first-run\n--no-default-browser-check\n");
}

// The update folder under ProgramData is shared by the computer's users: a watcher that cannot take its
// lock says whether another Morvel holds it (a held lock's file opens for no one else). The file being
// another user's is told by the reason's own table (test_update_watch): Wine keeps no file rights.
TEST_F(WindowsInstall, TheUpdateLockSaysWhoHasIt) {
    const std::string folder = data + "\\Morvel\\update", lock = folder + "\\.lock";
    fs::create_directories(fs::u8path(folder));
    EXPECT_EQ(morvel_update_lock_refused(lock), "can't make the update folder's lock " + lock);
    os_file_lock held, mine;
    ASSERT_TRUE(held.take(lock));
    EXPECT_FALSE(mine.take(lock));
    EXPECT_EQ(morvel_update_lock_refused(lock), "another Morvel on this computer is downloading the update");
}

// The shell failing to start the elevated job for a reason of its own: that reason, as "error " and its
// number, not a made-up one.
TEST_F(WindowsInstall, TheShellsOwnFailureKeepsItsNumber) {
    std::string why;
    ASSERT_TRUE(install_self(0, why)) << why;
    stand_ins s;
    for (unsigned long error : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_NO_ASSOCIATION}) {
        s.shell_error = error;
        why.clear();
        EXPECT_FALSE(morvel_allow_phones(8080, why));
        EXPECT_EQ(why, "error " + std::to_string(error));
    }
    EXPECT_TRUE(s.tools.empty());
}

// A copy run from outside the install folder (copied beside its models, as the README tells) counts as
// reachable: Windows Firewall asks its user about it itself, and no netsh is asked. The installed program
// still needs the consent and its rule.
TEST_F(WindowsInstall, ACopyOutsideTheInstallFolderIsReachable) {
    stand_ins s;
    const std::string copy = home.path("복사본 Morvel");
    fs::create_directories(fs::u8path(copy));
    EXPECT_TRUE(morvel_phones_reach(copy));
    EXPECT_TRUE(morvel_phones_reach(copy + "\\"));
    set_env("LOCALAPPDATA", "");
    EXPECT_TRUE(morvel_phones_reach(copy));  // no install folder at all
    set_env("LOCALAPPDATA", local);
    std::string why;
    ASSERT_TRUE(install_self(0, why)) << why;
    EXPECT_TRUE(morvel_phones_reach(copy));
    EXPECT_TRUE(s.tools.empty());
    EXPECT_FALSE(morvel_phones_reach(dir()));
}

// A program that something reads (the shell taking a fresh shortcut's icon from it, a virus scanner)
// cannot be renamed over: the rename tries again until the reader lets go, gives up with the refusal
// after its tries, and does not wait on any other error.
TEST_F(WindowsInstall, RenameWaitsForAReader) {
    const std::string from = home.path("new.exe"), to = home.path("old.exe");
    auto text_of = [](const std::string& path) { return morvel_test::read_file(fs::u8path(path)); };
    auto reader = [&] {
        return CreateFileW(wide(to).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    ASSERT_TRUE(write_all(from, "new"));
    ASSERT_TRUE(write_all(to, "old"));

    // Held for three pauses, then let go.
    HANDLE h = reader();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int pauses = 0;
    std::error_code ec;
    EXPECT_TRUE(rename_patiently(from, to, ec, [&] {
        if (++pauses == 3) CloseHandle(h);
    })) << ec.message();
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(text_of(to), "new");
    EXPECT_FALSE(fs::exists(fs::u8path(from)));

    // Held throughout: four tries, three pauses, then the refusal as held; both files as they were.
    ASSERT_TRUE(write_all(from, "newer"));
    h = reader();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    pauses = 0;
    EXPECT_FALSE(rename_patiently(from, to, ec, [&] { ++pauses; }, 4));
    CloseHandle(h);
    EXPECT_EQ(ec, std::errc::device_or_resource_busy) << ec.message();  // held, not a lack of rights
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(text_of(to), "new");
    EXPECT_EQ(text_of(from), "newer");

    // Nothing to rename: refused at once.
    pauses = 0;
    EXPECT_FALSE(rename_patiently(home.path("missing.exe"), to, ec, [&] { ++pauses; }));
    EXPECT_TRUE(ec);
    EXPECT_EQ(pauses, 0);
}

}  // namespace
