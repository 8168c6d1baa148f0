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
