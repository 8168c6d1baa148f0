// flock on an O_CLOEXEC descriptor, so that programs this one starts never hold the lock.
#include "os/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

// Keeps one exclusive lock per name through a file in the user's runtime folder. open() only makes
// or opens the file; wait() takes the lock on that descriptor, and note() and noted() store and
// read a short text in it. The lock lives as long as the descriptor, so the destructor's close
// gives it up, and the file itself stays behind.
std::string os_runtime_dir() {
    for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* v = std::getenv(var);
        if (v && *v) return v;
    }
    return "/tmp";
}

os_instance_lock::~os_instance_lock() {
    if (h.open()) ::close(int(h.value));
}

bool os_instance_lock::open(const std::string& lock_name) {
    if (h.open()) return true;
    name = lock_name;
    std::string path = os_runtime_dir() + "/" + name + ".lock";
    // With O_NOFOLLOW a link planted under this name in a shared /tmp makes the open fail.
    h.value = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return h.open();
}

os_instance_lock::result os_instance_lock::wait(int timeout_ms) {
    if (!h.open()) return failed;
    const int fd = int(h.value);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return taken;
        if (errno != EWOULDBLOCK && errno != EINTR) return failed;
        // Checked after the attempt, so a timeout of 0 still tries once.
        if (std::chrono::steady_clock::now() >= deadline) return busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool os_instance_lock::note(const std::string& text) {
    if (!h.open()) return false;
    const int fd = int(h.value);
    // Emptied first, or a shorter text would keep the tail of a longer one.
    if (::ftruncate(fd, 0) != 0) return false;
    return ::pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size());
}

bool os_instance_lock::held_elsewhere() const {
    if (!h.open()) return false;
    // A second open file of the same lock: a shared lock on it fails only while someone holds it.
    const int probe = ::open(("/proc/self/fd/" + std::to_string(int(h.value))).c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return false;
    const bool busy = flock(probe, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(probe);
    return busy;
}

std::string os_instance_lock::noted() const {
    if (!h.open()) return {};
    char buf[256];
    const ssize_t n = ::pread(int(h.value), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}
