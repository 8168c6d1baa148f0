// The update watcher: a background thread that every ten minutes fetches and checks both update lists,
// downloads what the running bundle lacks into the update folder, stages the version by saving the two
// lists (the second first), tidies what is no longer listed and reports each step. The folder is the
// user's own on Linux ($XDG_CACHE_HOME/morvel/update, mode 0700) and the computer's on Windows
// (ProgramData\Morvel\update, shared by its users); a lock file keeps two watchers from writing at once.
// What one user keeps for themselves (the checks remembered, the versions found bad) lives where no
// other user can change it.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/install.h"
#include "app/update.h"
#include "app/update_stage.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/place.h"
#include "os/folders.h"
#include "os/install.h"
#include "os/process.h"

namespace fs = std::filesystem;

morvel_update_state g_update;

morvel_watch_hooks& morvel_watch_seams() {
    static morvel_watch_hooks h{[] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }};
    return h;
}

namespace {

// The folder a path lies in ("" for a bare name).
std::string parent_of(const std::string& path) {
    const size_t cut = path.find_last_of(std::string("/") + os_separator);
    return cut == std::string::npos ? "" : path.substr(0, cut);
}

}  // namespace

std::string update_dir() {
    const std::string dir = os_update_folder();
    if (dir.empty()) return "";
    const std::string base = parent_of(dir), files = os_join(dir, "files"), extra = os_join(dir, "extra");
    if (os_update_folder_shared()) {
        // Whoever makes it lets every user of the computer change it (as the elevated job's grant does), so
        // each user's Morvel can fetch and stage updates there; what lies there is checked before each use.
        // A link put in place of one of its folders would turn the watcher's writes and tidying elsewhere.
        // It is made through no link (a junction another user put at ProgramData\Morvel would have this
        // user make folders where it leads), and nothing is made in it unless it is a real folder.
        std::string unmade;
        os_make_dirs(parent_of(base), unmade);  // the computer's data folder itself, should it be missing
        os_share_update_folder(dir);
        for (const std::string& d : {base, dir})
            if (os_entry_of(d).kind != os_entry::folder) return "";
        for (const std::string& d : {files, extra}) os_make_dirs(d, unmade);
        for (const std::string& d : {files, extra})
            if (os_entry_of(d).kind != os_entry::folder) return "";
        return dir;
    }
    os_make_private_folder(parent_of(base));
    // Only a folder of this user's that no one else can write is used.
    if (!os_private_folder(base) || !os_private_folder(dir)) return "";
    for (const std::string& d : {files, extra}) os_make_private_folder(d);
    return dir;
}

std::string update_records_dir() {
    if (!os_update_folder_shared()) return update_dir();
    const std::string local = os_local_data_dir();
    if (local.empty()) return "";
    const std::string base = os_join(local, "Morvel"), dir = os_join(base, "update");
    os_make_private_folder(base);
    return os_private_folder(base) && os_private_folder(dir) ? dir : "";
}

std::string morvel_update_lock_reason(const std::string& lock, bool exists, bool writable, bool readable) {
    // A lock held open lets no one else open its file on Windows (on Linux the file opens and only the
    // lock is refused); a file this user may read but not write is another user's (the update folder
    // under ProgramData is shared by the computer's users).
    if (!exists) return "can't make the update folder's lock " + lock;
    if (!writable && readable)
        return "the update folder's lock " + lock + " is another user's of this computer, whose Morvel fetches the updates";
    return "another Morvel on this computer is downloading the update";
}

std::string morvel_update_lock_refused(const std::string& lock) {
    auto opens = [&](const char* mode) {
        std::FILE* f = os_fopen(lock, mode);
        if (f) std::fclose(f);
        return f != nullptr;
    };
    std::error_code ec;
    const bool exists = fs::exists(os_path(lock), ec);
    const bool writable = exists && opens("r+b");
    return morvel_update_lock_reason(lock, exists, writable, exists && !writable && opens("rb"));
}

std::set<std::string> bad_versions(const std::string& dir) {
    std::set<std::string> bad;
    for (const std::string& folder : {dir, update_records_dir()}) {
        std::string text;
        if (folder.empty() || !read_all(os_join(folder, "bad.txt"), text)) continue;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) bad.insert(line);
        }
    }
    return bad;
}

std::string staged_path(const std::string& dir, const std::string& sub, const std::string& name) {
    return os_native_path(os_join(os_join(dir, sub), name));
}

bool staged_list(const std::string& dir, const char* file, int kind, list& out) {
    std::string text, error;
    return read_all(os_join(dir, file), text) && parse_list(text, out, error, kind);
}

