// What the setup does to the computer: the setup download into the install folder (smallest part first,
// each finished file recorded so an interrupted install resumes), the install itself (the program
// copied by a new file and a rename, the unfinished-install marker, the menu and desktop launchers,
// the uninstall record), phones' access and the command-line jobs, and the uninstall.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "app/install.h"
#include "app/options.h"
#include "app/program_swap.h"
#include "app/setup.h"
#include "app/shell.h"
#include "app/update_stage.h"
#include "os/ask.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/place.h"
#include "os/folders.h"
#include "os/https.h"
#include "os/install.h"
#include "os/process.h"

namespace fs = std::filesystem;

namespace {

// Whether a firewall keeps inbound connections out (the system's answer, or the test's).
bool firewall_active() { return morvel_firewall_check()(); }

}  // namespace

std::function<bool()>& morvel_firewall_check() {
    static std::function<bool()> check = [] { return os_firewall_active(); };
    return check;
}

// ---- the setup download ----

std::string install_part(const std::string& name) {
    if (name == "gemma.gguf") return "translate";
    if (name == "whisper.bin" || name == "silero_vad.safetensors") return "ears";
    if (name.rfind("sirel/", 0) == 0) return "voice";
    return "program";
}

std::vector<entry> install_files(const list& first, const list& second) {
    std::vector<entry> files;
    for (const entry& e : first.files)
        if (!ORSEK_PAIR.count(e.name)) files.push_back(e);
    files.insert(files.end(), second.files.begin(), second.files.end());
    std::map<std::string, int64_t> sums;
    for (const entry& e : files) sums[install_part(e.name)] += e.size;
    std::stable_sort(files.begin(), files.end(), [&](const entry& a, const entry& b) {
        const std::string pa = install_part(a.name), pb = install_part(b.name);
        if (sums[pa] != sums[pb]) return sums[pa] < sums[pb];
        if (pa == pb) return a.size < b.size;
        return pa < pb;
    });
    return files;
}

namespace {

bool installed_already(const std::string& folder, const entry& e, const std::set<std::string>& done) {
    const std::string path = install_path(folder, e.name);
    if (file_size(path) != e.size) return false;
    return done.count(e.name + " " + e.sha) || (e.name == morvel_program_file && file_sha(path) == e.sha);
}

}  // namespace

bool morvel_install_size(const std::string& folder, std::string& version, int64_t& total, int64_t& to_fetch,
                         std::string& error, morvel_install_trouble& trouble) {
    total = to_fetch = 0;
    list first, second;
    if (!get_lists(first, second, error, trouble)) return false;
    version = first.version;
    const std::set<std::string> done = install_done(folder);
    for (const entry& e : install_files(first, second)) {
        total += e.size;
        if (!installed_already(folder, e, done)) to_fetch += e.size;
    }
    return true;
}

