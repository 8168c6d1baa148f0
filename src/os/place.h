// Files that must survive a crash or a power cut, written one way: the bytes go to a new file beside the
// target under a name of its own (made exclusively, and held while it is written so that no tidying
// takes it), hashed on the way where a hash is wanted, written to the disk, then given the target's name
// in one step, and the folder written to the disk. Whenever the process stops, the target is the old file
// or the new one, whole; a new file left by a writer that died is removed by the next writer of the same
// target (or by os_place_tidy).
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
    int place(bool replace, std::string& why, const os_patience& patience = {});
    // Removes the new file unless it was placed.
    void discard();
    const std::string& path() const { return path_; }

private:
    // Makes the file `name` (the system's part): exclusively, held so that no tidy takes it; EEXIST when
    // the name is taken.
    int open_new(const std::string& name, std::string& why);

    os_handle h;
    std::string path_, target_;
};

// Removes what writers of target left behind: new files no writer holds any more, and targets set aside
// by a replacement (put back first when the target itself is missing).
void os_place_tidy(const std::string& target);

// Where a placing stopped: at reading the source, at writing or syncing the new file, at its check
// against the SHA-256 wanted, or at putting it in place.
enum class os_place_stage { none, read, write, check, place };

struct os_place_options {
    std::string sha;       // when set: the bytes must have this SHA-256 (lowercase hex) to be placed
    bool hash = false;     // hash the bytes on the way even without a SHA-256 to meet (see os_placed::sha)
    bool replace = true;   // false: placed only where no file is
    int runnable = 0;      // 0: a plain file; 1: a program anyone may run; 2: a program for its owner only
    os_patience patience;  // how long a target another program holds is waited for
};

struct os_placed {
    int err = 0;                                  // 0, or errno's nearest value
    os_place_stage stage = os_place_stage::none;  // where it stopped
    std::string why;                              // in words, when it stopped
    std::string sha;                              // the bytes' SHA-256 when hashed
    explicit operator bool() const { return err == 0; }
};

// Writes bytes as target's new contents.
os_placed os_place_bytes(const std::string& target, std::string_view bytes, const os_place_options& options = {});
// Copies the regular file source as target's new contents.
os_placed os_place_copy(const std::string& source, const std::string& target, const os_place_options& options = {});

// The backends' shared parts: 16 random hexadecimal digits (the tail of a new file's or a set-aside
// target's name), and whether a name in the target's folder is one of the target's new files (".tmp-")
// or set-aside targets (".old-").
std::string os_place_unique();
enum class os_leftover { none, new_file, set_aside };
os_leftover os_place_leftover(const std::string& target_name, const std::string& name);

// For tests: called after each step of every placing with the target and the step: "written",
// "synced", "placed", "folder synced".
std::function<void(const std::string& target, const char* step)>& os_place_watch();
