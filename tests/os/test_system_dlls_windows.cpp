// Morvel run from a folder every user may write to (as the shared update folder is) and from an install
// folder, both with Korean letters on the way, with a DLL planted beside it under the name of each DLL of
// Windows it uses that is not a KnownDLL: none of them loads, at start or when the call that needs it comes;
// the system folder's copies serve. Wine prefers its own DLLs, so the test tells it to prefer a DLL found on
// the search path for these names and these programs ("native,builtin", Wine's per-program setting), which
// is how Windows treats a DLL that is not a KnownDLL: a program that imports one loads the planted copy.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/windows_child.h"

namespace {

// The DLLs planted (MORVEL_PLANTED_DIR holds one of each, built by the build): those the program uses,
// and one it does not, which Windows could load on its behalf by name.
const char* const k_planted[] = {"winmm", "bcrypt", "winhttp", "crypt32", "iphlpapi", "avrt", "dwmapi"};

const char* const k_probe = "system_dll_probe.exe";

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string utf8(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string system_folder() {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    return lower(utf8(std::wstring(dir, n)));
}

// Wine's DLL settings for one program, by its file name, while the object lives: the planted names are
// looked for on the search path first.
class prefer_found_dlls {
public:
    explicit prefer_found_dlls(const std::string& program)
        : key_(L"Software\\Wine\\AppDefaults\\" + win_test::wide(program)) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (key_ + L"\\DllOverrides").c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        if (!k) return;
        const std::wstring order = L"native,builtin";
        for (const char* dll : k_planted)
            RegSetValueExW(k, win_test::wide(dll).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(order.c_str()),
                           DWORD((order.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
    ~prefer_found_dlls() { RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }
    prefer_found_dlls(const prefer_found_dlls&) = delete;
    prefer_found_dlls& operator=(const prefer_found_dlls&) = delete;

private:
    std::wstring key_;
};

// One program's run and the DLLs the probe must report loaded from the system folder.
struct run {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    std::vector<std::string> from_system;
};

class SystemDlls : public ::testing::Test {
protected:
    morvel_test::temp_dir root{"모르벨 DLL"};
    // Where a handed-over program runs (every user may add files there) and where Morvel is installed.
    const std::vector<std::string> folders{root.path("공용 데이터\\Morvel\\update"),
                                           root.path("사용자\\Programs\\Morvel")};
    prefer_found_dlls morvel_prefers{"morvel.exe"}, probe_prefers{k_probe};

    void SetUp() override {
        for (const std::string& folder : folders) {
            ASSERT_EQ(SHCreateDirectoryExW(nullptr, win_test::wide(folder).c_str(), nullptr), ERROR_SUCCESS) << folder;
            put(win_test::wine_path(MORVEL_BIN), folder + "\\morvel.exe");
            put(win_test::wine_path(MORVEL_DLL_PROBE_BIN), folder + "\\" + k_probe);
            for (const char* dll : k_planted)
                put(win_test::wine_path(MORVEL_PLANTED_DIR) + "\\" + dll + ".dll", folder + "\\" + dll + ".dll");
        }
    }

    static void put(const std::string& from, const std::string& to) {
        ASSERT_TRUE(CopyFileW(win_test::wide(from).c_str(), win_test::wide(to).c_str(), FALSE))
            << from << " -> " << to << ": error " << GetLastError();
    }

    // The marks the planted DLLs left in the folder (the names of those that were loaded), taken away.
    static std::vector<std::string> take_marks(const std::string& folder) {
        std::vector<std::string> out;
        WIN32_FIND_DATAW f;
        const HANDLE h = FindFirstFileW(win_test::wide(folder + "\\*.loaded").c_str(), &f);
        if (h == INVALID_HANDLE_VALUE) return out;
        do out.push_back(utf8(f.cFileName));
        while (FindNextFileW(h, &f));
        FindClose(h);
        for (const std::string& m : out) DeleteFileW(win_test::wide(folder + "\\" + m).c_str());
        return out;
    }
};

TEST_F(SystemDlls, PlantedBesideTheProgramNeverLoad) {
    const std::string system = system_folder();
    ASSERT_FALSE(system.empty());
    const std::vector<run> runs = {
        // Start-up asks for the 1 ms timer before it reads the options.
        {"start-up to the version", "morvel.exe", {"--version"}, {}},
        {"the 1 ms timer", k_probe, {"timer", "winmm.dll"}, {"winmm.dll"}},
        {"hashes, signatures, random bytes", k_probe, {"hashes", "bcrypt.dll"}, {"bcrypt.dll"}},
        {"adapters, the port's holder", k_probe, {"network", "iphlpapi.dll"}, {"iphlpapi.dll"}},
        {"a download", k_probe, {"https", "winhttp.dll", "crypt32.dll"}, {"winhttp.dll", "crypt32.dll"}},
        {"the capture thread's scheduler", k_probe, {"scheduler", "avrt.dll"}, {"avrt.dll"}},
        {"a DLL loaded by its bare name", k_probe, {"bare", "dwmapi.dll"}, {"dwmapi.dll"}},
    };
    for (const std::string& folder : folders)
        for (const run& r : runs) {
            SCOPED_TRACE(std::string(r.what) + " in " + folder);
            win_test::windows_child child(folder + "\\" + r.program, r.args);
            EXPECT_EQ(child.finish(120), 0u) << child.out;
            EXPECT_EQ(take_marks(folder), std::vector<std::string>{}) << child.out;
            // Each DLL the run reached was the system folder's.
            std::istringstream lines(child.out);
            std::vector<std::string> from_system;
            for (std::string line; std::getline(lines, line);) {
                const size_t tab = line.find('\t');
                if (tab == std::string::npos) continue;
                const std::string path = lower(line.substr(tab + 1));
                if (path.rfind(system + "\\", 0) == 0 && path.find('\\', system.size() + 1) == std::string::npos)
                    from_system.push_back(line.substr(0, tab));
            }
            for (const std::string& dll : r.from_system)
                EXPECT_TRUE(std::ranges::count(from_system, dll)) << dll << " was not loaded from " << system << ":\n"
                                                                  << child.out;
            if (r.from_system.empty()) {
                EXPECT_NE(child.out.find("Morvel "), std::string::npos) << child.out;
            }
        }
}

}  // namespace
