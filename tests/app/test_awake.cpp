// Keeping the PC awake: the inhibitor taken from a stand-in login manager on a private D-Bus daemon (its
// arguments, the descriptor held until release), and a plain reason when there is no bus.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/awake.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

// A private bus: dbus-daemon with the session configuration on a socket of our own.
struct private_bus {
    pid_t pid = -1;
    std::string address;
    morvel_test::temp_dir dir{"morvel-bus"};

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

// The stand-in login manager: answers Inhibit with the read end of a pipe's partner and records what
// it was asked; the test watches the pipe to see when the inhibitor is let go.
struct fake_login {
    std::mutex mutex;
    std::string what, who, why, mode;
    int keep_read = -1;  // our end: EOF once every copy of the other end is closed
    std::atomic<bool> stop{false};

    static int inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* f = static_cast<fake_login*>(self);
        const char *what, *who, *why, *mode;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return -errno;
        {
            std::lock_guard lk(f->mutex);
            f->what = what, f->who = who, f->why = why, f->mode = mode;
            f->keep_read = p[0];
        }
        const int r = sd_bus_reply_method_return(m, "h", p[1]);  // the reply carries a copy
        close(p[1]);
        return r;
    }
};

const sd_bus_vtable login_vtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Inhibit", "ssss", "h", fake_login::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

bool closed_by_peer(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return read(fd, &c, 1) == 0;
}

}  // namespace

TEST(KeepAwake, HoldsALogindInhibitorUntilReleased) {
    private_bus bus;
    ASSERT_TRUE(bus.start()) << "dbus-daemon did not start";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);

    fake_login login;
    std::atomic<bool> ready{false};
    std::thread service([&] {
        sd_bus* b = nullptr;
        ASSERT_GE(sd_bus_open_system(&b), 0);
        sd_bus_slot* slot = nullptr;
        ASSERT_GE(sd_bus_add_object_vtable(b, &slot, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                           login_vtable, &login),
                  0);
        ASSERT_GE(sd_bus_request_name(b, "org.freedesktop.login1", 0), 0);
        ready = true;
        while (!login.stop) {
            int r = sd_bus_process(b, nullptr);
            if (r == 0) sd_bus_wait(b, 50000);
        }
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(b);
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    os_keep_awake awake;
    std::string why_not;
    ASSERT_TRUE(awake.hold("Interpreting live", why_not)) << why_not;
    EXPECT_TRUE(awake.held());
    int ours;
    {
        std::lock_guard lk(login.mutex);
        EXPECT_EQ(login.what, "sleep:idle");
        EXPECT_EQ(login.who, "Morvel");
        EXPECT_EQ(login.why, "Interpreting live");
        EXPECT_EQ(login.mode, "block");
        ours = login.keep_read;
    }
    ASSERT_GE(ours, 0);
    EXPECT_FALSE(closed_by_peer(ours, 100)) << "the inhibitor must be held while the program runs";
    awake.release();
    EXPECT_FALSE(awake.held());
    EXPECT_TRUE(closed_by_peer(ours, 5000)) << "release lets the inhibitor go";
    close(ours);
    login.stop = true;
    service.join();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(KeepAwake, SaysWhyWhenThereIsNoBusOrNoLoginManager) {
    morvel_test::temp_dir dir("morvel-nobus");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.dir / "none").string()).c_str(), 1);
    os_keep_awake awake;
    std::string why_not;
    EXPECT_FALSE(awake.hold("Interpreting live", why_not));
    EXPECT_FALSE(awake.held());
    EXPECT_EQ(why_not.rfind("no system bus: ", 0), 0u) << why_not;
    EXPECT_TRUE(awake.nothing_to_ask);  // a note for the log, not a warning

    private_bus bus;  // a bus without a login manager
    ASSERT_TRUE(bus.start());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
    why_not.clear();
    EXPECT_FALSE(awake.hold("Interpreting live", why_not));
    EXPECT_FALSE(why_not.empty());
    EXPECT_FALSE(awake.nothing_to_ask);  // a login manager missing on a bus is worth a warning
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
