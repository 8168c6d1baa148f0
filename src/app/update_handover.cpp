// Taking a staged version at start: the staged files that are complete and differ from the program
// folder's (the staged program checked against the signed list's SHA-256 before it is used), handing
// the run over to a staged program through a private copy hashed again right before it starts, marking
// a version that fails as bad, making a handed-over program the installed one, and starting the
// program again for the restart button. Programs start with argument vectors, never through a shell.

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/install.h"
#include "app/update.h"
#include "app/update_stage.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/folders.h"
#include "os/process.h"

namespace fs = std::filesystem;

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
            // The program is run: its bytes are hashed every time, whatever was remembered.
            if (!checks.check(path, e) || (e.name == morvel_program_file && file_sha(path) != e.sha)) {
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
    // The private copy that runs, and its marker: the SHA-256 of the program it holds.
    const std::string copy = dir + "/" + morvel_program_file, marker = copy + ".sha";
    // The listed bytes and nothing else: the staged file may have been replaced since it was checked
    // (another Morvel's watcher staging the next version).
    const std::string want = update.program_sha;
    if (want.empty() || file_sha(staged->second) != want) {
        std::printf("(The new Morvel could not be put in place: the staged program is not the listed one; starting "
                    "the one that came with this computer.)\n");
        return false;
    }
    std::string held;
    read_all(marker, held);
    std::error_code ec;
    if (held != want || file_sha(copy) != want) {
        fs::remove(os_path(copy), ec);
        fs::copy_file(os_path(staged->second), os_path(copy + ".tmp"), fs::copy_options::overwrite_existing, ec);
        std::string why;
        if (ec)
            why = ec.message();
        else if (std::string reason; os_replace_file(copy + ".tmp", copy, reason) != 0)
            why = reason;
        else if (!os_make_runnable(copy, true))
            why = "its copy cannot be made runnable";
        else if (!write_all(marker, want))
            why = "its marker cannot be written";
        if (!why.empty()) {
            std::printf(
                "(The new Morvel could not be put in place: %s; starting the one that came with this computer.)\n",
                why.c_str());
            return false;
        }
    }
    // Checked once more right before it runs.
    if (file_sha(copy) != want) {
        std::printf(
            "(The new Morvel could not be put in place: its copy differs from the listed program; starting the one "
            "that came with this computer.)\n");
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
        morvel_update_mark_bad(update.version);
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
    // The program's name with "-old" or "-new" before its extension (morvel-old.exe on Windows).
    const std::string name = morvel_program_file,
                      ext = name.rfind('.') == std::string::npos ? "" : name.substr(name.rfind('.'));
    const std::string stem = folder + "/" + name.substr(0, name.size() - ext.size());
    const std::string installed = folder + "/" + name, old = stem + "-old" + ext, fresh = stem + "-new" + ext;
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
    fs::remove(os_path(fresh), ec);
    fs::copy_file(os_path(self), os_path(fresh), fs::copy_options::overwrite_existing, ec);
    if (ec || file_sha(fresh) != mine || !os_make_runnable(fresh, false)) {
        why = "can't copy this program into the install folder: " +
              std::string(ec                        ? ec.message()
                          : file_sha(fresh) != mine ? "the copy differs from this program"
                                                    : "the copy cannot be made runnable");
        fs::remove(os_path(fresh), ec);
        return false;
    }
    fs::remove(os_path(old), ec);
    std::string reason;
    if (os_replace_file(installed, old, reason) != 0) {
        why = "can't move the installed program aside: " + reason;
        fs::remove(os_path(fresh), ec);
        return false;
    }
    if (os_replace_file(fresh, installed, reason) != 0) {
        why = "can't put the new program in place: " + reason;
        std::string back;
        os_replace_file(old, installed, back);
        fs::remove(os_path(fresh), ec);
        return false;
    }
    return true;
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
