// Taking a staged version at start: the staged files that are complete and differ from the program
// folder's (each checked against the signed list's SHA-256), handing the run over to a staged program
// (held from its check to its start, so that what runs is the listed program), marking a version that
// fails as bad, making a handed-over program the installed one, and starting the program again for the
// restart button. Programs start with argument vectors, never through a shell.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/install.h"
#include "app/program_swap.h"
#include "app/update.h"
#include "app/update_stage.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/place.h"
#include "os/folders.h"
#include "os/install.h"
#include "os/process.h"

namespace fs = std::filesystem;

namespace {

// What a start leaves in the run folder under names of older versions (their copies on the way) goes
// once it has been left alone this long, and so does a copy of another program no start has used that
// long: another start may be about to run one it has just checked.
constexpr auto run_grace = std::chrono::hours(1);

// The run folder: on Linux one folder per program, named by its SHA-256, holding its private copy; on
// Windows the programs moved aside from the update program's place.
std::string run_folder(const std::string& dir) { return os_join(dir, "run"); }

// Copies the staged program to target, only where no file is, hashed on the way, written out to the disk
// and runnable by this user alone: 0 when those bytes are the ones the name sha says and took the name;
// EEXIST when another start's copy took it first; else errno's value, with why in words.
int place_program(const std::string& source, const std::string& target, const std::string& sha, std::string& why) {
    os_place_options o;
    o.sha = sha;
    o.replace = false;
    o.runnable = 2;
    const os_placed copied = os_place_copy(source, target, o);
    if (copied) return 0;
    switch (copied.stage) {
        case os_place_stage::read:
            why = "the staged program cannot be read (" + copied.why + ")";
            break;
        case os_place_stage::check:
            why = "the staged program is not the listed one";
            break;
        case os_place_stage::place:
            if (copied.err == EEXIST) return EEXIST;
            [[fallthrough]];
        default:
            why = "its copy cannot be written (" + copied.why + ")";
    }
    return copied.err ? copied.err : EIO;
}

// Whether what is at path (a file or a folder) was last changed longer ago than the grace.
bool left_alone(const std::string& path) {
    std::error_code ec;
    const auto at = fs::last_write_time(os_path(path), ec);
    return !ec && fs::file_time_type::clock::now() - at > run_grace;
}

// Tidies the run folder. In the folder kept (the copy a start runs now) what a placing left beside the
// program goes at once unless a writer still holds it (os_place_tidy), and what older versions left
// once it is an hour old; of everything else, programs moved aside go at once (one that still runs
// stays, as Windows removes no running program, until a later start), and the rest once it has been left
// alone for the grace.
void tidy_run(const std::string& dir, const std::string& keep) {
    const std::string run = run_folder(dir);
    if (os_entry_of(run).kind != os_entry::folder) return;  // a link put in its place leads elsewhere
    for (const std::string& name : os_folder_names(run)) {
        const std::string path = os_join(run, name);
        std::error_code gone;
        if (name == keep) {
            const std::string copy = os_join(path, morvel_program_file);
            os_place_tidy(copy);
            for (const std::string& left : os_folder_names(path))
                if (left != morvel_program_file && os_place_leftover(morvel_program_file, left) == os_leftover::none &&
                    left_alone(os_join(path, left)))
                    fs::remove_all(os_path(os_join(path, left)), gone);
        } else if (name.ends_with(".old") || left_alone(path)) {
            fs::remove_all(os_path(path), gone);
        }
    }
}

// The private copy of the staged program whose SHA-256 is sha, run from update folder/run/SHA/ (Linux:
// a folder only this user can change): a copy already there is used as it is (while it still holds
// those bytes); else the staged file is copied to its name, hashed on the way, never over another file.
// So no other Morvel can change the program between its check and its start: whatever sits under that
// name holds those bytes. One hash at most per start: of the new copy's bytes, or of one changed since it
// was made. Each use marks the copy's folder as used now, so that the tidy-up leaves it for the grace
// after its last use, not after its making.
bool put_run_copy(const std::string& dir, const std::string& staged, const std::string& sha, std::string& copy,
                  std::string& why) {
    morvel_staged_checks checks(update_records_dir());
    const std::string folder = os_join(run_folder(dir), sha);
    copy = os_join(folder, morvel_program_file);
    std::error_code ec;
    fs::create_directories(os_path(folder), ec);
    fs::last_write_time(os_path(folder), fs::file_time_type::clock::now(), ec);
    bool ready = false;
    if (fs::is_regular_file(os_path(copy), ec)) {
        ready = checks.holds(copy, sha);
        if (!ready) fs::remove(os_path(copy), ec);  // not what its name says: made again below
    }
    if (!ready) {
        const int placed = place_program(staged, copy, sha, why);
        if (placed == 0) {
            checks.note(copy, sha);  // its bytes were hashed on the way in
        } else if (placed != EEXIST) {
            return false;
        } else if (!checks.holds(copy, sha)) {  // another start's copy, changed since: nothing to run
            why = "its copy differs from the listed program";
            return false;
        }
    }
    checks.save();
    tidy_run(dir, sha);
    // The shared copy and its marker that earlier versions kept.
    fs::remove(os_path(os_join(dir, morvel_program_file)), ec);
    fs::remove(os_path(os_join(dir, std::string(morvel_program_file) + ".sha")), ec);
    return true;
}

// The SHA-256 of a held program's bytes, read through its holding; "" when they cannot be read.
std::string held_sha(os_held_program& program) {
    sha256 h;
    h.reset();
    std::vector<char> buf(size_t(1) << 20);
    for (int64_t n; (n = program.read(buf.data(), buf.size())) != 0;) {
        if (n < 0) return "";
        h.feed(buf.data(), size_t(n));
    }
    return h.hex();
}

// The update program at the fixed path the firewall's rule for it names (Windows Firewall lets phones
// reach a program by its path), held from its check to its start. The update folder is shared by the
// computer's users and whatever lies there may be another user's, so the program runs only when the
// bytes read through the holding are the listed ones, every time (it is small). When it is missing or
// another program, the one there is moved aside (Windows renames a running program but puts no file
// over it), tidied later, and a copy of the staged one, hashed on the way, takes its place.
bool hold_update_program(const std::string& dir, const std::string& exe, const std::string& staged,
                         const std::string& sha, os_held_program& held, std::string& why) {
    const std::string run = run_folder(dir);
    for (int tries = 0; tries < 3; ++tries) {
        std::string reason;
        const int err = held.hold(exe, reason);
        if (err == 0 && held_sha(held) == sha) return true;
        held.release();
        if (err != ENOENT) {
            std::string unmade;
            os_make_dirs(run, unmade);
            const std::string aside = os_join(run, std::string(morvel_program_file) + "-" + os_place_unique() + ".old");
            const int rc = os_replace_file(exe, aside, reason);
            if (rc != 0 && rc != ENOENT) {
                why = os_native_path(exe) + " cannot be replaced: " + reason;
                return false;
            }
        }
        // Another start's copy may take the name first: the next try checks it.
        const int placed = place_program(staged, exe, sha, why);
        if (placed != 0 && placed != EEXIST) return false;
    }
    why = "another program took the place of " + os_native_path(exe) + " each time";
    return false;
}

}  // namespace