int hold_staged(os_held_file& file, const std::string& path, std::string& why) {
    // Users may make the Morvel folder and what lies in it (a link in place of one), not the folder above.
    const std::string above = os_native_path(parent_of(parent_of(os_update_folder())));
    const bool within = !above.empty() && path.rfind(above + os_separator, 0) == 0;
    return file.hold(path, why, within ? above : "");
}

namespace {

// The SHA-256 of a held file's bytes, read through its holding; "" when they cannot be read.
std::string held_sha(const os_held_file& file) {
    uint64_t size = 0;
    if (!file.regular_size(size)) return "";
    sha256 h;
    h.reset();
    std::vector<char> buf(size_t(1) << 20);
    for (uint64_t at = 0; at < size;) {
        const uint64_t n = std::min<uint64_t>(buf.size(), size - at);
        if (file.read_at(at, buf.data(), n) != 0) return "";
        h.feed(buf.data(), size_t(n));
        at += n;
    }
    return h.hex();
}

}  // namespace

morvel_staged_checks::morvel_staged_checks(const std::string& records_dir)
    : file_(records_dir.empty() ? "" : os_join(records_dir, "checked.txt")) {
    std::string text;
    if (!file_.empty()) read_all(file_, text);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        known k;
        std::string path;
        words >> k.sha >> k.stamp.size >> k.stamp.modified_ns >> k.stamp.changed_ns >> k.stamp.volume >> k.stamp.id >>
            k.stamp.journal;
        if (!words || words.get() != ' ' || !std::getline(words, path) || path.empty()) continue;
        known_[path] = k;
    }
}

std::unique_ptr<os_held_file> morvel_staged_checks::take(const std::string& path, const entry& e) {
    auto file = std::make_unique<os_held_file>();
    std::string reason;
    if (const int err = hold_staged(*file, path, reason)) {
        why = err == ENOENT  ? "is missing"
              : err == EBUSY ? "is being written by another program"
                             : "cannot be read (" + reason + ")";
        return nullptr;
    }
    return check(*file, path, e) ? std::move(file) : nullptr;
}

bool morvel_staged_checks::check(const os_held_file& file, const std::string& path, const entry& e) {
    uint64_t size = 0;
    if (!file.regular_size(size) || int64_t(size) != e.size) {
        why = "is not the listed file";
        return false;
    }
    return holds(file, path, e.sha);
}

bool morvel_staged_checks::holds(const os_held_file& file, const std::string& path, const std::string& sha) {
    // The mark first: a change while the bytes are hashed (Linux lets writers in) then shows next time.
    os_file_stamp mark;
    const bool marked = file.mark(mark);
    const auto k = known_.find(path);
    if (marked && k != known_.end() && k->second.sha == sha && k->second.stamp == mark) return true;
    ++hashed;
    if (held_sha(file) != sha) {
        why = "is not the listed file";
        return false;
    }
    if (marked) {
        known_[path] = known{sha, mark};
        changed_ = true;
    }
    return true;
}

bool morvel_staged_checks::check(const std::string& path, const entry& e) { return take(path, e) != nullptr; }

bool morvel_staged_checks::holds(const std::string& path, const std::string& sha) {
    os_held_file file;
    std::string reason;
    if (hold_staged(file, path, reason) != 0) {
        why = "cannot be read (" + reason + ")";
        return false;
    }
    return holds(file, path, sha);
}

void morvel_staged_checks::note(const std::string& path, const std::string& sha) {
    os_held_file file;
    std::string reason;
    known k{sha, {}};
    if (hold_staged(file, path, reason) != 0 || !file.mark(k.stamp)) return;
    known_[path] = k;
    changed_ = true;
}

void morvel_staged_checks::save() {
    if (!changed_ || file_.empty()) return;
    std::string text;
    for (const auto& [path, k] : known_) {
        // Gone or replaced: forgotten (whether it changed in place only its mark says, at its next check).
        os_file_stamp now;
        if (!os_stamp_of(path, now) || now.size != k.stamp.size || now.volume != k.stamp.volume || now.id != k.stamp.id)
            continue;
        text += k.sha + " " + std::to_string(k.stamp.size) + " " + std::to_string(k.stamp.modified_ns) + " " +
                std::to_string(k.stamp.changed_ns) + " " + std::to_string(k.stamp.volume) + " " +
                std::to_string(k.stamp.id) + " " + std::to_string(k.stamp.journal) + " " + path + "\n";
    }
    if (write_all(file_, text)) changed_ = false;
}

bool is_voice_file(const std::string& name) { return name.rfind("sirel/", 0) == 0; }

bool bundle_holds(const bundle_info& bundle, const entry& e) {
    const auto have = bundle.files.find(e.name);
    return have != bundle.files.end() && have->second == e.sha;
}

