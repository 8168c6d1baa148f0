// Where the program's output goes: the standard output it was given, else the terminal it was started
// from, else a log file.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

// With standard output open nothing changes and the result is true. Otherwise the controlling terminal
// becomes standard input, output and error (true); failing that, when log_dir is not empty, output and
// error go to log_dir + "/log.txt" (made unbuffered, appended to, after an old log.txt has been renamed
// to log-before.txt) and the result is false: there is no console to show messages in.
bool os_console_setup(const std::string& log_dir);

// Leaves the console when this process is the only one attached to it (Windows made it for this program,
// started from a shortcut): the console closes, in a window of its own or in Windows Terminal's tab, and
// closing that terminal can no longer stop the program. Output and error go on into the log file of the
// folder given to os_console_setup (standard input reads nothing). A console shared with the shell it
// was started from stays. True when it was left; Linux has none to leave.
bool os_console_leave_if_own();

// Whether standard input is a terminal someone can type into (a pipe, a file or nothing is not).
bool os_stdin_is_terminal();

// The process's real-time settings, made once at start: console output in UTF-8, a 1 ms timer
// resolution and no power throttling (Windows; Linux needs none of them). 0, or the system's error code
// when the full-speed setting was refused (the program still runs).
unsigned long os_realtime_setup();

// Writes the bytes to the stream and flushes it, the stream's own buffered bytes first, so that a
// console, a pipe or the log gets a message whole: on standard output and error in one write (a piece
// at a time only past the C library's own limit of a write, some kilobytes). On Windows every
// printf-style call of the program's own code leaves the same way (mingw-w64's printf would write an
// unbuffered stream a byte at a time: a console given half a UTF-8 character shows a replacement sign).
// True when every byte was written.
bool os_write_whole(std::FILE* stream, const char* bytes, size_t n);