morvel_update_files morvel_update_ready(const std::string& program_folder) {
    morvel_update_files out;
    const std::string dir = update_dir();
    if (dir.empty()) return out;
    const bundle_info bundle = read_bundle(program_folder);
    const std::set<std::string> bad = bad_versions(dir);
    // Every staged file is used only when it is the listed one, checked by its SHA-256 through its
    // holding (remembered between starts, in this user's own record, while its mark stays the same), and
    // held from then on, so that what loads is what was checked.
    morvel_staged_checks checks(update_records_dir());
    auto held = std::make_shared<morvel_held_files>();
    list first;
    if (staged_list(dir, "ready.txt", 1, first) && !bad.count(first.version) && first.version != bundle.version) {
        std::vector<std::unique_ptr<os_held_file>> taken;
        bool complete = true;
        for (const entry& e : first.files) {
            if (!staged_needed(e, bundle, false)) continue;
            const std::string path = staged_path(dir, "files", e.name);
            // The program's bytes are checked again at its start (morvel_update_run_new_program).
            std::unique_ptr<os_held_file> file = checks.take(path, e);
            if (!file) {
                complete = false;  // a staged version is used whole or not at all
                out.note = "Morvel " + first.version + " waits to be used, but its staged " + e.name + " " +
                           checks.why + "; starting with the files that came with this computer, and the update " +
                           "fetches it again";
                break;
            }
            taken.push_back(std::move(file));
            out.files[e.name] = path;
            if (e.name == morvel_program_file) out.program_sha = e.sha;
        }
        if (complete) {
            out.version = first.version;
            for (auto& file : taken) held->files.push_back(std::move(file));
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
            if (!staged_needed(e, bundle, voice)) continue;
            const std::string path = staged_path(dir, "extra", e.name);
            const bool mine = !bundle_holds(bundle, e);
            std::unique_ptr<os_held_file> file = checks.take(path, e);
            if (!file) {
                if (is_voice_file(e.name)) voice_whole = false;
                if (out.note.empty())  // an incomplete file is simply not used
                    out.note = "Morvel " + v + "'s staged " + e.name + " " + checks.why +
                               "; the one that came with this computer is used, and the update fetches it again";
                continue;
            }
            if (mine) {
                out.files[e.name] = path;
                used = true;
            }
            held->files.push_back(std::move(file));
        }
        if (voice_whole) out.voice_folder = staged_path(dir, "extra", "sirel");
        if (voice_whole || used) out.extra_version = v;
    }
    checks.save();
    if (!held->files.empty()) out.held = held;
    return out;
}

