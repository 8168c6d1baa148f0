// The update hand-over on Windows under Wine: a staged program, checked against a signed list, is
// copied into the update folder and run with the arguments plus "--bundle FOLDER --updated"; one that
// fails at once is marked bad and never taken again; a handed-over program makes itself the installed
// one beside the old, which it keeps aside. The staged program is a stand-in that records its
// arguments and exits with the code it is told.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <sstream>

#include "app/install.h"
#include "app/update.h"
#include "support/cng_signer.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A path of the build as Wine sees it (the Unix root is drive Z:).
std::string windows_path(std::string p) { return p.rfind("/", 0) == 0 ? "Z:" + p : p; }

// Paths are UTF-8 text, as the program's are.
std::string slurp(const std::string& path) {
    std::ifstream f(fs::u8path(path), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::u8path(path).parent_path());
    std::ofstream(fs::u8path(path), std::ios::binary) << text;
}

void set_env(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
    const int n = MultiByteToWideChar(CP_UTF8, 0, value.c_str(), -1, nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, value.c_str(), -1, w.data(), n);
    SetEnvironmentVariableW(std::wstring(name, name + std::strlen(name)).c_str(), w.c_str());
}

TEST(WindowsHandover, StagedProgramRunsAndAFailingOneIsMarkedBad) {
    morvel_test::temp_dir home{"winhandover"};
    const std::string data = home.path("ProgramData"), bundle = home.path("프로그램 Morvel"),
                      record = home.path("record.txt");
    fs::create_directories(fs::u8path(data));
    fs::create_directories(fs::u8path(bundle));
    set_env("ProgramData", data);
    set_env("MORVEL_STAND_IN_RECORD", record);
    put(bundle + "\\bundle.txt", "version 1.0\n");
    cng_signer signer;
    morvel_update_public_key() = signer.public_hex();

    // Stage version 2.0: its program in files\, its signed list as ready.txt.
    const std::string program = slurp(windows_path(MORVEL_STAND_IN_BIN));
    ASSERT_FALSE(program.empty());
    const std::string dir = data + "\\morvel\\update";
    put(dir + "\\files\\morvel.exe", program);
    sha256 h;
    h.reset();
    h.feed(program.data(), program.size());
    const std::string program_sha = h.hex();
    put(dir + "\\ready.txt", signer.signed_list("morvel-update 1\nversion 2.0\nfile morvel.exe " + program_sha + " " +
                                                std::to_string(program.size()) + " /download/update/m-2.0\n"));

    morvel_update_files staged = morvel_update_ready(bundle);
    EXPECT_EQ(staged.version, "2.0");
    ASSERT_EQ(staged.files.count("morvel.exe"), 1u);

    // It runs as the private copy with the same arguments and the way back to the program folder.
    set_env("MORVEL_STAND_IN_EXIT", "0");
    int code = 7;
    ASSERT_TRUE(
        morvel_update_run_new_program(staged, bundle, {"C:\\old\\morvel.exe", "--port", "9000", "a b\\"}, code));
    EXPECT_EQ(code, 0);
    std::istringstream lines(slurp(record));
    std::vector<std::string> args;
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 7u) << slurp(record);
    const std::string copy = dir + "\\run\\" + program_sha + "\\morvel.exe";
    EXPECT_TRUE(fs::equivalent(fs::u8path(args[0]), fs::u8path(copy))) << args[0];
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              (std::vector<std::string>{"--port", "9000", "a b\\", "--bundle", bundle, "--updated"}));
    EXPECT_EQ(slurp(copy), program);
    EXPECT_FALSE(fs::exists(fs::u8path(dir + "\\bad.txt")));

    // One that stops at once with an error: marked bad, the caller carries on, and it is not taken again.
    set_env("MORVEL_STAND_IN_EXIT", "3");
    EXPECT_FALSE(morvel_update_run_new_program(staged, bundle, {"C:\\old\\morvel.exe"}, code));
    EXPECT_EQ(slurp(dir + "\\bad.txt"), "2.0\n");
    EXPECT_EQ(morvel_update_ready(bundle).version, "");

    // The handed-over program (here this test) makes itself the installed one; the old one stays aside.
    const std::string installed = bundle + "\\morvel.exe";
    put(installed, "the old program");
    std::string why;
    ASSERT_TRUE(morvel_update_swap_launcher(bundle, why)) << why;
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    EXPECT_EQ(slurp(installed), slurp(self));
    EXPECT_EQ(slurp(bundle + "\\morvel.exe.old"), "the old program");
    EXPECT_FALSE(fs::exists(fs::u8path(bundle + "\\morvel.exe.new")));
    morvel_setup_tidy(bundle);  // the next start
    EXPECT_FALSE(fs::exists(fs::u8path(bundle + "\\morvel.exe.old")));
    ASSERT_TRUE(morvel_update_swap_launcher(bundle, why)) << why;  // already this program: nothing to do
    EXPECT_EQ(slurp(installed), slurp(self));
}

}  // namespace
