// Questions and notices for the user: a message box on Windows, a desktop dialog tool on Linux, a
// prompt in the terminal, or a fixed answer (tests).
#pragma once
#include <atomic>
#include <memory>
#include <string>

struct morvel_ask {
    virtual ~morvel_ask() = default;
    // A yes/no question. default_answer is the pre-selected button, and the answer when nobody can be
    // asked or when cancel (may be null) is set while waiting.
    virtual bool yes_no(const std::string& title, const std::string& text, bool default_answer,
                        const std::atomic<bool>* cancel) = 0;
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
// Nobody to ask: questions get their default answer.
std::unique_ptr<morvel_ask> morvel_ask_nobody();

// The process's asker, chosen on first use: MORVEL_ASK=yes|no gives a fixed answer; else a desktop
// dialog; else the terminal; else nobody.
morvel_ask& morvel_asker();
