// File positions past 2 GiB, truncating, syncing and free space, the size of an open regular file, reading a
// file at positions, what a path names without following links, files held from their check through
// their use, private folders, program files and lock files, and memory aligned to a power of two.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "os/handle.h"

// Moves the file's position to offset bytes from its start; false when the system refuses.
bool os_seek(std::FILE* f, uint64_t offset);
// Writes out what the stream holds, cuts the file to `size` bytes and moves the position there.
bool os_truncate(std::FILE* f, uint64_t size);
// Writes out what the stream holds and waits until the system has it on the disk.
bool os_flush_to_disk(std::FILE* f);
// Makes a file's (or a folder's) contents durable.
bool os_sync_path(const std::string& path, bool folder);
// Bytes free to this user on the folder's volume; false when the system cannot say.
bool os_free_bytes(const std::string& folder, int64_t& bytes);
// The size of an open file; false when it is not a regular file (a pipe, a device, a folder).
bool os_regular_file_size(std::FILE* f, uint64_t& size);
// size bytes at an address that is a multiple of align (a power of two; size a multiple of it), or
// null; given back with os_aligned_free.
void* os_aligned_alloc(size_t align, size_t size);
// Asks the system to back [p, p + size) with large pages where it can (a hint; nothing fails).
void os_advise_large_pages(void* p, size_t size);
void os_aligned_free(void* p);
// Has the C library's heap keep the memory it frees for the next allocation instead of handing large
// blocks straight back to the system: a working area freed and taken again for every sound frame
// otherwise costs a page fault per page each time. Called once, first thing, before threads start.
void os_keep_freed_memory();

// Files are read only when they are regular files: a folder, a named pipe, a device or a socket is
// refused at once (a pipe is never waited on for a writer, a device never read without end). Error
// results are the system's error numbers (errno values), EISDIR for a folder, or os_not_a_file.
inline constexpr int os_not_a_file = 0x10000;
// An error result in words: the system's, or what the path names instead of a file.
std::string os_file_error(int err);
// A regular file opened for reading ("rb"); null with err set otherwise.
std::FILE* os_open_file(const std::string& path, int& err);
// The whole of a regular file that holds at most `cap` bytes; false with why in words otherwise ("Is a
// directory", "it is larger than 1 MB", ...).
bool os_read_whole(const std::string& path, uint64_t cap, std::string& bytes, std::string& why);

// Files made, replaced, sized and removed by path. Failures give errno's nearest value and why in words:
// the system's reason, on Windows with its error number ("... (Windows error 32)"), since the nearest
// errno value loses what tells a sharing violation from a path too long.

// Makes the folder and every missing folder above it; true when it is a folder now.
bool os_make_dirs(const std::string& path, std::string& why);
// A new file opened for writing ("wb"); a file already there is never opened or emptied: null with
// err = EEXIST then. Null with err and why set on any other failure.
std::FILE* os_create_new(const std::string& path, int& err, std::string& why);
// How often a refused replacement is tried: `tries` in all, `pause` between them (a tenth of a second
// when empty).
struct os_patience {
    int tries = 50;
    std::function<void()> pause;
};
// Puts the file `from` in place of `to` in one step, replacing it. Windows refuses while another program
// has either open without sharing (a virus scanner, the shell reading a new program's icon): a sharing,
// lock or access refusal there is tried again as `patience` says. A refusal on Linux is final. 0, or
// errno's nearest value with why in words.
int os_replace_file(const std::string& from, const std::string& to, std::string& why, const os_patience& patience = {});
// Removes a file; true when it is gone (or was never there).
bool os_remove_file(const std::string& path);
// The size of a regular file (a link followed); false for anything else or nothing.
bool os_file_size(const std::string& path, uint64_t& size);

// A file opened for reading at positions; several threads may read one at once. Error results as above
// (Windows' are turned into the nearest errno value).
class os_read_file {
public:
    os_read_file() = default;
    ~os_read_file();
    os_read_file(const os_read_file&) = delete;
    os_read_file& operator=(const os_read_file&) = delete;

