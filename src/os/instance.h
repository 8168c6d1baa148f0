// One running copy per user: an exclusive lock on a file of the user's runtime folder, held until the
// process ends (the system drops it then, also when the process dies).
#pragma once
#include <string>

class os_instance_lock {
public:
    int fd = -1;

    os_instance_lock() = default;
    os_instance_lock(const os_instance_lock&) = delete;
    os_instance_lock& operator=(const os_instance_lock&) = delete;
    ~os_instance_lock();

    // Creates or opens the lock file name + ".lock" in the runtime folder ($XDG_RUNTIME_DIR, else the
    // temp folder). False when it can't; start-up then goes on without one.
    bool open(const std::string& name);
    // Tries to take the lock, for up to timeout_ms (0: one try): taken, busy (another process holds it
    // still), or failed (the system would not lock the file at all).
    enum result { taken, busy, failed };
    result wait(int timeout_ms);
    // A short note kept in the lock file for the next start to read (the holder writes its page's port
    // there); noted() reads it whether or not this process holds the lock.
    bool note(const std::string& text);
    std::string noted() const;
    // Another process holds the lock now (asked without taking it; only meaningful while this one does
    // not hold it itself).
    bool held_elsewhere() const;
};

// The folder the lock files live in.
std::string os_runtime_dir();
