// sigaction for the stop signals; _exit for the end of the process.
#include "os/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

void os_on_stop_signals(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void os_ignore_broken_pipes() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

void os_end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
