// Placing files on Linux: the new file is made with O_EXCL and held under flock while it is written, so
// a tidy takes only one whose writer is gone (the system lets go of a dead process's locks, whichever
// process took them); it takes the target's name by rename(2) (over the old file) or renameat2 without
// replacing, and the folder is fsynced after.
#include "os/place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int fd_of(const os_handle& h) { return int(h.value); }

std::string folder_of(const std::string& path) {
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

int failed(int err, std::string& why) {
    why = std::strerror(err);
    return err;
}

void watch(const std::string& target, const char* step) {
    if (os_place_watch()) os_place_watch()(target, step);
}

// Puts `from` at `to` only where nothing is: renameat2 where the file system has it, else a second name
// made by link(2) (which never replaces either) and the first one removed.
int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

int os_new_file::open_new(const std::string& name, std::string& why) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return failed(errno, why);
    // Held until the file is placed or removed. Another writer's tidy may have taken it between its
    // making and the lock (it then holds the lock, or has removed the name): another name then.
    struct stat st {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
        ::close(fd);
        return failed(EEXIST, why);
    }
    h.value = fd;
    return 0;
}

int os_new_file::write(const void* data, size_t n, std::string& why) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t put = ::write(fd_of(h), p, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return failed(errno, why);
        }
        p += put;
        n -= size_t(put);
    }
    return 0;
}

int os_new_file::make_runnable(bool owner_only, std::string& why) {
    return ::fchmod(fd_of(h), owner_only ? 0700 : 0755) == 0 ? 0 : failed(errno, why);
}

int os_new_file::sync(std::string& why) {
    watch(target_, "written");
    if (::fsync(fd_of(h)) != 0) return failed(errno, why);
    watch(target_, "synced");
    return 0;
}

int os_new_file::place(bool replace, std::string& why, const os_patience&) {
    // A refusal here is the target's or the folder's permissions, which waiting does not change.
    const int err =
        replace ? (::rename(path_.c_str(), target_.c_str()) == 0 ? 0 : errno) : rename_no_replace(path_, target_);
    if (err) return failed(err, why);
    path_.clear();
    watch(target_, "placed");
    // The new name on the disk. Nothing to undo when that fails (the file is in place), but it is said.
    const std::string folder = folder_of(target_);
    const int fault = os_place_fault() ? os_place_fault()("folder sync", folder) : 0;
    errno = 0;
    if (fault || !os_sync_path(folder, true)) {
        on_disk_ = false;
        const int e = fault ? fault : errno ? errno : EIO;
        why = "its folder was not written to the disk: " + std::string(std::strerror(e));
    }
    watch(target_, "folder synced");
    discard();
    return 0;
}

void os_new_file::discard() {
    if (!h.open()) return;
    if (!path_.empty()) ::unlink(path_.c_str());
    ::close(fd_of(h));
    h = {};
    path_.clear();
}

void os_place_tidy_entry(const std::string& folder, const std::string& target_name, const std::string& entry,
                         os_leftover kind) {
    const std::string path = folder + "/" + entry, target = folder + "/" + target_name;
    if (kind == os_leftover::set_aside) {
        // Linux replaces a file in one step and never sets one aside; one found here came with the folder
        // from Windows. It goes only when the target is there: a put-back refused for another reason (a
        // file system without renameat2 or links) must not take the only copy.
        const int fault = os_place_fault() ? os_place_fault()("put back", path) : 0;
        if ((fault ? fault : rename_no_replace(path, target)) == 0) return;
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) ::unlink(path.c_str());
        return;
    }
    // Its writer holds its lock until it is placed or removed: a lock taken here means the writer is gone.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
}
