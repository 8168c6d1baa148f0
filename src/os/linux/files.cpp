// Files on Linux: POSIX calls on the UTF-8 paths as they are.
#include "os/files.h"
#include "os/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Reads, writes, locks and inspects files and folders, through C streams or raw descriptors.
// Reading by path goes through open_regular, which turns away pipes, devices and folders; the read
// objects then share read_fd_at and fd_regular_size. Held files open with their own flags, since
// they also refuse a link, and are compared through stamps. Failures come back as false, null or
// an error number, where 0 is success and two extra values stand beside errno: -1 for an early end
// and os_not_a_file for the wrong kind.
bool os_seek(std::FILE* f, uint64_t offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }

// Flushing first keeps buffered bytes from landing after the cut. The seek is needed because
// ftruncate leaves the position alone: a later write from beyond the new end would leave a gap of
// zeros.
bool os_truncate(std::FILE* f, uint64_t size) {
    return std::fflush(f) == 0 && ::ftruncate(fileno(f), static_cast<off_t>(size)) == 0 && os_seek(f, size);
}

// The order matters: fflush hands the stream's buffer to the kernel, and fsync can only store what
// the kernel already has.
bool os_flush_to_disk(std::FILE* f) { return std::fflush(f) == 0 && ::fsync(fileno(f)) == 0; }