    // 0, or why the file could not be opened (as above: only a regular file opens).
    int open(const std::string& path);
    // Reads n bytes at `at`: 0, -1 when the file ends first, or the system's error number.
    int read_at(uint64_t at, void* out, uint64_t n) const;
    // The size of the file; false when it is not a regular file.
    bool regular_size(uint64_t& size) const;

private:
    os_handle h;
};

// What a path names: itself (a link is not followed), or what a link leads to when follow_links.
struct os_entry {
    enum kind_t { none, file, folder, other } kind = none;  // other: a link, a device, ...
    uint32_t owner = 0;                                     // the owner's user id
    bool others_write = false;                              // someone besides the owner may change it
};
os_entry os_entry_of(const std::string& path, bool follow_links = false);
// What tells a file's contents apart without reading them: its size, when its contents and its record
// last changed, and which file it is on which volume. A file replaced by another (renamed over it) or
// written to gets a stamp of its own.
struct os_file_stamp {
    int64_t size = -1;
    int64_t modified_ns = 0, changed_ns = 0;
    uint64_t volume = 0, id = 0;
    // The file's last number in its volume's change journal (NTFS), which moves at every change and which
    // no user can set back; 0 where none is known (the stamp by path never asks for it).
    int64_t journal = 0;
    bool operator==(const os_file_stamp&) const = default;
};
// The stamp of a regular file (a link is followed); false when there is none.
bool os_stamp_of(const std::string& path, os_file_stamp& stamp);

// A file held from its check through its use: opened for reading so that, on Windows, no one may write,
// rename or delete it while it is held (a writer that has it open already keeps it from being held), and
// reached through no link from the folder `below` down (when given), so that its name leads to this
// file for as long as it is held: what is read through the holding is what its users read by its name.
// A link as the file itself is refused. Linux refuses no other opener; there such a file lies in a
// folder only its user can change.
class os_held_file {
public:
    os_held_file() = default;
    ~os_held_file() { release(); }
    os_held_file(const os_held_file&) = delete;
    os_held_file& operator=(const os_held_file&) = delete;
    // 0, or why the file could not be held: errno's nearest value (ENOENT when there is nothing, EBUSY
    // when another program has it open for writing, os_not_a_file for a folder, a link or a device, EXDEV
    // when it is reached through a link below `below`) with why in words.
    int hold(const std::string& path, std::string& why, const std::string& below = "");
    bool held() const { return h.open(); }
    // Reads n bytes at `at`: 0, -1 when the file ends first, or the system's error number.
    int read_at(uint64_t at, void* out, uint64_t n) const;
    bool regular_size(uint64_t& size) const;
    // What tells the held file's contents apart and no user can set back: Linux, its stamp (only the
    // system sets a change time); Windows, its stamp with its number in the volume's change journal (its
    // times anyone who may write it can set back). False where the volume keeps no journal (FAT, a
    // network share, Wine): the file is then told apart only by hashing it.
    bool mark(os_file_stamp& stamp) const;
    // From now on its name may be taken (renamed, deleted or replaced: a reader that opened it goes on
    // reading it), while its contents still cannot be written. Once what was checked has been opened by
    // its readers, this lets a newer version take the name. False when it could not (it is still held
    // as before).
    bool let_name_go();
    void release();

private:
    os_handle h;
};
// The names in a folder (not "." or ".."), in the order the system gives; none when it can't be read.
std::vector<std::string> os_folder_names(const std::string& folder);
// The user id the process runs as.
uint32_t os_user_id();

// Makes the folder (one level) readable only by this user when it is missing; true when it exists now.
bool os_make_private_folder(const std::string& path);
// The folder made as above and kept private: a folder (not a link) of this user's, from which write
// access for others is taken away; false when it is anything else.
bool os_private_folder(const std::string& path);
// Marks the file as a program: runnable by everyone, or only by its owner (who alone may read it then).
bool os_make_runnable(const std::string& path, bool owner_only);

// An exclusive lock on a lock file (made when missing, readable only by this user), held while the
// object lives or until release.
class os_file_lock {
public:
    os_file_lock() = default;
    ~os_file_lock() { release(); }
    os_file_lock(const os_file_lock&) = delete;
    os_file_lock& operator=(const os_file_lock&) = delete;
    // False when another holder has it or the file can't be made.
    bool take(const std::string& path);
    void release();

private:
    os_handle h;
};