void morvel_update_loaded(const morvel_update_files& update) {
    if (update.held)
        for (auto& file : update.held->files) file->let_name_go();
}

bool morvel_update_is_this_program(const morvel_update_files& update) {
    if (update.program_sha.empty() || !update.files.count(morvel_program_file)) return false;
    const std::string self = os_program_path();
    return !self.empty() && file_sha(self) == update.program_sha;
}

void morvel_update_mark_bad(const std::string& version) {
    if (version.empty()) return;
    // This user's own record first: it holds the mark where the shared one cannot be written (a folder
    // another user made before it was shared), so a failing version is not handed over again at each
    // start. The shared one spares the computer's other users the same failure.
    const std::string own = update_records_dir(), shared = update_dir();
    for (const std::string& dir : {own, shared == own ? std::string() : shared}) {
        if (dir.empty()) continue;
        const std::string path = os_join(dir, "bad.txt");
        std::string text;
        read_all(path, text);
        if (!text.empty() && text.back() != '\n') text += '\n';
        write_all(path, text + version + "\n");
    }
}

bool morvel_update_run_new_program(const morvel_update_files& update, const std::string& program_folder,
                                   const std::vector<std::string>& args, int& exit_code) {
    const auto staged = update.files.find(morvel_program_file);
    const std::string dir = update_dir();
    if (staged == update.files.end() || dir.empty()) return false;
    auto refused = [](const std::string& why) {
        std::printf("(The new Morvel could not be put in place: %s; starting the one that came with this computer.)\n",
                    why.c_str());
        return false;
    };
    // The listed bytes and nothing else: the staged file may have been replaced since it was checked
    // (another Morvel's watcher staging the next version, or another user of the computer).
    const std::string want = update.program_sha;
    if (want.empty()) return refused("the staged program is not the listed one");
    const std::string fixed = os_update_program();
    os_held_program held;
    std::string copy, why;
    if (!fixed.empty()) {
        // Run from the path the firewall's rule for the update program names, so that phones reach it.
        if (!hold_update_program(dir, fixed, staged->second, want, held, why)) return refused(why);
        copy = fixed;
        os_place_tidy(fixed);  // what a copy cut short left beside it
        tidy_run(dir, "");
        std::error_code ec;
        fs::remove(os_path(os_join(dir, std::string(morvel_program_file) + ".sha")), ec);  // earlier versions' marker
    } else {
        // A copy that another start's tidy-up took between its check and its holding is made once more.
        for (int tries = 0; tries < 2 && !held.held(); ++tries) {
            if (!put_run_copy(dir, staged->second, want, copy, why)) return refused(why);
            held.hold(copy, why);
        }
        if (!held.held()) return refused(why);
    }
    std::vector<std::string> argv{os_native_path(copy)};
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i]);
    argv.insert(argv.end(), {"--bundle", program_folder, "--updated"});
    std::printf("Starting Morvel %s.\n", update.version.c_str());
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    unsigned long error = 0;
    // The newer program checks and holds what it uses itself; this one keeps the staged files' contents
    // held while it waits, not their names, which the newer program's watcher may stage the next version in.
    morvel_update_loaded(update);
    if (!held.run(argv, code, error)) {
        std::printf("(Morvel %s did not start, error %lu; starting the one that came with this computer.)\n",
                    update.version.c_str(), error);
        // A copy that another start tidied away between its holding and its start is no fault of the version.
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
    if (swapped) {
        why = swapped.on_disk ? "" : swapped.why;
        return true;
    }
    if (swapped.stage == morvel_swap_stage::copy)
        why = "can't copy this program into the install folder: " + swapped.why;
    else
        why = "can't put the new program in place, error " + std::to_string(swapped.err) + ": " + swapped.why;
    return false;
}

bool morvel_update_restart(const std::string& program_folder, const std::vector<std::string>& args) {
    const std::string exe = os_join(program_folder, morvel_program_file);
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
