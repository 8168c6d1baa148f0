// The desktop's askers on Linux: dialog tools started with an argument vector, a polled terminal prompt.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "os/ask.h"
#include "os/process.h"

namespace {

struct dialog_ask : morvel_ask {
    std::string tool;  // full path
    bool zenity = true;
    std::optional<bool> ask(const std::string& title, const std::string& text, bool default_answer,
                            const std::atomic<bool>*) override {
        std::vector<std::string> argv;
        if (zenity) {
            argv = {tool, "--question", "--no-markup", "--title=" + title, "--text=" + text};
            if (!default_answer) argv.push_back("--default-cancel");
        } else {
            argv = {tool, "--title", title, "--yesno", text};
        }
        int code = -1;
        if (!os_run_program(argv, code)) return std::nullopt;
        if (code == 0) return true;
        if (code == 1) return false;
        return std::nullopt;  // the tool failed (no display after all)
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
    std::optional<bool> ask(const std::string&, const std::string& text, bool default_answer,
                            const std::atomic<bool>* cancel) override {
        morvel_question_start(stdout, text + (default_answer ? " [Y/n] " : " [y/N] "));
        std::string line;
        const bool typed = read_line(cancel, line);
        // The Enter typed ends the question's line on the terminal itself.
        morvel_question_end(typed);
        if (!typed) return std::nullopt;
        size_t i = line.find_first_not_of(" \t\r");
        if (i == std::string::npos) return default_answer;  // Enter alone takes the default
        return line[i] == 'y' || line[i] == 'Y';
    }
    // One line typed, without its line end: true; false when cancelled, at the end of the input or on
    // an error.
    static bool read_line(const std::atomic<bool>* cancel, std::string& line) {
        for (;;) {
            if (cancel && cancel->load()) return false;
            pollfd p{0, POLLIN, 0};
            int r = poll(&p, 1, 200);
            if (r < 0 && errno != EINTR) return false;
            if (r <= 0) continue;
            char c;
            ssize_t n = read(0, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            if (c == '\n') return true;
            line.push_back(c);
        }
    }
    void tell(const std::string&, const std::string&) override {}  // the text is in the terminal already
};

}  // namespace

std::unique_ptr<morvel_ask> morvel_ask_dialog() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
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
