// Questions and notices for the user: a message box on Windows, a desktop dialog tool on Linux, a
// prompt in the terminal, or a fixed answer (tests).
#pragma once
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

struct morvel_ask {
    virtual ~morvel_ask() = default;
    // A yes/no question: the answer given, or none when nobody answered (nobody can be asked, the asking
    // failed, or cancel (may be null) was set while waiting). default_answer is the pre-selected button,
    // or what Enter alone answers in a terminal.
    virtual std::optional<bool> ask(const std::string& title, const std::string& text, bool default_answer,
                                    const std::atomic<bool>* cancel) = 0;
    // The answer, or default_answer when there was none.
    bool yes_no(const std::string& title, const std::string& text, bool default_answer,
                const std::atomic<bool>* cancel) {
        return ask(title, text, default_answer, cancel).value_or(default_answer);
    }
    // A warning the user reads and closes; returns when it is closed.
    virtual void tell(const std::string& title, const std::string& text) = 0;
};

// Always gives the same answer, and notes every question and notice on standard error.
std::unique_ptr<morvel_ask> morvel_ask_fixed(bool answer);
// Windows: a message box. Linux: zenity or kdialog, when one is on PATH and a desktop display is set;
// else null.
std::unique_ptr<morvel_ask> morvel_ask_dialog();
// A prompt on the terminal, when standard input is one; else null.
std::unique_ptr<morvel_ask> morvel_ask_terminal();
// Nobody to ask: questions get no answer.
std::unique_ptr<morvel_ask> morvel_ask_nobody();

// The process's asker, chosen on first use: MORVEL_ASK=yes|no gives a fixed answer; else a desktop
// dialog; else the terminal; else nobody.
morvel_ask& morvel_asker();

// The program's lines for the terminal (the log's among them), each in one write. While a question
// waits there for its answer, lines printed meanwhile would run over its "[y/N]" line: they are held, in
// order, and printed once it is answered or cut short (its newest 1000; how many more were left out is
// said). The question stays readable and the last thing on the screen; nothing is lost, only late.
void morvel_print_line(std::FILE* out, const std::string& line);
// For the terminal askers: prints the prompt (without a line end) to `out`, and lines are held from now.
void morvel_question_start(std::FILE* out, const std::string& prompt);
// The question is answered or cut short: its line is ended (unless the answer's Enter ended it, or a
// stop's line did) and the held lines are printed.
void morvel_question_end(bool enter_ended_it);
// For a line said from a stop signal's handler (lock-free): true, once, when a question's prompt line is
// still open; the line said then starts with a line end of its own.
bool morvel_question_line_taken();
