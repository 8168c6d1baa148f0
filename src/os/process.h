// Starting other programs: looked up on PATH and started with an argument vector (never through a
// shell), either left to run on their own or waited for.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/files.h"
#include "os/handle.h"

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
// A program file held from its check to its start: opened so that no one may write, rename or delete it
// while it is held (Windows: without write or delete sharing, and once it runs its image keeps it as it
// is), read through that same opening for the check, and started while still held, so what runs is what
// was read. A link is refused, so the name cannot be turned to another file meanwhile. Linux refuses no
// other opener this way (such a program lies in a folder only its user can change), and starts the held
// file itself, not what its name leads to by then.
class os_held_program {
public:
    os_held_program() = default;
    ~os_held_program() { release(); }
    os_held_program(const os_held_program&) = delete;
    os_held_program& operator=(const os_held_program&) = delete;
    // 0, or why the file could not be held: the system's error (the nearest errno value; ENOENT when there
    // is nothing, os_not_a_file from os/files.h for a folder, a link or a device) with why in words.
    int hold(const std::string& path, std::string& why);
    bool held() const { return h.open(); }
    // Reads on from where the last read ended: the count read, 0 at the end, -1 on an error.
    int64_t read(void* out, size_t n);
    // Starts the held program (argv[0] is its path) with the process's own standard handles (on Windows it
    // shares this process's console; without one it gets none either, and only the standard handles this
    // process was started with, if any), lets go of it once it runs, and waits for it: true with its exit
    // code; false with the system's error number when it could not be started (it is let go of then too).
    bool run(const std::vector<std::string>& argv, int& exit_code, unsigned long& error);
    void release();

    // Linux refuses to start a program file that is open for writing anywhere, and this process's own
    // copies are, for a moment: while another thread starts a child, the child holds a copy of every
    // descriptor until its program replaces it, the one a copy was just written through included. That
    // refusal is tried again as this says (by default for about a second).
    os_patience busy;

private:
    os_handle h;
    std::string path_;
};

// The process ids of this user's other running programs whose program file lies in one of the folders
// (as the system names their files to this user; another user's programs are not seen).
std::vector<int> os_programs_running_in(const std::vector<std::string>& folders);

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
