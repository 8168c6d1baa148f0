// sigaction for the stop signals; _exit for the end of the process.
#include "os/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

void (*stop_handler)(int) = nullptr;
std::atomic<int> stops{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first stop signal asks the program to stop in its own order; a second one ends it at once, as
// the user who presses Ctrl-C again means (the exit status a shell shows for a signal, 128 + its
// number).
void on_stop(int signal) {
    if (stops.fetch_add(1) > 0) _exit(128 + signal);
    stop_handler(signal);
}

}  // namespace

void os_on_stop_signals(void (*handler)(int)) {
    stop_handler = handler;
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    // One handler at a time: a second signal waits for the first handler to return.
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

namespace {

void ignore(int signal) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(signal, &sa, nullptr);
}

}  // namespace

void os_ignore_broken_pipes() { ignore(SIGPIPE); }

void os_ignore_file_size_limit() { ignore(SIGXFSZ); }

void os_end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
