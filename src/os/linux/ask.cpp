// The askers: dialog tools started with an argument vector, a polled terminal prompt, fixed answers.
#include "os/ask.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "os/process.h"

namespace {

// Puts yes-or-no questions and short notices to whoever can answer: a fixed reply, a desktop
// dialog, the terminal, or nobody, in which case the caller's default is the answer.
// morvel_asker() picks one of them on its first call and keeps it until the process ends. The
// dialog and terminal makers return null when their way is not available, and that null is what
// moves the choice on to the next one.
struct fixed_ask : morvel_ask {
    bool answer;
    explicit fixed_ask(bool a) : answer(a) {}
    bool yes_no(const std::string& title, const std::string& text, bool, const std::atomic<bool>*) override {
        std::fprintf(stderr, "[%s asks] %s -> %s\n", title.c_str(), text.c_str(), answer ? "yes" : "no");
        std::fflush(stderr);
        return answer;
    }
    void tell(const std::string& title, const std::string& text) override {
        std::fprintf(stderr, "[%s says] %s\n", title.c_str(), text.c_str());
        std::fflush(stderr);
    }
};

struct dialog_ask : morvel_ask {
    std::string tool;  // full path
    bool zenity = true;
    bool yes_no(const std::string& title, const std::string& text, bool default_answer,
                const std::atomic<bool>*) override {
        std::vector<std::string> argv;
        if (zenity) {
            argv = {tool, "--question", "--no-markup", "--title=" + title, "--text=" + text};
            // Puts zenity's focus on the No button, so that Enter gives the default; the kdialog
            // call below carries no default.
            if (!default_answer) argv.push_back("--default-cancel");
        } else {
            argv = {tool, "--title", title, "--yesno", text};
        }
        int code = -1;
        // A tool that could not be run gives the default, the same as an exit code other than 0
        // (yes) and 1 (no).
        if (!os_run_program(argv, code)) return default_answer;
        if (code == 0) return true;
        if (code == 1) return false;
        return default_answer;  // the tool failed (no display after all)
    }
    void tell(const std::string& title, const std::string& text) override {
        std::vector<std::string> argv;
        if (zenity)
            argv = {tool, "--warning", "--no-markup", "--title=" + title, "--text=" + text};
        else
            argv = {tool, "--title", title, "--sorry", text};
        int code = 0;
        os_run_program(argv, code);
    }
};

struct terminal_ask : morvel_ask {
    bool yes_no(const std::string& title, const std::string& text, bool default_answer,
                const std::atomic<bool>* cancel) override {
        std::fprintf(stdout, "%s %s ", text.c_str(), default_answer ? "[Y/n]" : "[y/N]");
        std::fflush(stdout);
        std::string line;
        for (;;) {
            if (cancel && cancel->load()) return default_answer;
            pollfd p{0, POLLIN, 0};
            // Waits in slices of 200 ms, so a cancel is noticed within about that time even when
            // nobody types.
            int r = poll(&p, 1, 200);
            if (r < 0 && errno != EINTR) return default_answer;
            if (r <= 0) continue;
            char c;
            // One byte at a time, so nothing typed after the line end is taken from standard
            // input.
            ssize_t n = read(0, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            // End of input or a read error: what was typed so far is dropped and the default
            // counts.
            if (n <= 0) return default_answer;
            if (c == '\n') break;
            line.push_back(c);
        }
        // The first character that isn't blank decides: "  Yes" is yes, "sure" is no, and blanks
        // alone take the default.
        size_t i = line.find_first_not_of(" \t\r");
        if (i == std::string::npos) return default_answer;
        return line[i] == 'y' || line[i] == 'Y';
    }
    void tell(const std::string&, const std::string&) override {}  // the text is in the terminal already
};

struct nobody_ask : morvel_ask {
    bool yes_no(const std::string&, const std::string&, bool default_answer, const std::atomic<bool>*) override {
        return default_answer;
    }
    void tell(const std::string&, const std::string&) override {}
};

}  // namespace

std::unique_ptr<morvel_ask> morvel_ask_fixed(bool answer) { return std::make_unique<fixed_ask>(answer); }

std::unique_ptr<morvel_ask> morvel_ask_dialog() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    if (!(x && *x) && !(w && *w)) return nullptr;
    for (const char* name : {"zenity", "kdialog"}) {
        std::string path = os_find_program(name);
        if (path.empty()) continue;
        auto d = std::make_unique<dialog_ask>();
        d->tool = path;
        d->zenity = std::string(name) == "zenity";
        return d;
    }
    return nullptr;
}

std::unique_ptr<morvel_ask> morvel_ask_terminal() {
    if (!isatty(0)) return nullptr;
    return std::make_unique<terminal_ask>();
}

std::unique_ptr<morvel_ask> morvel_ask_nobody() { return std::make_unique<nobody_ask>(); }

morvel_ask& morvel_asker() {
    // A static local is initialised once, even when several threads ask first at the same time, so
    // a later change of the environment has no effect.
    static std::unique_ptr<morvel_ask> chosen = [] {
        const char* fixed = std::getenv("MORVEL_ASK");
        // A value other than yes or no is ignored and the search goes on as if the variable were
        // not set.
        if (fixed && std::string(fixed) == "yes") return morvel_ask_fixed(true);
        if (fixed && std::string(fixed) == "no") return morvel_ask_fixed(false);
        if (auto d = morvel_ask_dialog()) return d;
        if (auto t = morvel_ask_terminal()) return t;
        return morvel_ask_nobody();
    }();
    return *chosen;
}
