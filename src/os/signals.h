// Signals and the end of the process.
#pragma once

// Calls the handler on SIGINT and SIGTERM. The handler must only touch lock-free atomics (and may say a
// line with os_signal_say). Blocking calls cut short by these signals are not restarted, so waits can
// look at a stop flag. On Windows also on Ctrl-C, the console's closing, and the user's log-off or the
// computer's shut-down (SIGTERM), the last through a hidden window of the class below. A second Ctrl-C
// (a second SIGINT or SIGTERM) ends the process at once, without the handler: `last_words` (when given,
// under the handler's rules) is called with the signal first, then the process ends with exit status
// 128 + the signal's number on Linux, STATUS_CONTROL_C_EXIT on Windows. The console's closing and the
// session's end only ask, every time.
void os_on_stop_signals(void (*handler)(int), void (*last_words)(int) = nullptr);
// One line to standard output in one write, from a stop signal's handler: the text and the system's
// line end, cut at 1000 bytes; nothing that locks or allocates.
void os_signal_say(const char* text);
#ifdef _WIN32
inline constexpr const wchar_t* os_session_window_class = L"MorvelSession";
#endif

// A closed pipe or terminal makes writes fail instead of ending the process.
void os_ignore_broken_pipes();
// A file-size limit (ulimit -f) makes a write that would pass it fail (EFBIG), as a full disk does,
// instead of ending the process.
void os_ignore_file_size_limit();

// Flushes standard output and error and ends the process at once with the code: no destructors and no
// static clean-up run. Other threads' output waits from the flush on, so nothing follows what was said.
[[noreturn]] void os_end_process(int code);
// The same, with a line said last on standard output: no other thread's output comes between it and the end.
[[noreturn]] void os_end_process_saying(const char* line, int code);
