// The update hand-over on Windows under Wine: a staged program, checked against a signed list, runs from
// the update folder's morvel.exe (the path the firewall's "Morvel update" rule names), held from its
// check to its start; a program another user put there, with a forged record of its check, never runs;
// one that fails at once is marked bad (in this user's own record too, where the shared one cannot be
// written) and never taken again; a handed-over program is judged for phones by its own path and makes
// itself the installed one beside the old, which it keeps aside. Staged model files are held against
// writers while a start uses them, and one rewritten with its times set back is refused. The staged
// programs are stand-ins: one records its arguments and exits with the code it is told, the other records
// how phones were judged.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/install.h"
#include "app/update.h"
#include "app/update_stage.h"
#include "os/files.h"
#include "os/place.h"
#include "os/process.h"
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

// A UTF-8 path as the system's wide calls take it.
std::wstring wide(const std::string& path) { return fs::u8path(path).wstring(); }

// Whether the file's volume gives it a mark that no user can set back (NTFS with its change journal;
// not Wine): a check of it is then remembered, else it is hashed at every use.
bool volume_marks(const std::string& path) {
    os_held_file file;
    std::string why;
    os_file_stamp mark;
    return file.hold(path, why) == 0 && file.mark(mark);
}

// Whether a program may open the file for writing now (any sharing it asks for).
bool writable(const std::string& path) {
    const HANDLE w = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (w == INVALID_HANDLE_VALUE) return false;
    CloseHandle(w);
    return true;
}

std::string sha_of(const std::string& bytes) {
    sha256 h;
    h.reset();
    h.feed(bytes.data(), bytes.size());
    return h.hex();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A computer with ProgramData and a user's local and roaming folders (Korean letters and a space on the
// way), Morvel installed in the user's install folder, and versions staged in the shared update folder.
struct computer {
    morvel_test::temp_dir home{"winhandover \xec\x82\xac\xec\x9a\xa9\xec\x9e\x90"};  // 사용자
    std::string data = home.path("ProgramData"), local = home.path("Local 데이터"), roaming = home.path("Roaming"),
                bundle = local + "\\Programs\\Morvel", update = data + "\\Morvel\\update",
                own = local + "\\Morvel\\update", record = home.path("record.txt");
    cng_signer signer;
    std::string stand_in = slurp(windows_path(MORVEL_STAND_IN_BIN)), probe = slurp(windows_path(MORVEL_PHONES_PROBE_BIN));
    computer() {
        for (const std::string& d : {data, local, roaming, bundle}) fs::create_directories(fs::u8path(d));
        set_env("ProgramData", data);
        set_env("LOCALAPPDATA", local);
        set_env("APPDATA", roaming);
        set_env("MORVEL_STAND_IN_RECORD", record);
        set_env("MORVEL_STAND_IN_EXIT", "0");
        put(bundle + "\\bundle.txt", "version 1.0\n");
        morvel_update_public_key() = signer.public_hex();
    }
    // Stages a version: its files in files\, its signed list as ready.txt.
    void stage(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files) {
        std::string list = "morvel-update 1\nversion " + version + "\n";
        for (const auto& [name, bytes] : files) {
            put(update + "\\files\\" + name, bytes);
            list += "file " + name + " " + sha_of(bytes) + " " + std::to_string(bytes.size()) + " /download/update/" +
                    name + "-" + version + "\n";
        }
        put(update + "\\ready.txt", signer.signed_list(list));
    }
    bool run(const morvel_update_files& staged, const std::vector<std::string>& args, int& code) const {
        return morvel_update_run_new_program(staged, bundle, args, code);
    }
};

TEST(WindowsHandover, StagedProgramRunsFromTheUpdateRulesPathAndAFailingOneIsMarkedBad) {
    computer pc;
    ASSERT_FALSE(pc.stand_in.empty());
    pc.stage("2.0", {{"morvel.exe", pc.stand_in}});
    morvel_update_files staged = morvel_update_ready(pc.bundle);
    EXPECT_EQ(staged.version, "2.0");
    ASSERT_EQ(staged.files.count("morvel.exe"), 1u);

    // It runs as the update folder's morvel.exe with the same arguments and the way back to the program
    // folder; no copy of it is left anywhere else.
    int code = 7;
    ASSERT_TRUE(pc.run(staged, {"C:\\old\\morvel.exe", "--port", "9000", "a b\\"}, code));
    EXPECT_EQ(code, 0);
    const std::vector<std::string> args = lines_of(slurp(pc.record));
    ASSERT_EQ(args.size(), 7u) << slurp(pc.record);
    const std::string exe = pc.update + "\\morvel.exe";
    EXPECT_TRUE(fs::equivalent(fs::u8path(args[0]), fs::u8path(exe))) << args[0];
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              (std::vector<std::string>{"--port", "9000", "a b\\", "--bundle", pc.bundle, "--updated"}));
    EXPECT_EQ(slurp(exe), pc.stand_in);
    EXPECT_TRUE(os_folder_names(pc.update + "\\run").empty());
    EXPECT_FALSE(fs::exists(fs::u8path(pc.update + "\\bad.txt")));
    ASSERT_TRUE(pc.run(staged, {"C:\\old\\morvel.exe"}, code)) << "the program in place, checked, runs again";

    // One that stops at once with an error: marked bad, in the shared record and in this user's own, the
    // caller carries on, and it is not taken again.
    set_env("MORVEL_STAND_IN_EXIT", "3");
    EXPECT_FALSE(pc.run(staged, {"C:\\old\\morvel.exe"}, code));
    EXPECT_EQ(slurp(pc.update + "\\bad.txt"), "2.0\n");
    EXPECT_EQ(slurp(pc.own + "\\bad.txt"), "2.0\n");
    EXPECT_EQ(morvel_update_ready(pc.bundle).version, "");

    // The handed-over program (here this test) makes itself the installed one; the old one stays aside.
    const std::string installed = pc.bundle + "\\morvel.exe";
    put(installed, "the old program");
    std::string why;
    ASSERT_TRUE(morvel_update_swap_launcher(pc.bundle, why)) << why;
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    EXPECT_EQ(slurp(installed), slurp(self));
    EXPECT_EQ(slurp(pc.bundle + "\\morvel.exe.old"), "the old program");
    EXPECT_FALSE(fs::exists(fs::u8path(pc.bundle + "\\morvel.exe.new")));
    morvel_setup_tidy(pc.bundle);  // the next start
    EXPECT_FALSE(fs::exists(fs::u8path(pc.bundle + "\\morvel.exe.old")));
    ASSERT_TRUE(morvel_update_swap_launcher(pc.bundle, why)) << why;  // already this program: nothing to do
    EXPECT_EQ(slurp(installed), slurp(self));
}

