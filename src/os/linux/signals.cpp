// sigaction for the stop signals; _exit for the end of the process.
#include "os/signals.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void (*stop_handler)(int) = nullptr;
void (*stop_last_words)(int) = nullptr;
std::atomic<int> stops{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first stop signal asks the program to stop in its own order; a second one ends it at once, as
// the user who presses Ctrl-C again means (the exit status a shell shows for a signal, 128 + its
// number), after its last words.
void on_stop(int signal) {
    if (stops.fetch_add(1) > 0) {
        if (stop_last_words) stop_last_words(signal);
        _exit(128 + signal);
    }
    stop_handler(signal);
}

}  // namespace

void os_signal_say(const char* text) {
    const int saved = errno;  // the code the signal cut into may be about to read it
    char line[1001];
    size_t n = std::min<size_t>(std::strlen(text), sizeof line - 1);
    std::memcpy(line, text, n);
    line[n++] = '\n';
    for (size_t at = 0; at < n;) {
        const ssize_t put = write(1, line + at, n - at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        at += size_t(put);
    }
    errno = saved;
}

void os_on_stop_signals(void (*handler)(int), void (*last_words)(int)) {
    stop_handler = handler;
    stop_last_words = last_words;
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
    // The streams' locks are kept: a thread that prints now waits until the process is gone.
    flockfile(stdout);
    flockfile(stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

void os_end_process_saying(const char* line, int code) {
    flockfile(stdout);
    std::fputs(line, stdout);
    os_end_process(code);
}
