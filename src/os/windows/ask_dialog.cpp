// The askers on Windows: message boxes (question or warning, title "Morvel" as given), and a prompt in
// the console.
#include <windows.h>
#include <conio.h>

#include <cstdio>

#include "os/ask.h"
#include "os/console.h"
#include "text.h"

namespace {

struct box_ask : morvel_ask {
    std::optional<bool> ask(const std::string& title, const std::string& text, bool default_answer,
                            const std::atomic<bool>*) override {
        const UINT flags = MB_YESNO | MB_ICONQUESTION | (default_answer ? MB_DEFBUTTON1 : MB_DEFBUTTON2) |
                           MB_SETFOREGROUND | MB_TOPMOST;
        const int r = MessageBoxW(nullptr, os_wide(text).c_str(), os_wide(title).c_str(), flags);
        if (r == 0) return std::nullopt;  // no box could be shown
        return r == IDYES;
    }
    void tell(const std::string& title, const std::string& text) override {
        MessageBoxW(nullptr, os_wide(text).c_str(), os_wide(title).c_str(), MB_SETFOREGROUND | MB_ICONWARNING);
    }
};

struct console_ask : morvel_ask {
    std::optional<bool> ask(const std::string&, const std::string& text, bool default_answer,
                            const std::atomic<bool>* cancel) override {
        morvel_question_start(stdout, text + (default_answer ? " [Y/n] " : " [y/N] "));
        std::string line;
        const bool typed = read_line(cancel, line);
        morvel_question_end(false);  // the keys read are not shown: the line is ended here
        if (!typed) return std::nullopt;
        const size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos) return default_answer;  // Enter alone takes the default
        return line[i] == 'y' || line[i] == 'Y';
    }
    // The keys typed up to Enter: true; false when cancelled.
    static bool read_line(const std::atomic<bool>* cancel, std::string& line) {
        const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        for (;;) {
            if (cancel && cancel->load()) return false;
            if (WaitForSingleObject(in, 200) != WAIT_OBJECT_0) continue;
            if (!_kbhit()) {
                FlushConsoleInputBuffer(in);  // not a key: mouse or focus records
                continue;
            }
            const int c = _getch();
            if (c == '\r' || c == '\n') return true;
            line.push_back(char(c));
        }
    }
    void tell(const std::string&, const std::string&) override {}  // the text is in the console already
};

}  // namespace

std::unique_ptr<morvel_ask> morvel_ask_dialog() { return std::make_unique<box_ask>(); }

std::unique_ptr<morvel_ask> morvel_ask_terminal() {
    if (!os_stdin_is_terminal()) return nullptr;
    return std::make_unique<console_ask>();
}