bool staged_voice_needed(const list& second, const bundle_info& bundle) {
    for (const entry& e : second.files)
        if (is_voice_file(e.name) && !bundle_holds(bundle, e)) return true;
    return false;
}

bool staged_needed(const entry& e, const bundle_info& bundle, bool voice) {
    if (bundle.without_orsek && ORSEK_PAIR.count(e.name)) return false;
    return !bundle_holds(bundle, e) || (voice && is_voice_file(e.name));
}

namespace {

// Whether a staged list names the entry's file with other contents.
bool names_other(const list& staged, const entry& e) {
    for (const entry& s : staged.files)
        if (s.name == e.name && s.sha != e.sha) return true;
    return false;
}

// Copies source to target when source is e's file, checked by its SHA-256 on the way.
bool copy_checked(const std::string& source, const entry& e, const std::string& target) {
    if (file_size(source) != e.size) return false;
    os_place_options o;
    o.sha = e.sha;
    return bool(os_place_copy(source, target, o));
}

void tidy(const std::string& folder, const list& fresh, const list* previous) {
    std::set<std::string> keep;
    for (const entry& e : fresh.files) keep.insert(e.name.substr(0, e.name.find('/')));
    if (previous)
        for (const entry& e : previous->files) keep.insert(e.name.substr(0, e.name.find('/')));
    if (os_entry_of(folder).kind != os_entry::folder) return;  // a link put in its place leads elsewhere
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(os_path(folder), ec)) {
        const std::string name = os_path_text(item.path().filename());
        // A partial download and its tag go with the file they grow into.
        std::string base = name.ends_with(".part.sha") ? name.substr(0, name.size() - 4) : name;
        if (base.size() > 5 && base.ends_with(".part")) base.resize(base.size() - 5);
        if (keep.count(name) || keep.count(base)) continue;
        std::error_code rm;
        if (!item.is_directory(rm)) fs::remove(item.path(), rm);
    }
}

// A list that could not be fetched, said in words: that no update could be checked, why, and when the
// next try comes. The fetch's reason carries the system's error number for the logs of the download
// code; none of it is shown here.
std::string unchecked(const std::string& why, double next_s) {
    std::string words = why;
    if (why.rfind("no answer", 0) == 0)
        words = "the update server did not answer (no network, or it cannot be reached from here)";
    else if (why.rfind("connect", 0) == 0 || why.rfind("WinHttpOpen", 0) == 0)
        words = "this computer could not make a connection to the update server";
    else if (why.rfind("download cut off", 0) == 0)
        words = "the update server's answer was cut off";
    else if (why.rfind("HTTP ", 0) == 0)
        words = "the update server refused (HTTP status " + why.substr(5) + ")";
    const int minutes = int(next_s / 60 + 0.5);
    return "no update could be checked: " + words + "; Morvel tries again in " + std::to_string(minutes) +
           " minutes";
}

}  // namespace

