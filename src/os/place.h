// Files that must survive a crash or a power cut, written one way: the bytes go to a new file beside the
// target under a name of its own (made exclusively, and held while it is written so that no tidying
// takes it), hashed on the way where a hash is wanted, written to the disk, then given the target's name
// in one step, and the folder written to the disk. Whenever the process stops, the target is the old file
// or the new one, whole; a new file left by a writer that died is removed by the next writer of the same
// target (or by os_place_tidy, and by os_place_tidy_folder in the program's own folders at its start).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "os/files.h"
#include "os/handle.h"

// A target's new file. Its name is the target's + ".tmp-" + 16 hexadecimal digits; a target set aside by
// a replacement that had to move it first (below) is the target's + ".old-" + 16 digits.
class os_new_file {
public:
    os_new_file() = default;
    ~os_new_file() { discard(); }
    os_new_file(const os_new_file&) = delete;
    os_new_file& operator=(const os_new_file&) = delete;

    // Makes the new file beside target (the target's earlier leftovers tidied first). 0, or errno's
    // nearest value with why in words.
    int create(const std::string& target, std::string& why);
    // Appends n bytes; 0 or errno's value with why.
    int write(const void* data, size_t n, std::string& why);
    // Marks it a program: runnable by everyone, or only by its owner (who alone may read it then).
    int make_runnable(bool owner_only, std::string& why);
    // Its bytes and size on the disk; 0 or errno's value with why.
    int sync(std::string& why);
    // Gives it the target's name, replacing a file there (replace) or only where none is (EEXIST
    // otherwise), and writes the folder to the disk. A target another program holds is waited for as
    // patience says and then refused with EBUSY; a refusal that waiting does not change (a read-only
    // target, another user's file, a folder in the way) comes at once. 0 or errno's value with why.
    // Placed but with the folder not confirmed on the disk it is still 0: on_disk() then says so and why
    // holds the system's reason.
    int place(bool replace, std::string& why, const os_patience& patience = {});
    // Removes the new file unless it was placed.
    void discard();
    const std::string& path() const { return path_; }
    // After a place that gave 0: whether the system confirmed the new name on the disk (a power cut may
    // otherwise still bring the old file back).
    bool on_disk() const { return on_disk_; }
    // The target is the program that runs (the installed one being replaced by a newer one): where it has
    // to be set aside before the new file takes its name (Windows), a repair that needs no program is left
    // for the moment between the two renames (a per-user entry run at the next logon that puts the old one
    // back when the name is missing), and taken away after them.
    void repair_at_logon(bool on) { repair_at_logon_ = on; }

private:
    // Makes the file `name` (the system's part): exclusively, held so that no tidy takes it; EEXIST when
    // the name is taken.
    int open_new(const std::string& name, std::string& why);

    os_handle h;
    std::string path_, target_;
    bool on_disk_ = true, repair_at_logon_ = false;
};

// Removes what writers of target left behind: new files no writer holds any more (a writer that runs,
// in this process or another, holds its own), and targets set aside by a replacement (put back first
// when the target itself is missing; kept when that fails and the target is still missing).
void os_place_tidy(const std::string& target);
// The same for every target in a folder of the program's own, and in its folders `depth` levels down (links
// not followed): what writers killed before they placed their files left there.
void os_place_tidy_folder(const std::string& folder, int depth = 0);

// Where a placing stopped: at reading the source, at writing or syncing the new file, at its check
// against the SHA-256 wanted, or at putting it in place.
enum class os_place_stage { none, read, write, check, place };

struct os_place_options {
    std::string sha;       // when set: the bytes must have this SHA-256 (lowercase hex) to be placed
    bool hash = false;     // hash the bytes on the way even without a SHA-256 to meet (see os_placed::sha)
    bool replace = true;   // false: placed only where no file is
    int runnable = 0;      // 0: a plain file; 1: a program anyone may run; 2: a program for its owner only
    bool repair_at_logon = false;  // the target is the running program (os_new_file::repair_at_logon)
    os_patience patience;  // how long a target another program holds is waited for
};

struct os_placed {
    int err = 0;                                  // 0, or errno's nearest value
    os_place_stage stage = os_place_stage::none;  // where it stopped
    std::string why;                              // in words, when it stopped
    std::string sha;                              // the bytes' SHA-256 when hashed
    // Placed, but the system did not confirm its new name on the disk (why says what it answered): after
    // a power cut the target may still be the old file.
    bool on_disk = true;
    explicit operator bool() const { return err == 0; }
};

// Writes bytes as target's new contents.
os_placed os_place_bytes(const std::string& target, std::string_view bytes, const os_place_options& options = {});
// Copies the regular file source as target's new contents.
os_placed os_place_copy(const std::string& source, const std::string& target, const os_place_options& options = {});

// The backends' shared parts: 16 random hexadecimal digits (the tail of a new file's or a set-aside
// target's name), and whether a name in the target's folder is one of the target's new files (".tmp-")
// or set-aside targets (".old-"); the same for any name, with the target's name it was made from.
std::string os_place_unique();
enum class os_leftover { none, new_file, set_aside };
os_leftover os_place_leftover(const std::string& target_name, const std::string& name);
os_leftover os_place_leftover_of(const std::string& name, std::string& target_name);
// The backends' part of a tidy: one leftover `entry` of the target `target_name`, both in folder.
void os_place_tidy_entry(const std::string& folder, const std::string& target_name, const std::string& entry,
                         os_leftover kind);

// For tests: called after each step of every placing with the target and the step: "written",
// "synced", "placed", "folder synced"; on Windows also "set aside" when a replacement has moved the
// target aside and the new file is yet to take its name.
std::function<void(const std::string& target, const char* step)>& os_place_watch();
// For tests: asked before some of the system's steps, with the path the step works on: "put back" (a
// set-aside target about to get its name back), "folder sync" (the folder about to be written to the
// disk; Windows: the placed file's flush), "set aside" (Windows: the name a target is about to be moved
// to), "rename" (Windows: the target a new file is about to take the name of). An answer other than 0
// fails the step with that error (errno's value on Linux, Windows' error code there) as if the system
// had refused it.
std::function<int(const char* step, const std::string& path)>& os_place_fault();