bool morvel_install_download(const std::string& folder, const morvel_install_progress& progress,
                             const std::atomic<bool>& stop, std::string& error, morvel_install_trouble& trouble) {
    list first, second;
    if (!get_lists(first, second, error, trouble)) return false;
    const std::vector<entry> files = install_files(first, second);
    std::set<std::string> installed = install_done(folder);
    std::vector<morvel_install_part> parts;
    auto part_of = [&](const std::string& name) -> morvel_install_part& {
        const std::string id = install_part(name);
        for (morvel_install_part& p : parts)
            if (p.id == id) return p;
        parts.push_back({id, 0, 0});
        return parts.back();
    };
    int64_t done = 0, total = 0;
    for (const entry& e : files) {
        morvel_install_part& p = part_of(e.name);
        total += e.size;
        p.total += e.size;
        if (installed.count(e.name + " " + e.sha) && file_size(install_path(folder, e.name)) == e.size) {
            done += e.size;
            p.done += e.size;
        }
    }
    auto report = [&](int64_t d) {
        if (progress) progress(d, total, parts);
    };
    auto record = [&](const entry& e) {
        installed.insert(e.name + " " + e.sha);
        std::string text;
        for (const std::string& line : installed) text += line + "\n";
        write_all(os_join(folder, "install.txt"), text);
    };
    report(done);
    for (const entry& e : files) {
        const std::string path = install_path(folder, e.name);
        morvel_install_part& p = part_of(e.name);
        if (installed.count(e.name + " " + e.sha) && file_size(path) == e.size) continue;
        if (e.name == morvel_program_file && file_size(path) == e.size && file_sha(path) == e.sha) {
            record(e);
            done += e.size;
            p.done += e.size;
            report(done);
            continue;
        }
        // A file already there (an older program, a model of an earlier version) stays in place until
        // its replacement is complete and checked: the download grows beside it and is renamed over it.
        std::string unmade;  // a folder that can't be made fails the download itself
        os_make_dirs(os_path_text(os_path(path).parent_path()), unmade);
        std::printf("setup: %s, %.1f MB\n", e.name.c_str(), double(e.size) / 1e6);
        std::fflush(stdout);
        const double started = morvel_now();
        const int64_t noted = p.done;
        std::string reason;
        const bool ok = fetch_to(
            e, path, [] { return false; }, stop, reason,
            [&](int64_t n) {
                p.done = noted + n;
                report(done + n);
            });
        if (!ok) {
            // The progress goes back to what is really kept: the files in place and this file's
            // partial download, if it is kept for the next try.
            std::string tagged;
            const int64_t kept = read_all(partial_tag(path), tagged) && tagged == e.sha
                                     ? std::max<int64_t>(0, file_size(path + ".part"))
                                     : 0;
            p.done = noted + kept;
            report(done + kept);
            if (reason == "not enough free disk space")
                trouble = 2;
            else if (reason.rfind("connect", 0) == 0 || reason.rfind("no answer", 0) == 0 ||
                     reason.rfind("download cut off", 0) == 0 || reason.rfind("WinHttpOpen", 0) == 0)
                trouble = 1;
            else
                trouble = 3;
            error = e.name + ": " + reason;
            return false;
        }
        std::printf("setup: %s done in %.1f s\n", e.name.c_str(), morvel_now() - started);
        std::fflush(stdout);
        record(e);
        done += e.size;
        p.done = noted + e.size;
        report(done);
    }
    // The program runs only with its mode, set on every road that counts it in place: an install cut off
    // between the program's rename and its mode would otherwise keep, try after try, a program that
    // cannot start.
    for (const entry& e : files)
        if (e.name == morvel_program_file && !os_make_runnable(install_path(folder, e.name), false)) {
            trouble = 3;
            error = e.name + ": can't make it runnable";
            return false;
        }
    std::string bundle = "version " + first.version + "\nwithout orsek\n";
    for (const entry& e : files) bundle += "file " + e.name + " " + e.sha + " " + std::to_string(e.size) + "\n";
    if (!write_all(os_join(folder, "bundle.txt"), bundle)) {
        error = "can't write bundle.txt";
        trouble = 3;
        return false;
    }
    std::error_code ec;
    fs::remove(os_path(os_join(folder, "install.txt")), ec);
    trouble = 0;
    return true;
}

// ---- the install folder ----

std::string morvel_install_dir() { return os_install_dir(); }

