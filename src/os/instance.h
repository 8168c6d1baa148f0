// One running copy per user: a named lock that the system drops when the process ends (also when it
// dies): an exclusive lock on a file of the user's runtime folder on Linux, a named mutex in the
// session's namespace on Windows. Beside it, a short note the holder leaves for the next start.
#pragma once
#include <string>

#include "os/handle.h"

class os_instance_lock {
public:
    os_instance_lock() = default;
    os_instance_lock(const os_instance_lock&) = delete;
    os_instance_lock& operator=(const os_instance_lock&) = delete;
    ~os_instance_lock();

    // Makes or opens the lock of that name: the file name + ".lock" in the runtime folder
    // ($XDG_RUNTIME_DIR, else the temp folder), or the mutex "Local\" + name. False when it can't;
    // start-up then goes on without one.
    bool open(const std::string& name);
    // Tries to take the lock, for up to timeout_ms (0: one try): taken, busy (another process holds it
    // still), or failed (the system would not lock at all).
    enum result { taken, busy, failed };
    result wait(int timeout_ms);
    // A short note kept beside the lock for the next start to read (the holder writes its page's port
    // there); noted() reads it whether or not this process holds the lock.
    bool note(const std::string& text);
    std::string noted() const;
    // Another process holds the lock now (asked without taking it; only meaningful while this one does
    // not hold it itself).
    bool held_elsewhere() const;

private:
    os_handle h;       // the lock file, or the mutex
    os_handle note_h;  // Windows: the named memory that holds the note
    std::string name;
};

// The folder the lock files live in.
std::string os_runtime_dir();
