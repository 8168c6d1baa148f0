// A stand-in login manager on a private D-Bus daemon, for the keep-awake: it answers Inhibit with one
// end of a pipe and records what it was asked; the test watches its own end to see when the inhibitor is
// let go. It can hold its answer back until the test lets it go, so that the caller waits meanwhile.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace morvel_test {

// A private bus: dbus-daemon with the session configuration on a socket of our own.
struct private_bus {
    pid_t pid = -1;
    std::string address;
    temp_dir dir{"morvel-bus"};

    bool start() {
        const std::string sock = (dir.dir / "bus").string();
        address = "unix:path=" + sock;
        const std::string listen = "--address=" + address;
        std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", listen};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) return false;
        for (int i = 0; i < 200; ++i) {  // until the socket is there (at most 10 s)
            if (std::filesystem::exists(sock)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~private_bus() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// True when the other end of the pipe was closed within ms.
inline bool closed_by_peer(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return read(fd, &c, 1) == 0;
}

class fake_login {
public:
    std::mutex mutex;
    std::string what, who, why, mode;  // the last Inhibit's arguments
    int keep_read = -1;                // our end: EOF once every copy of the other end is closed

    // hold_answers: Inhibit is answered only once answer() is called.
    explicit fake_login(bool hold_answers = false) : hold(hold_answers) {}
    ~fake_login() {
        stop = true;
        if (service.joinable()) service.join();
        if (keep_read >= 0) close(keep_read);
    }

    // Starts the bus and the service on it; the address goes to DBUS_SYSTEM_BUS_ADDRESS.
    bool start() {
        if (!bus.start()) return false;
        service = std::thread([this] { serve(); });
        while (!ready && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ready;
    }
    const std::string& address() const { return bus.address; }
    bool asked() const { return asked_; }
    void answer() { let_go = true; }

private:
    private_bus bus;
    bool hold;
    std::thread service;
    std::atomic<bool> ready{false}, failed{false}, stop{false}, asked_{false}, let_go{false};
    sd_bus_message* pending = nullptr;  // an Inhibit held back (service thread only)

    static int inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* f = static_cast<fake_login*>(self);
        const char *what, *who, *why, *mode;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
        {
            std::lock_guard lk(f->mutex);
            f->what = what, f->who = who, f->why = why, f->mode = mode;
        }
        f->asked_ = true;
        if (f->hold && !f->let_go) {
            f->pending = sd_bus_message_ref(m);
            return 1;
        }
        return f->reply(m);
    }

    int reply(sd_bus_message* m) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return -errno;
        {
            std::lock_guard lk(mutex);
            keep_read = p[0];
        }
        const int r = sd_bus_reply_method_return(m, "h", p[1]);  // the reply carries a copy
        close(p[1]);
        return r;
    }

    void serve() {
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        sd_bus* b = nullptr;
        sd_bus_slot* slot = nullptr;
        if (sd_bus_new(&b) < 0 || sd_bus_set_address(b, bus.address.c_str()) < 0 || sd_bus_set_bus_client(b, 1) < 0 ||
            sd_bus_start(b) < 0 ||
            sd_bus_add_object_vtable(b, &slot, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable,
                                     this) < 0 ||
            sd_bus_request_name(b, "org.freedesktop.login1", 0) < 0) {
            failed = true;
            return;
        }
        ready = true;
        while (!stop) {
            if (pending && let_go) {
                reply(pending);
                sd_bus_message_unref(pending);
                pending = nullptr;
                sd_bus_flush(b);
            }
            const int r = sd_bus_process(b, nullptr);
            if (r == 0) sd_bus_wait(b, 20000);
        }
        if (pending) sd_bus_message_unref(pending);
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(b);
    }
};

}  // namespace morvel_test