void morvel_update_watch(const std::string& program_folder, const std::string& running, std::function<bool()> busy,
                         std::function<void(const std::string&)> log, const std::atomic<bool>& stop,
                         morvel_update_state& state) {
    os_thread_background();
    auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    auto set = [&](int stage, const std::string& version, const std::string& why) {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.new_version = version;
        state.why = why;
        state.stage.store(stage);
    };
    const std::string dir = update_dir();
    if (dir.empty()) {
        say("update: no update folder to use; updates are off");
        set(5, "", "no update folder");
        return;
    }
    // Steps of 200 ms until `seconds` have passed; false when stopped, true at once on a check request.
    auto wait = [&](double seconds) {
        for (double t = 0; t < seconds; t += 0.2) {
            if (stop.load()) return false;
            if (state.check_now.exchange(false)) return true;
            morvel_watch_seams().step();
        }
        return !stop.load();
    };
    if (!wait(20.2)) return;
    std::string last_logged;
    os_file_lock lock;  // the update folder's, held while it is written
    while (!stop.load()) {
        double next = 600;
        set(1, "", "");
        std::string error, a, b, version;
        list first, second;
        std::string why, m;
        bool stopped = false;
        if (!fetch_list(arm_computer() ? "/pc/arm/latest.txt" : "/pc/latest.txt", a, why)) {
            next = 1800;
            error = unchecked(why, next);
        } else if (!parse_list(a, first, m, 1)) {
            error = "update list refused: " + m;
            next = 1800;
        } else if (!fetch_list("/pc/latest2.txt", b, why)) {
            next = 1800;
            error = unchecked(why, next);
        } else if (!parse_list(b, second, m, 2)) {
            error = "second update list refused: " + m;
            next = 1800;
        } else if (first.version != second.version) {
            error = "the two update lists are for " + first.version + " and " + second.version +
                    ": nothing is taken until they match";
        } else if (!bad_versions(dir).count(first.version)) {
            version = first.version;
            list r1, r2;
            const bool p1 = staged_list(dir, "ready.txt", 1, r1), p2 = staged_list(dir, "ready2.txt", 2, r2);
            bool have1 = version == running || (p1 && r1.version == version);
            bool have2 = p2 && r2.version == version;
            const bundle_info bundle = read_bundle(program_folder);
            morvel_staged_checks checks(update_records_dir());
            // What a start would take must still be the listed files (a start refuses any other): one
            // changed or damaged since it was staged (by another user of the computer, or the disk) is
            // fetched again rather than a restart offered that brings nothing.
            auto still_staged = [&](const list& staged, const char* sub) {
                const bool voice = staged_voice_needed(staged, bundle);
                for (const entry& e : staged.files) {
                    if (!staged_needed(e, bundle, voice) || checks.check(staged_path(dir, sub, e.name), e)) continue;
                    say("update: Morvel " + version + "'s staged " + e.name + " " + checks.why +
                        "; it is fetched again");
                    return false;
                }
                return true;
            };
            if (have1 && version != running) have1 = still_staged(r1, "files");
            if (have2) have2 = still_staged(r2, "extra");
            const std::string lock_file = os_join(dir, ".lock");
            if ((!have1 || !have2) && !lock.take(lock_file)) {
                error = morvel_update_lock_refused(lock_file);
            } else if (!have1 || !have2) {
                say("update: downloading Morvel " + version);
                if (version != running) set(2, version, "");
                // One list's files into a sub-folder; false on the first failure. A staged list that
                // names a file with other contents is withdrawn before that file is touched: a staged
                // version's files never change under it.
                auto download = [&](const list& l, const std::string& sub, const char* staged_name, bool staged,
                                    const list& staged_list) {
                    const bool voice = staged_voice_needed(l, bundle);
                    for (const entry& e : l.files) {
                        if (!staged_needed(e, bundle, voice)) continue;
                        const bool in_bundle = bundle_holds(bundle, e);
                        const std::string target = staged_path(dir, sub, e.name);
                        if (staged && names_other(staged_list, e)) {
                            std::error_code gone;
                            fs::remove(os_path(os_join(dir, staged_name)), gone);
                            staged = false;
                        }
                        std::string unmade;  // a folder that can't be made fails the download itself
                        os_make_dirs(parent_of(target), unmade);
                        std::string reason;
                        // A file staged already (its check remembered) is not hashed again. A voice file the
                        // bundle has too is taken from the bundle when it is the listed one, so that the
                        // staged voice folder is whole.
                        const bool there = checks.check(target, e);
                        const bool local =
                            !there && in_bundle && copy_checked(install_path(program_folder, e.name), e, target);
                        if (!there && !local &&
                            !fetch_to(
                                e, target, busy ? busy : [] { return false; }, stop, reason)) {
                            if (stop.load()) {
                                stopped = true;
                                return false;
                            }
                            error = "update " + version + ": " + e.name + ": " + reason;
                            next = reason == "SHA-256 does not match" ? 7200 : 600;
                            return false;
                        }
                        // Checked again through its holding, for the next start to find remembered: the
                        // name may have been given another file since it was placed here.
                        if (!there) checks.check(target, e);
                        say("update: " + e.name +
                            (local ? " taken from this computer's files and checked" : " downloaded and checked"));
                    }
                    return true;
                };
                bool ok = (have1 || download(first, "files", "ready.txt", p1, r1)) &&
                          (have2 || download(second, "extra", "ready2.txt", p2, r2));
                checks.save();
                if (ok && !have2 && !write_all(os_join(dir, "ready2.txt"), b)) {
                    error = "can't write ready2.txt";
                    ok = false;
                }
                if (ok && !have1 && !write_all(os_join(dir, "ready.txt"), a)) {
                    error = "can't write ready.txt";
                    ok = false;
                }
                if (ok) {
                    say("update: Morvel " + version + " is downloaded; it is used the next time Morvel opens");
                    if (!have2) tidy(os_join(dir, "extra"), second, p2 && r2.version == running ? &r2 : nullptr);
                    if (!have1) tidy(os_join(dir, "files"), first, p1 && r1.version == running ? &r1 : nullptr);
                }
                lock.release();
            }
        }
        if (stopped) return;
        if (!error.empty()) {
            if (error != last_logged) say(error);
            last_logged = error;
            set(5, "", error);
        } else {
            last_logged.clear();
            if (!version.empty() && version != running)
                set(3, version, "");
            else
                set(4, "", "");
        }
        if (!wait(next)) return;
    }
}