// Another user of the computer can change the shared update folder: a program of theirs at the update
// program's place (and where earlier versions ran their copy), and a model file of theirs, each with a
// record in the shared folder that says it was checked, are never taken for the listed ones. The
// program is hashed before every start; the checks remembered are this user's own.
TEST(WindowsHandover, APlantedProgramWithAForgedRecordIsRefused) {
    computer pc;
    const std::string model = std::string(5000, 'o');
    pc.stage("2.0", {{"morvel.exe", pc.stand_in}, {"orsek.gguf", model}});
    const std::string sha = sha_of(pc.stand_in), exe = pc.update + "\\morvel.exe",
                      old_copy = pc.update + "\\run\\" + sha + "\\morvel.exe";
    put(exe, pc.probe);
    put(old_copy, pc.probe);
    put(pc.update + "\\files\\orsek.gguf", std::string(5000, 'x'));
    std::string forged;
    for (const auto& [path, listed] : {std::pair{exe, sha}, std::pair{old_copy, sha},
                                       std::pair{pc.update + "\\files\\orsek.gguf", sha_of(model)}}) {
        os_file_stamp st;
        ASSERT_TRUE(os_stamp_of(path, st)) << path;
        forged += listed + " " + std::to_string(st.size) + " " + std::to_string(st.modified_ns) + " " +
                  std::to_string(st.changed_ns) + " " + std::to_string(st.volume) + " " + std::to_string(st.id) + " " +
                  path + "\n";
    }
    put(pc.update + "\\checked.txt", forged);
    // The copy earlier versions ran was made long ago (two hours).
    const HANDLE folder = CreateFileW(wide(pc.update + "\\run\\" + sha).c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart -= 2ull * 3600 * 10000000;
    const FILETIME then{t.LowPart, t.HighPart};
    ASSERT_TRUE(SetFileTime(folder, nullptr, nullptr, &then));
    CloseHandle(folder);

    const morvel_update_files refused = morvel_update_ready(pc.bundle);
    EXPECT_EQ(refused.version, "") << "the other user's model file was taken as checked";
    EXPECT_NE(refused.note.find("its staged orsek.gguf is not the listed file"), std::string::npos) << refused.note;
    put(pc.update + "\\files\\orsek.gguf", model);
    const morvel_update_files staged = morvel_update_ready(pc.bundle);
    ASSERT_EQ(staged.version, "2.0");
    // Remembered in this user's own record where the volume gives the file a mark no one can set back.
    EXPECT_EQ(slurp(pc.own + "\\checked.txt").find("orsek.gguf") != std::string::npos,
              volume_marks(pc.update + "\\files\\orsek.gguf"));

    int code = 7;
    ASSERT_TRUE(pc.run(staged, {"C:\\old\\morvel.exe"}, code));
    const std::vector<std::string> args = lines_of(slurp(pc.record));
    ASSERT_EQ(args.size(), 4u) << "not the listed program ran:\n" << slurp(pc.record);
    EXPECT_EQ(args[3], "--updated");
    EXPECT_TRUE(fs::equivalent(fs::u8path(args[0]), fs::u8path(exe))) << args[0];
    EXPECT_EQ(slurp(exe), pc.stand_in);
    // What was set aside, and the copy earlier versions ran, are tidied away.
    EXPECT_EQ(os_folder_names(pc.update + "\\run"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(fs::u8path(pc.update + "\\bad.txt")));
}

// The handed-over program listens for phones under the update program's rule: it is judged by the path it
// runs from, not by the installed program's rule.
TEST(WindowsHandover, PhonesAreJudgedByTheHandedOverProgramsOwnPath) {
    computer pc;
    ASSERT_FALSE(pc.probe.empty());
    put(pc.roaming + "\\morvel\\phones-allowed", "phones may reach Morvel\nport 8080\n");
    pc.stage("2.0", {{"morvel.exe", pc.probe}});
    const morvel_update_files staged = morvel_update_ready(pc.bundle);
    ASSERT_EQ(staged.version, "2.0");
    int code = 7;
    ASSERT_TRUE(pc.run(staged, {"C:\\old\\morvel.exe"}, code));
    const std::vector<std::string> said = lines_of(slurp(pc.record));
    ASSERT_EQ(said.size(), 3u) << slurp(pc.record);
    EXPECT_TRUE(fs::equivalent(fs::u8path(said[0]), fs::u8path(pc.update + "\\morvel.exe"))) << said[0];
    EXPECT_EQ(said[1], "reach");
    EXPECT_NE(said[2].find("advfirewall firewall show rule name=\"Morvel update\""), std::string::npos) << said[2];
}

// A held program cannot be written, renamed or removed by anyone until it runs, and what is read through
// the holding is its bytes; it starts while held, and is let go of once it runs.
TEST(WindowsHandover, AHeldProgramStaysAsItWasCheckedUntilItRuns) {
    computer pc;
    const std::string path = pc.home.path("프로그램.exe");
    put(path, pc.stand_in);
    os_held_program held;
    std::string why;
    ASSERT_EQ(held.hold(path, why), 0) << why;
    const std::wstring w = wide(path);
    const HANDLE writer = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(MoveFileExW(w.c_str(), wide(pc.home.path("other.exe")).c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(DeleteFileW(w.c_str()));
    std::string bytes(pc.stand_in.size() + 10, '\0');
    size_t got = 0;
    for (int64_t n; (n = held.read(bytes.data() + got, bytes.size() - got)) > 0;) got += size_t(n);
    EXPECT_EQ(bytes.substr(0, got), pc.stand_in);
    int code = -1;
    unsigned long error = 0;
    ASSERT_TRUE(held.run({"ignored", "held"}, code, error)) << error;
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(held.held());
    EXPECT_EQ(lines_of(slurp(pc.record)).at(1), "held");
    EXPECT_TRUE(DeleteFileW(w.c_str()));
    EXPECT_NE(held.hold(path, why), 0);
    EXPECT_NE(held.hold(pc.home.text(), why), 0) << "a folder is no program";
}

// Where the shared record cannot be written (a folder another user made before it was shared), this
// user's own record keeps the version found bad, so it is not handed over again at each start.
TEST(WindowsHandover, ABadVersionIsKeptWhereTheSharedRecordCannotBeWritten) {
    computer pc;
    pc.stage("2.0", {{"morvel.exe", pc.stand_in}});
    fs::create_directories(fs::u8path(pc.update + "\\bad.txt"));  // stands for a file this user may not change
    set_env("MORVEL_STAND_IN_EXIT", "3");
    int code = 0;
    EXPECT_FALSE(pc.run(morvel_update_ready(pc.bundle), {"C:\\old\\morvel.exe"}, code));
    EXPECT_EQ(slurp(pc.own + "\\bad.txt"), "2.0\n");
    EXPECT_EQ(bad_versions(update_dir()), std::set<std::string>{"2.0"});
    EXPECT_EQ(morvel_update_ready(pc.bundle).version, "");
}

// The paths the update folder's code makes and shows are Windows' own: one kind of separator throughout.
// A held update program (another program keeps it open) is not replaced, and the line that says so names
// it that way.
TEST(WindowsHandover, ShownPathsAreWindowsPaths) {
    computer pc;
    for (const std::string& p : {update_dir(), update_records_dir(), staged_path(update_dir(), "extra", "sirel/a/b"),
                                 install_path(pc.bundle, "sirel/voices/orlend.safetensors")})
        EXPECT_EQ(p.find('/'), std::string::npos) << p;
    pc.stage("2.0", {{"morvel.exe", pc.stand_in}});
    const std::string exe = pc.update + "\\morvel.exe";
    put(exe, "another program");
    const HANDLE other = CreateFileW(wide(exe).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    testing::internal::CaptureStdout();
    int code = 0;
    const bool ran = pc.run(morvel_update_ready(pc.bundle), {"C:\\old\\morvel.exe"}, code);
    std::fflush(stdout);
    const std::string said = testing::internal::GetCapturedStdout();
    CloseHandle(other);
    EXPECT_FALSE(ran);
    EXPECT_EQ(slurp(exe), "another program");
    EXPECT_NE(said.find("(The new Morvel could not be put in place: " + exe + " cannot be replaced"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find('/'), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(fs::u8path(pc.update + "\\bad.txt"))) << "no fault of the version";
}

// The staged files a start uses are held from their check for as long as it keeps them (the models load
// after the check, and Gemma reads its file while it runs): until they are loaded no one may write,
// rename or delete them, while the model loaders still read them by name; once loaded, their names may go
// to the next version (the watcher stages it beside the running program, whose readers read on in the
// files they opened), and still no one may write them. Once the start lets go (its last copy of the
// update gone), they are free again.
TEST(WindowsHandover, StagedFilesInUseAreHeldAgainstWritersUntilLetGo) {
    computer pc;
    const std::string model = std::string(5000, 'o'), path = pc.update + "\\files\\orsek.gguf";
    pc.stage("2.0", {{"orsek.gguf", model}});
    morvel_update_files ready = morvel_update_ready(pc.bundle);
    ASSERT_EQ(ready.version, "2.0");
    ASSERT_EQ(ready.files.at("orsek.gguf"), path);
    const std::string next = pc.home.path("다음.gguf"), spare = pc.home.path("예비.gguf");
    put(next, std::string(5000, 'n'));
    put(spare, std::string(5000, 's'));
    auto held = [&] {
        EXPECT_FALSE(writable(path));
        EXPECT_FALSE(MoveFileExW(wide(path).c_str(), wide(pc.home.path("moved")).c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_FALSE(DeleteFileW(wide(path).c_str()));
        std::string why;
        EXPECT_EQ(os_replace_file(spare, path, why, {2, [] {}}), EBUSY) << why;
    };
    held();
    {
        SCOPED_TRACE("a copy of the update, the first gone");
        const morvel_update_files copy = ready;
        ready = {};
        held();
        ready = copy;
    }
    os_read_file loader;
    ASSERT_EQ(loader.open(path), 0) << "the model loaders read it by its name";
    morvel_update_loaded(ready);
    EXPECT_FALSE(writable(path)) << "its contents stay held once loaded";
    std::string why;
    EXPECT_EQ(os_replace_file(next, path, why, {2, [] {}}), 0) << "the next version takes the name: " << why;
    EXPECT_EQ(slurp(path), std::string(5000, 'n'));
    std::string read(model.size(), '\0');
    EXPECT_EQ(loader.read_at(0, read.data(), read.size()), 0);
    EXPECT_EQ(read, model) << "a loader reads on in the file it opened";
    ready = {};
    EXPECT_TRUE(writable(path));
}

// Another user rewrites a staged model in place and sets its write and change times back, so that its
// stamp is the one this user's record remembers: it is hashed again and refused. Where the volume keeps a
// change journal, its number for the file has moved and no one can set it back; where it keeps none (Wine),
// nothing is remembered and every use hashes. (Wine takes no change time from a program, so this user's
// record is made to show the changed file's times, as setting them back does on Windows.)
TEST(WindowsHandover, AStagedModelRewrittenWithItsTimesSetBackIsRefused) {
    computer pc;
    const std::string model = std::string(5000, 'o'), path = pc.update + "\\files\\orsek.gguf";
    pc.stage("2.0", {{"orsek.gguf", model}});
    ASSERT_EQ(morvel_update_ready(pc.bundle).version, "2.0");
    os_file_stamp before, mark_before, mark_after;
    ASSERT_TRUE(os_stamp_of(path, before));
    std::string why;
    bool marked = false;
    {
        os_held_file held;
        ASSERT_EQ(held.hold(path, why), 0) << why;
        marked = held.mark(mark_before);
    }

    const HANDLE f = CreateFileW(wide(path).c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    FILE_BASIC_INFO times{};
    ASSERT_TRUE(GetFileInformationByHandleEx(f, FileBasicInfo, &times, sizeof times));
    const std::string other(5000, 'x');
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(f, other.data(), DWORD(other.size()), &wrote, nullptr));
    ASSERT_TRUE(SetFileInformationByHandle(f, FileBasicInfo, &times, sizeof times));
    CloseHandle(f);
    os_file_stamp after;
    ASSERT_TRUE(os_stamp_of(path, after));
    // Each remembered line: SHA-256, size, write time, change time, then what tells the file apart.
    std::string record;
    for (const std::string& line : lines_of(slurp(pc.own + "\\checked.txt"))) {
        std::istringstream in(line);
        std::string sha, size, written, changed, rest;
        in >> sha >> size >> written >> changed;
        std::getline(in, rest);
        record += sha + " " + size + " " + std::to_string(after.modified_ns) + " " + std::to_string(after.changed_ns) +
                  rest + "\n";
    }
    put(pc.own + "\\checked.txt", record);

    {
        os_held_file held;
        ASSERT_EQ(held.hold(path, why), 0) << why;
        EXPECT_EQ(held.mark(mark_after), marked);
        if (marked) {
            EXPECT_NE(mark_after.journal, mark_before.journal);
        }
    }
    const morvel_update_files ready = morvel_update_ready(pc.bundle);
    EXPECT_EQ(ready.version, "") << "the changed model was taken for the checked one";
    EXPECT_EQ(ready.files.count("orsek.gguf"), 0u);
    EXPECT_NE(ready.note.find("its staged orsek.gguf is not the listed file"), std::string::npos) << ready.note;
}

// A different program put at the staged program's place: the version is not taken, and the start is told
// why (the update watcher then fetches the listed program again).
TEST(WindowsHandover, AStagedProgramThatIsNotTheListedOneIsSaid) {
    computer pc;
    pc.stage("2.0", {{"morvel.exe", pc.stand_in}});
    put(pc.update + "\\files\\morvel.exe", pc.probe);
    const morvel_update_files ready = morvel_update_ready(pc.bundle);
    EXPECT_EQ(ready.version, "");
    EXPECT_TRUE(ready.files.empty());
    EXPECT_EQ(ready.note, "Morvel 2.0 waits to be used, but its staged morvel.exe is not the listed file; starting "
                          "with the files that came with this computer, and the update fetches it again");
}

// What a copy that a start cut short left beside the update program's place goes at the next hand-over,
// whether that one copies the program or finds it in place; a copy another start is writing right now
// stays.
TEST(WindowsHandover, WhatACopyCutShortLeftGoesAtTheNextHandOver) {
    computer pc;
    pc.stage("2.0", {{"morvel.exe", pc.stand_in}});
    const std::string exe = pc.update + "\\morvel.exe", crashed = exe + ".tmp-0123456789abcdef";
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "the program in place" : "the program copied");
        os_new_file making;
        std::string why;
        ASSERT_EQ(making.create(exe, why), 0) << why;
        put(crashed, "half a cop");
        EXPECT_EQ(fs::exists(fs::u8path(exe)), in_place);
        int code = 7;
        ASSERT_TRUE(pc.run(morvel_update_ready(pc.bundle), {"C:\\old\\morvel.exe"}, code));
        EXPECT_EQ(slurp(exe), pc.stand_in);
        EXPECT_FALSE(fs::exists(fs::u8path(crashed)));
        EXPECT_TRUE(fs::exists(fs::u8path(making.path())));
    }
}

}  // namespace
