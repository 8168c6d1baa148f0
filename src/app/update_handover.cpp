// Taking a staged version at start: the staged files that are complete and differ from the program
// folder's (each checked against the signed list's SHA-256), handing the run over to a staged program
// through a private copy named by its SHA-256, marking a version that fails as bad, making a
// handed-over program the installed one, and starting the program again for the restart button.
// Programs start with argument vectors, never through a shell.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "app/install.h"
#include "app/program_swap.h"
#include "app/update.h"
#include "app/update_stage.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/place.h"
#include "os/folders.h"
#include "os/process.h"

namespace fs = std::filesystem;

namespace {

// The run copies' folder: one folder per program, named by its SHA-256.
std::string run_folder(const std::string& dir) { return dir + "/run"; }

// Copies source to target, never over a file already there, and hashes the bytes on the way; true when
// they are the ones the name sha says, written out to the disk and runnable by this user alone.
bool copy_hashed(const std::string& source, const std::string& target, const std::string& sha, std::string& why) {
    os_place_options o;
    o.sha = sha;
    o.replace = false;
    o.runnable = 2;
    const os_placed copied = os_place_copy(source, target, o);
    if (copied) return true;
    switch (copied.stage) {
        case os_place_stage::read:
            why = "the staged program cannot be read (" + copied.why + ")";
            break;
        case os_place_stage::check:
            why = "the staged program is not the listed one";
            break;
        default:
            why = "its copy cannot be written (" + copied.why + ")";
    }
    return false;
}

// The private copy of the staged program whose SHA-256 is sha, run from update folder/run/SHA/: a copy
// already there is used as it is (while it still holds those bytes); else the staged file is copied
// beside it under a name of its own, hashed on the way, and linked into place, never over another file.
// So no other Morvel can change the program between its check and its start: whatever sits under that
// name holds those bytes. One hash at most per start: of the new copy's bytes, or of one changed since
// it was made.
bool put_run_copy(const std::string& dir, const std::string& staged, const std::string& sha, std::string& copy,
                  std::string& why) {
    morvel_staged_checks checks(dir);
    const std::string folder = run_folder(dir) + "/" + sha;
    copy = folder + "/" + morvel_program_file;
    std::error_code ec;
    if (fs::is_regular_file(os_path(copy), ec)) {
        if (checks.holds(copy, sha)) {
            checks.save();
            return true;
        }
        fs::remove(os_path(copy), ec);  // not what its name says: made again below
    }
    fs::create_directories(os_path(folder), ec);
    std::random_device random;
    const std::string part = copy + ".part-" + std::to_string(random()) + std::to_string(random());
    const bool made = copy_hashed(staged, part, sha, why);
    bool placed = false;
    if (made) {
        fs::create_hard_link(os_path(part), os_path(copy), ec);
        placed = !ec;
        // A file system without links takes the copy by its name, unless another start put it in place.
        std::error_code there;
        if (!placed && !fs::exists(os_path(copy), there)) {
            fs::rename(os_path(part), os_path(copy), ec);
            placed = !ec;
        }
    }
    std::error_code gone;
    fs::remove(os_path(part), gone);
    if (!made) return false;
    if (placed) {
        checks.note(copy, sha);             // its bytes were hashed on the way in
    } else if (!checks.holds(copy, sha)) {  // another start's copy, changed since: nothing to run
        why = "its copy differs from the listed program";
        return false;
    }
    checks.save();
    // A new program is taken: the copies of earlier ones go once they are an hour old (another start may
    // be about to run one it just checked; a running one on Windows stays until a later start), and so do
    // the shared copy and its marker that earlier versions kept.
    const auto now = fs::file_time_type::clock::now();
    for (const std::string& name : os_folder_names(run_folder(dir))) {
        const fs::path other = os_path(run_folder(dir) + "/" + name);
        const auto made_at = fs::last_write_time(other, gone);
        if (name != sha && !gone && now - made_at > std::chrono::hours(1)) fs::remove_all(other, gone);
    }
    fs::remove(os_path(dir + "/" + morvel_program_file), gone);
    fs::remove(os_path(dir + "/" + morvel_program_file + ".sha"), gone);
    return true;
}

}  // namespace