// Syncing a folder stores its entries, which is what makes a new or renamed file's name last
// through a power loss; syncing the file alone covers its contents.
bool os_sync_path(const std::string& path, bool folder) {
    const int fd = ::open(path.c_str(), folder ? (O_RDONLY | O_DIRECTORY | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC));
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool os_free_bytes(const std::string& folder, int64_t& bytes) {
    struct statvfs s {};
    if (::statvfs(folder.c_str(), &s) != 0) return false;
    // f_bavail counts the blocks open to ordinary users, without the share reserved for root, in
    // units of f_frsize: 1000 blocks of 4096 give 4096000 bytes.
    bytes = int64_t(s.f_bavail) * int64_t(s.f_frsize);
    return true;
}

// Bytes still in the stream's buffer are not counted, since fstat sees only what has reached the
// kernel.
bool os_regular_file_size(std::FILE* f, uint64_t& size) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

void* os_aligned_alloc(size_t align, size_t size) { return std::aligned_alloc(align, size); }

void os_advise_large_pages(void* p, size_t size) {
    // Only a hint: the kernel may decline it, for instance when p is not on a page boundary, and
    // the memory works the same without it.
    if (p && size) (void)::madvise(p, size, MADV_HUGEPAGE);
}

void os_aligned_free(void* p) { std::free(p); }

// Setting these also switches off glibc's own adjustment of the mapping threshold, so the limits
// stay where they are put.
void os_keep_freed_memory() {
    // Blocks below 32 MiB come from the heap (not each from a mapping of its own, unmapped when freed),
    // and up to 64 MiB of free memory at the heap's top stay with the process.
    (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

namespace {

// The size of an open regular file; false for anything else.
bool fd_regular_size(int fd, uint64_t& size) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Reads n bytes at `at`: 0, -1 when the file ends first, or errno.
int read_fd_at(int fd, uint64_t at, void* out, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        // pread leaves the descriptor's position alone, so reads at different offsets do not
        // disturb each other. It may return less than asked: with n = 100 and 60 received, the
        // next turn asks for 40 at at + 60.
        const ssize_t got = ::pread(fd, static_cast<char*>(out) + done, n - done, static_cast<off_t>(at + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return -1;
        done += static_cast<uint64_t>(got);
    }
    return 0;
}

// Opens without waiting (a named pipe would wait for a writer), then keeps only a regular file.
int open_regular(const std::string& path, int& fd) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : os_not_a_file;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    // The caller gets either 0 with an open descriptor to close, or an error with fd at -1 and
    // nothing to close.
    if (err) {
        ::close(fd);
        fd = -1;
    }
    return err;
}

}  // namespace

std::FILE* os_open_file(const std::string& path, int& err) {
    int fd = -1;
    err = open_regular(path, fd);
    if (err) return nullptr;
    // On success the stream owns the descriptor, and fclose closes both.
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        err = errno;
        ::close(fd);
    }
    return f;
}

os_read_file::~os_read_file() {
    if (h.open()) ::close(int(h.value));
}

int os_read_file::open(const std::string& path) {
    // The earlier file is closed before the new one is tried, so after a failure neither is open.
    if (h.open()) ::close(int(h.value));
    int fd = -1;
    const int err = open_regular(path, fd);
    h.value = fd;
    return err;
}

int os_read_file::read_at(uint64_t at, void* out, uint64_t n) const { return read_fd_at(int(h.value), at, out, n); }

bool os_read_file::regular_size(uint64_t& size) const { return fd_regular_size(int(h.value), size); }

os_entry os_entry_of(const std::string& path, bool follow_links) {
    os_entry e;
    struct stat st {};
    if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return e;
    e.kind = S_ISREG(st.st_mode) ? os_entry::file : S_ISDIR(st.st_mode) ? os_entry::folder : os_entry::other;
    e.owner = st.st_uid;
    // Write permission for the group counts as well as for others: 0664 sets this, 0644 does not.
    e.others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return e;
}

namespace {

os_file_stamp stamp_of(const struct stat& st) {
    os_file_stamp stamp;
    stamp.size = int64_t(st.st_size);
    // Seconds and nanoseconds are joined into one figure: 2 s and 5 ns give 2000000005.
    stamp.modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The change time also moves when a program sets the modification time back, so it shows edits
    // that modified_ns can miss.
    stamp.changed_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.volume = uint64_t(st.st_dev);
    stamp.id = uint64_t(st.st_ino);
    return stamp;
}

}  // namespace

bool os_stamp_of(const std::string& path, os_file_stamp& stamp) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    stamp = stamp_of(st);
    return true;
}

int os_held_file::hold(const std::string& path, std::string& why, const std::string&) {
    release();
    // The file itself as a link is refused; nothing keeps others from writing it (see the header).
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link.
    int err = fd < 0 ? (errno == ELOOP ? os_not_a_file : errno) : 0;
    struct stat st {};
    if (!err && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) err = os_not_a_file;
    if (!err && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
    if (err) {
        if (fd >= 0) ::close(fd);
        why = os_file_error(err);
        return err;
    }
    h.value = fd;
    return 0;
}

int os_held_file::read_at(uint64_t at, void* out, uint64_t n) const { return read_fd_at(int(h.value), at, out, n); }

bool os_held_file::regular_size(uint64_t& size) const { return fd_regular_size(int(h.value), size); }

// Asks the descriptor, so it describes the held file even after its path names another;
// os_stamp_of on that path then differs in volume or id.
bool os_held_file::mark(os_file_stamp& stamp) const {
    struct stat st {};
    if (!h.open() || ::fstat(int(h.value), &st) != 0) return false;
    stamp = stamp_of(st);
    return true;
}

bool os_held_file::let_name_go() { return h.open(); }  // Linux holds no name: nothing changes

void os_held_file::release() {
    if (h.open()) ::close(int(h.value));
    h = {};
}

// Names come without the folder and in no set order; a folder that cannot be opened gives the same
// empty list as an empty one.
std::vector<std::string> os_folder_names(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

uint32_t os_user_id() { return ::geteuid(); }

bool os_make_private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    struct stat st {};
    // An existing folder is accepted whoever owns it, and so is a link to one; os_private_folder
    // makes the stricter check.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool os_private_folder(const std::string& path) {
    os_make_private_folder(path);
    struct stat st {};
    // lstat looks at the entry itself, so a link is refused even when it leads to the user's own
    // folder.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Only write bits of group or others bring a change: 0775 & 022 is 020, so the mode becomes
    // 0700, while 0755 gives 0 and stays.
    if ((st.st_mode & 022) && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

std::filesystem::path os_path(const std::string& utf8) { return std::filesystem::path(utf8); }

std::string os_path_text(const std::filesystem::path& p) { return p.string(); }

// Opened close-on-exec ("e"): a program started while a file is being written must not keep it open, or
// a program written here (an update) could not be started while that one runs ("text file busy").
std::FILE* os_fopen(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

bool os_make_runnable(const std::string& path, bool owner_only) {
    return ::chmod(path.c_str(), owner_only ? 0700 : 0755) == 0;
}

bool os_file_lock::take(const std::string& path) {
    release();
    h.value = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB returns at once when someone else has the lock. The lock lasts as long as the open
    // file, so release needs only to close it; the file itself stays on disk.
    if (h.open() && ::flock(int(h.value), LOCK_EX | LOCK_NB) == 0) return true;
    release();
    return false;
}

void os_file_lock::release() {
    if (h.open()) ::close(int(h.value));
    h = {};
}

const char os_separator = '/';

bool os_make_dirs(const std::string& path, std::string& why) {
    struct stat st {};
    if (path.empty()) {
        why = std::strerror(ENOENT);
        return false;
    }
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        why = std::strerror(ENOTDIR);
        return false;
    }
    const size_t cut = path.find_last_of('/');
    // Parents are made first: "a/b/c" goes down to "a", then makes "a/b" and "a/b/c". For "/a" the
    // cut is 0, and the root needs no making.
    if (cut != std::string::npos && cut > 0 && !os_make_dirs(path.substr(0, cut), why)) return false;
    // Made by someone else meanwhile counts as made.
    if (::mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return true;
    why = std::strerror(errno);
    return false;
}

std::FILE* os_create_new(const std::string& path, int& err, std::string& why) {
    // O_EXCL makes the check and the creation one step: an existing name, even a dangling link,
    // fails with EEXIST and is left untouched.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = errno;
        why = std::strerror(err);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        err = errno;
        why = std::strerror(err);
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
    }
    err = 0;
    return f;
}

// A refusal here is the file's permissions or the folder's, which waiting does not change.
int os_replace_file(const std::string& from, const std::string& to, std::string& why, const os_patience&) {
    // rename swaps the target in one step, so others see the old file or the new one, never a
    // part. Both paths must be on the same file system.
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    const int err = errno;
    why = std::strerror(err);
    return err;
}

// A file that is already gone counts as removed.
bool os_remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }
