// Keeps the PC from sleeping and the screen from blanking while the program runs: a logind inhibitor
// for "sleep:idle" taken over the system D-Bus (Linux), or the thread's execution state that requires
// the system and the display (Windows); held until released.
#pragma once
#include <string>

#include "os/handle.h"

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
    bool held() const { return h.open(); }
    // The last hold found no power service to ask at all (no system bus: a container or a minimal
    // system), which is no fault of its own.
    bool nothing_to_ask = false;

private:
    os_handle h;
};
