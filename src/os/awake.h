// Keeps the PC from sleeping and the screen from blanking while the program runs. Here: a logind
// inhibitor for "sleep:idle" taken over the system D-Bus, held as a file descriptor until released.
#pragma once
#include <string>

class os_keep_awake {
public:
    os_keep_awake() = default;
    os_keep_awake(const os_keep_awake&) = delete;
    os_keep_awake& operator=(const os_keep_awake&) = delete;
    ~os_keep_awake() { release(); }

    // Takes the inhibitor; false with the reason (no system bus, no login manager, refused).
    bool hold(const std::string& why_text, std::string& why_not);
    // Lets it go (nothing when none is held).
    void release();
    bool held() const { return fd >= 0; }
    // The last hold found no power service to ask at all (no system bus: a container or a minimal
    // system), which is no fault of its own.
    bool nothing_to_ask = false;

private:
    int fd = -1;
};
