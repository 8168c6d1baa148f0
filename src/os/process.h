// Starting other programs: looked up on PATH and started with an argument vector (never through a
// shell), either left to run on their own or waited for.
#pragma once
#include <string>
#include <vector>

// The program's command line as UTF-8 words, the program first: on Windows the wide command line split
// the way the system splits it (the C run-time's argv is in the ANSI code page), elsewhere argv itself.
std::vector<std::string> os_arguments(int argc, char** argv);

// The full path of a program found on PATH, or "" when there is none.
std::string os_find_program(const std::string& name);

// Starts argv[0] (a path, or a name looked up on PATH) with the arguments and returns at once; the
// child is reaped in the background. False when it could not be started.
bool os_start_program(const std::vector<std::string>& argv);

// Starts the program and waits for it; true with its exit code (128 + the signal when a signal ended
// it), false when it could not be started.
bool os_run_program(const std::vector<std::string>& argv, int& exit_code);

// Starts the program (a path) in its own session, with `folder` as its current folder, and returns at
// once without waiting for it; false when it could not be started.
bool os_start_detached(const std::vector<std::string>& argv, const std::string& folder);
// The same; on failure `error` is the system's number for why (Windows' error code, else errno).
bool os_start_detached(const std::vector<std::string>& argv, const std::string& folder, unsigned long& error);
// Lowers the calling thread's processor and disk priority to the background.
void os_thread_background();

// Who listens on a TCP port of this computer, as far as the system tells anyone: the program's file name
// and whether it runs in another user's session (Windows; Linux tells nothing here). False when no
// listener is found.
struct os_port_holder {
    std::string program;
    bool other_session = false;
};
bool os_find_port_holder(int port, os_port_holder& holder);
// The words that complete "port N ..." when the port is taken: by Morvel in another user's session, by
// another Morvel, or by another program.
std::string os_port_taken_words(const os_port_holder* holder);