std::string full_path(const std::string& path) {
    if (path.empty()) return "";
    std::error_code ec;
    std::string p = os_path_text(fs::weakly_canonical(fs::absolute(os_path(path), ec), ec).lexically_normal());
    if (p.empty()) p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool same_path(const std::string& a, const std::string& b) { return !a.empty() && full_path(a) == full_path(b); }

bool rename_patiently(const std::string& from, const std::string& to, std::error_code& ec,
                      const std::function<void()>& pause, int tries) {
    std::string why;
    const int err = os_replace_file(from, to, why, {tries, pause});
    ec = err ? std::error_code(err, std::generic_category()) : std::error_code();
    return err == 0;
}

namespace {

// Bytes of the files under a folder (what an install holds so far).
int64_t folder_bytes(const std::string& dir) {
    int64_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(os_path(dir), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (it->is_regular_file(e)) n += file_size(os_path_text(it->path()));
    }
    return n;
}

}  // namespace

bool install_self(int64_t size, std::string& why) {
    const std::string dir = morvel_install_dir(), self = os_program_path(), exe = dir + "/" + morvel_program_file;
    if (dir.empty()) {
        why = os_install_dir_missing();
        return false;
    }
    std::string unmade;  // the copy below says what failed
    os_make_dirs(dir, unmade);
    std::error_code ec;
    // The new program is copied beside the old one, written to the disk, and takes its name in one step;
    // the old one stays as the program's name + ".old" until the next start tidies it (one that runs is
    // moved aside first where the system cannot rename over a running program).
    if (!same_path(self, exe)) {
        const morvel_swap_result swapped = morvel_swap_program(self, exe);
        if (!swapped) {
            why = "can't copy the program (" + std::to_string(swapped.err) + "): " + swapped.why;
            return false;
        }
    }
    if (!fs::is_regular_file(os_path(dir + "/install.txt"), ec) && !fs::exists(os_path(dir + "/install.txt"), ec))
        write_all(dir + "/install.txt", "");
    os_make_shortcuts(exe, dir);
    os_mark_install(true);
    // Before the download is measured, the entry's size is what the folder holds (the old program aside
    // not counted).
    if (size <= 0) size = folder_bytes(dir) - std::max<int64_t>(0, file_size(exe + ".old"));
    os_write_uninstall_entry(exe, dir, size);
    return true;
}

void morvel_setup_tidy(const std::string& folder) {
    // An install made before installs marked themselves in the shared update folder marks itself now.
    if (same_path(folder, morvel_install_dir())) os_mark_install(true);
    // A swap's copy left by a program that died before placing it, and a program moved aside while it ran.
    os_place_tidy(os_join(folder, morvel_program_file));
    std::error_code ec;
    fs::remove(os_path(os_join(folder, std::string(morvel_program_file) + ".old")), ec);
    // Earlier versions' swap set the program aside under a name of its own (morvel-old.exe on Windows).
    const std::string name = morvel_program_file;
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    fs::remove(os_path(os_join(folder, name.substr(0, name.size() - ext.size()) + "-old" + ext)), ec);
}

bool morvel_setup_unfinished(const std::string& folder) {
    std::error_code ec;
    return fs::is_regular_file(os_path(os_join(folder, "install.txt")), ec);
}

// ---- phones and elevated jobs ----

morvel_elevator_fn& morvel_elevator() {
    static morvel_elevator_fn e = [](const std::vector<std::string>& argv, int& code, std::string& why) {
        return os_run_elevated(argv, code, why);
    };
    return e;
}

std::string morvel_phones_record() {
    const std::string c = os_settings_base_dir();
    return c.empty() ? "" : os_join(os_join(c, "morvel"), "phones-allowed");
}

bool morvel_phones_reach(const std::string& folder) {
    // Where the system's firewall asks its user about a program it does not know (Windows), a copy run
    // from anywhere but the install folder listens on the network and that question is the consent: our
    // elevated job serves only the installed program.
    const std::string dir = morvel_install_dir();
    if (os_firewall_asks_itself() && (dir.empty() || !same_path(folder, dir))) return true;
    // Elsewhere every copy of the program, installed or not, needs the user's consent before it listens
    // on the network (and, where a firewall keeps phones out, its rule). A rule lets in one program file:
    // a program handed over from the install folder runs as the update program, under that one's rule.
    const std::string update = os_update_program();
    const bool handed_over = !update.empty() && same_path(os_program_path(), update);
    std::error_code ec;
    return fs::is_regular_file(os_path(morvel_phones_record()), ec) &&
           os_firewall_lets_in(handed_over ? update : os_join(folder, morvel_program_file));
}

namespace {

// The ports a consent record names.
std::vector<int> consented_ports() {
    std::string text;
    read_all(morvel_phones_record(), text);
    std::vector<int> ports;
    for (size_t at = 0; (at = text.find("port ", at)) != std::string::npos; at += 5) {
        const int p = std::atoi(text.c_str() + at + 5);
        if (p > 0 && p < 65536 && std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
    return ports;
}

// Runs a job of the installed program with administrator rights, only after checking that the program
// is the installed one and that no one else can change it: whatever runs there runs as root.
bool run_elevated(const std::vector<std::string>& job, int& code, std::string& why) {
    const std::string exe = os_join(morvel_install_dir(), morvel_program_file);
    why = morvel_install_dir().empty() ? os_install_dir_missing() : os_install_program_unsafe(exe);
    if (!why.empty()) return false;
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), job.begin(), job.end());
    code = 1;
    if (!morvel_elevator()(argv, code, why)) {
        if (why.empty()) why = "no process";
        return false;
    }
    return true;
}

}  // namespace

bool morvel_allow_phones(int port, std::string& why) {
    const std::string exe = os_join(morvel_install_dir(), morvel_program_file);
    if (firewall_active()) {
        int code = 1;
        if (!run_elevated({"--allow-phones", exe, "--port", std::to_string(port)}, code, why)) return false;
        if (code == os_elevation_declined || code == 127) {  // the prompt was refused, or could not ask
            why = "declined";
            return false;
        }
        if (code != 0) {
            why = "the firewall did not take the rule (" + std::to_string(code) + ")";
            return false;
        }
    }
    std::string unmade;
    os_make_dirs(os_path_text(os_path(morvel_phones_record()).parent_path()), unmade);
    std::string text = "phones may reach Morvel\n";
    std::vector<int> ports = consented_ports();
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    for (int p : ports) text += "port " + std::to_string(p) + "\n";
    if (!write_all(morvel_phones_record(), text)) {
        why = "can't write " + os_native_path(morvel_phones_record());
        return false;
    }
    return true;
}

void morvel_forget_phones() {
    std::error_code ec;
    if (fs::is_regular_file(os_path(morvel_phones_record()), ec) && firewall_active()) {
        std::vector<std::string> job{"--forget-phones", os_join(morvel_install_dir(), morvel_program_file)};
        for (int p : consented_ports()) job.insert(job.end(), {"--port", std::to_string(p)});
        int code = 0;
        std::string why;
        run_elevated(job, code, why);
    }
    fs::remove(os_path(morvel_phones_record()), ec);
}

namespace {

// The ports after the program path: "--port N", any number of times (the default page port when none
// is given); false for a port out of range or a stray word.
bool job_ports(const std::vector<std::string>& args, std::vector<int>& ports) {
    for (size_t i = 3; i + 1 < args.size(); i += 2) {
        if (args[i] != "--port") return false;
        const int p = std::atoi(args[i + 1].c_str());
        if (p < 1 || p > 65535 || args[i + 1] != std::to_string(p)) return false;
        ports.push_back(p);
    }
    if (args.size() % 2 == 0) return false;  // a "--port" without its number, or a stray word
    if (ports.empty()) ports.push_back(morvel_default_options(1).port);
    return true;
}

// The elevated job's work on the firewall (it runs as root), for the install folder's own program.
int firewall_ports(bool allow, const std::string& program, const std::vector<int>& ports) {
    int result = 0;
    for (int p : ports) {
        if (!allow)
            os_firewall_forget(program, p);
        else if (os_firewall_allow(program, p) != 0)
            result = 1;
    }
    return result;
}

}  // namespace

std::string morvel_uninstall_running_text() {
    return "Morvel is running. Close it, then remove it again.\n\n모르벨이 실행 중입니다. 모르벨을 닫은 다음 다시 "
           "삭제하세요.";
}

int uninstall(bool quiet) {
    const std::string dir = morvel_install_dir();
    if (!os_install_dir_ok(dir)) return 2;
    // A Morvel that runs (from the install folder, or handed over to the update program) keeps its
    // program file: Windows removes no running program, so the folder would stay, without the entry that
    // removes it. Nothing is removed then, and the user is told why.
    const std::string update = os_update_folder();
    if (!os_programs_running_in({dir, update}).empty()) {
        // Also on standard error (the log, without a console): a message box cannot be shown everywhere.
        std::fprintf(stderr, "%s\n", morvel_uninstall_running_text().c_str());
        std::fflush(stderr);
        if (!quiet) morvel_asker().tell("Morvel", morvel_uninstall_running_text());
        return 3;
    }
    if (!quiet &&
        !morvel_asker().yes_no("Morvel", "Remove Morvel from this computer?\n\n모르벨을 이 컴퓨터에서 삭제할까요?",
                               false, nullptr))
        return 1;
    // This install no longer uses the shared update folder: another one marked there keeps the folder and
    // its rule.
    os_mark_install(false);
    if (!quiet) morvel_forget_phones();
    os_remove_shortcuts();
    // The folder itself (the entry goes once it is gone); the update folder unless another install uses
    // it, with the marks' folder and the folder above it when nothing else is left there; and the
    // program's own folder of the user's local data (its logs, this user's update records). Transcripts
    // (Documents) and terms (the settings folder) stay. Nothing here makes a folder that is not there.
    std::vector<std::string> folders, if_empty;
    if (!update.empty() && !os_update_folder_in_use()) {
        folders.push_back(update);
        if_empty.push_back(os_install_marks_folder());
        const size_t cut = update.find_last_of(std::string("/") + os_separator);
        if (cut != std::string::npos) if_empty.push_back(update.substr(0, cut));
    }
    if (!os_local_data_dir().empty()) folders.push_back(os_join(os_local_data_dir(), "Morvel"));
    os_remove_install(dir, folders, if_empty);
    return 0;
}

bool morvel_setup_job(const std::vector<std::string>& args, int& exit_code) {
    if (args.size() < 2) return false;
    if (args.size() == 2) {
        if (args[1] != "--uninstall") return false;
        exit_code = uninstall(false);
        return true;
    }
    std::vector<int> ports;
    if (args[1] == "--allow-phones") {
        exit_code = os_install_program_ok(args[2]) && job_ports(args, ports) ? firewall_ports(true, args[2], ports) : 2;
        return true;
    }
    if (args[1] == "--forget-phones") {
        exit_code = job_ports(args, ports) ? firewall_ports(false, args[2], ports) : 2;
        return true;
    }
    if (args[1] == "--uninstall") {
        exit_code = uninstall(args[2] == "--quiet");
        return true;
    }
    return false;
}
