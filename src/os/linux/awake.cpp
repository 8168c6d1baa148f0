// The keep-awake inhibitor through logind's Manager.Inhibit (sd-bus): the returned descriptor keeps the
// inhibitor alive; closing it (or the process ending) lets the PC sleep again.
#include "os/awake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

bool os_keep_awake::hold(const std::string& why_text, std::string& why_not) {
    if (h.open()) return true;
    nothing_to_ask = false;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        why_not = std::string("no system bus: ") + std::strerror(-r);
        nothing_to_ask = true;
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "Inhibit", &error, &reply, "ssss", "sleep:idle", "Morvel", why_text.c_str(), "block");
    if (r < 0) {
        why_not = error.message && *error.message ? error.message : std::strerror(-r);
    } else {
        int got = -1;
        r = sd_bus_message_read(reply, "h", &got);
        // The descriptor belongs to the message: keep a copy of our own.
        if (r >= 0 && got >= 0) h.value = fcntl(got, F_DUPFD_CLOEXEC, 3);
        if (!h.open()) why_not = "the login manager gave no inhibitor";
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return h.open();
}

void os_keep_awake::release() {
    if (h.open()) ::close(int(h.value));
    h = {};
}