morvel_update_files morvel_update_ready(const std::string& program_folder) {
    morvel_update_files out;
    const std::string dir = update_dir();
    if (dir.empty()) return out;
    const bundle_info bundle = read_bundle(program_folder);
    const std::set<std::string> bad = bad_versions(dir);
    // Every staged file is used only when it is the listed one, checked by its SHA-256 (remembered
    // between starts while the file stays untouched).
    morvel_staged_checks checks(dir);
    list first;
    if (staged_list(dir, "ready.txt", 1, first) && !bad.count(first.version) && first.version != bundle.version) {
        bool complete = true;
        for (const entry& e : first.files) {
            if (bundle.without_orsek && ORSEK_PAIR.count(e.name)) continue;
            if (bundle_holds(bundle, e)) continue;
            const std::string path = dir + "/files/" + e.name;
            // The program's bytes are hashed again when its run copy is made (morvel_update_run_new_program).
            if (!checks.check(path, e)) {
                complete = false;  // a staged version is used whole or not at all
                break;
            }
            out.files[e.name] = path;
            if (e.name == morvel_program_file) out.program_sha = e.sha;
        }
        if (complete) {
            out.version = first.version;
        } else {
            out.files.clear();
            out.program_sha.clear();
        }
    }
    const std::string v = out.version.empty() ? bundle.version : out.version;
    list second;
    if (!v.empty() && !bad.count(v) && staged_list(dir, "ready2.txt", 2, second) && second.version == v) {
        const bool voice = staged_voice_needed(second, bundle);
        bool voice_whole = voice, used = false;
        for (const entry& e : second.files) {
            const std::string path = dir + "/extra/" + e.name;
            const bool mine = !bundle_holds(bundle, e);
            if (!mine && !(voice && is_voice_file(e.name))) continue;
            const bool right = checks.check(path, e);
            if (!right && is_voice_file(e.name)) voice_whole = false;
            if (right && mine) {  // an incomplete file is simply not used
                out.files[e.name] = path;
                used = true;
            }
        }
        if (voice_whole) out.voice_folder = dir + "/extra/sirel";
        if (voice_whole || used) out.extra_version = v;
    }
    checks.save();
    return out;
}

void morvel_update_mark_bad(const std::string& version) {
    const std::string dir = update_dir();
    if (dir.empty() || version.empty()) return;
    std::string text;
    read_all(dir + "/bad.txt", text);
    if (!text.empty() && text.back() != '\n') text += '\n';
    write_all(dir + "/bad.txt", text + version + "\n");
}

bool morvel_update_run_new_program(const morvel_update_files& update, const std::string& program_folder,
                                   const std::vector<std::string>& args, int& exit_code) {
    const auto staged = update.files.find(morvel_program_file);
    const std::string dir = update_dir();
    if (staged == update.files.end() || dir.empty()) return false;
    // The listed bytes and nothing else: the staged file may have been replaced since it was checked
    // (another Morvel's watcher staging the next version).
    const std::string want = update.program_sha;
    std::string copy, why = "the staged program is not the listed one";
    if (want.empty() || !put_run_copy(dir, staged->second, want, copy, why)) {
        std::printf("(The new Morvel could not be put in place: %s; starting the one that came with this computer.)\n",
                    why.c_str());
        return false;
    }
    std::vector<std::string> argv{copy};
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i]);
    argv.insert(argv.end(), {"--bundle", program_folder, "--updated"});
    std::printf("Starting Morvel %s.\n", update.version.c_str());
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    if (!os_run_program(argv, code)) {
        std::printf("(Morvel %s could not be started; starting the one that came with this computer.)\n",
                    update.version.c_str());
        // A copy that another start tidied away between its check and this start is no fault of the version.
        std::error_code ec;
        if (fs::is_regular_file(os_path(copy), ec)) morvel_update_mark_bad(update.version);
        return false;
    }
    if (code == 0) {
        exit_code = 0;
        return true;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < 120) morvel_update_mark_bad(update.version);
    std::printf("\nMorvel %s stopped (code %d after %.0f s). Starting the one that came with this computer.\n\n",
                update.version.c_str(), code, seconds);
    return false;
}

bool morvel_update_swap_launcher(const std::string& folder, std::string& why) {
    const std::string self = os_program_path();
    if (self.empty()) {
        why = "can't tell where this program is";
        return false;
    }
    // The program set aside keeps the name an install gives it ("morvel.old"), which the next start tidies.
    const std::string installed = os_join(folder, morvel_program_file), old = installed + ".old";
    std::error_code ec;
    if (!fs::is_regular_file(os_path(installed), ec)) {
        why = "no installed program to replace";
        return false;
    }
    if (fs::equivalent(os_path(self), os_path(installed), ec)) {
        fs::remove(os_path(old), ec);
        return true;
    }
    const std::string mine = file_sha(self);
    if (mine.empty()) {
        why = "can't read this program";
        return false;
    }
    if (file_size(installed) == file_size(self) && file_sha(installed) == mine) {
        fs::remove(os_path(old), ec);
        return true;
    }
    const morvel_swap_result swapped = morvel_swap_program(self, installed, mine);
    if (swapped) return true;
    if (swapped.stage == morvel_swap_stage::copy)
        why = "can't copy this program into the install folder: " + swapped.why;
    else
        why = "can't put the new program in place, error " + std::to_string(swapped.err) + ": " + swapped.why;
    return false;
}

bool morvel_update_restart(const std::string& program_folder, const std::vector<std::string>& args) {
    const std::string exe = program_folder + "/" + morvel_program_file;
    std::error_code ec;
    if (!fs::is_regular_file(os_path(exe), ec)) return false;
    std::vector<std::string> argv{exe};
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--bundle") {
            ++i;
            continue;
        }
        if (args[i] == "--updated" || args[i] == "--no-browser") continue;
        argv.push_back(args[i]);
    }
    argv.push_back("--no-browser");
    return os_start_detached(argv, program_folder);
}
