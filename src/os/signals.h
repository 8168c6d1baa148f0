// Signals and the end of the process.
#pragma once

// Calls the handler on SIGINT and SIGTERM. The handler must only touch lock-free atomics. Blocking
// calls cut short by these signals are not restarted, so waits can look at a stop flag.
void os_on_stop_signals(void (*handler)(int));

// A closed pipe or terminal makes writes fail instead of ending the process.
void os_ignore_broken_pipes();
// A file-size limit (ulimit -f) makes a write that would pass it fail (EFBIG), as a full disk does,
// instead of ending the process.
void os_ignore_file_size_limit();

// Flushes standard output and error and ends the process at once with the code: no destructors and no
// static clean-up run.
[[noreturn]] void os_end_process(int code);
