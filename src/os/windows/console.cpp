// The console: a valid standard output is kept; else the parent's console is attached; else output goes
// to a log file. A console that is this program's alone can be left for the log. Real-time settings for
// the process.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <timeapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "os/console.h"
#include "os/files.h"
#include "os/paths.h"
#include "text.h"

namespace {

// The log folder given at start, for a console left later.
std::string& log_folder() {
    static std::string dir;
    return dir;
}

bool valid_stdout() {
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// Puts the run-time's descriptor `to` (0, 1 or 2) and the process's standard handle on the open handle h,
// which the descriptor takes over.
bool put_standard(HANDLE h, int flags, int to, DWORD which) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        CloseHandle(h);
        return false;
    }
    const bool ok = fd == to || _dup2(fd, to) == 0;
    if (fd != to) _close(fd);
    if (ok) SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(to)));
    return ok;
}

// The C stream on descriptor fd again. The run-time gives a stream that had no handle at start the
// descriptor -2 and then refuses to reopen it (freopen returns null under Wine), so the stream is
// pointed back at its own descriptor.
void stream_on(std::FILE* stream, int fd) {
#ifndef _UCRT
    stream->_file = fd;
#endif
    std::clearerr(stream);
}

// Standard output and error (unbuffered, in text mode) into the open handle `out`, which they take over.
bool output_to(HANDLE out) {
    HANDLE err = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &err, 0, FALSE, DUPLICATE_SAME_ACCESS))
        err = INVALID_HANDLE_VALUE;
    if (!put_standard(out, _O_WRONLY | _O_APPEND | _O_TEXT, 1, STD_OUTPUT_HANDLE)) {
        if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
        return false;
    }
    stream_on(stdout, 1);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (err != INVALID_HANDLE_VALUE && put_standard(err, _O_WRONLY | _O_APPEND | _O_TEXT, 2, STD_ERROR_HANDLE)) {
        stream_on(stderr, 2);
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
    return true;
}

HANDLE open_nul(DWORD access) {
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Output and error appended to dir\log.txt, the last run's log kept as log-before.txt. The file is
// opened by the system's own call with every kind of sharing: Windows and Wine take it whether or not
// the process started with standard handles, others may read it meanwhile, and the next run may rename
// it while this one still writes (this run's lines then stay together in log-before.txt).
bool log_to(const std::string& dir) {
    std::string why;
    if (dir.empty() || !os_make_dirs(dir, why)) return false;
    const std::wstring log = os_wide(os_join(dir, "log.txt")), before = os_wide(os_join(dir, "log-before.txt"));
    if (log.empty()) return false;
    MoveFileExW(log.c_str(), before.c_str(), MOVEFILE_REPLACE_EXISTING);
    // Appending only: every write lands at the end, whoever else writes to the file.
    const HANDLE out = CreateFileW(log.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    return out != INVALID_HANDLE_VALUE && output_to(out);
}

}  // namespace

bool os_console_setup(const std::string& log_dir) {
    if (log_dir.size() <= 4000) log_folder() = log_dir;
    if (valid_stdout()) return true;
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        (void)std::freopen("CONOUT$", "w", stdout);
        (void)std::freopen("CONOUT$", "w", stderr);
        (void)std::freopen("CONIN$", "r", stdin);
        return true;
    }
    log_to(log_folder());
    return false;
}

bool os_console_leave_if_own() {
    DWORD ids[2];
    if (GetConsoleProcessList(ids, 2) != 1) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    // Output moves first, while the console's handles are open: the run-time closes them as it replaces
    // them, before leaving could free their numbers for a handle of the log to take. Without a log it goes
    // nowhere rather than to a closed handle.
    if (!log_to(log_folder())) {
        const HANDLE nul = open_nul(GENERIC_WRITE);
        if (nul != INVALID_HANDLE_VALUE) output_to(nul);
    }
    const HANDLE in = open_nul(GENERIC_READ);
    if (in != INVALID_HANDLE_VALUE && put_standard(in, _O_RDONLY | _O_TEXT, 0, STD_INPUT_HANDLE)) stream_on(stdin, 0);
    // The last process to leave a console closes it, whoever shows it: a console window, or Windows
    // Terminal's tab over a pseudo-console (hiding the console's window does nothing there). Closing the
    // terminal afterwards reaches no process of its, so it cannot stop this one. Leaving may close what
    // the standard handles name (Wine closes the console's own), so they name nothing meanwhile.
    const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD which : standard) SetStdHandle(which, nullptr);
    const bool left = FreeConsole();
    for (int fd = 0; fd < 3; ++fd) SetStdHandle(standard[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
    return left;
}

bool os_stdin_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

unsigned long os_realtime_setup() {
    SetConsoleOutputCP(CP_UTF8);
    timeBeginPeriod(1);
    // Power throttling off: execution speed and timer resolution (control mask 5), else speed alone.
    PROCESS_POWER_THROTTLING_STATE state{};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    state.ControlMask = 5;
    state.StateMask = 0;
    if (SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state)) return 0;
    state.ControlMask = 1;
    if (SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state)) return 0;
    return GetLastError();
}

bool os_write_whole(std::FILE* stream, const char* bytes, size_t n) {
    bool whole = true;
    _lock_file(stream);
    std::fflush(stream);
    if (stream == stdout || stream == stderr) {
        // Below the stream: the run-time's unbuffered fwrite may write a byte apart, where its own
        // descriptor writes the whole text (a line end as "\r\n" in text mode) in one call.
        const int fd = _fileno(stream);
        for (size_t at = 0; at < n;) {
            const int put = _write(fd, bytes + at, unsigned(std::min<size_t>(n - at, 1u << 30)));
            if (put <= 0) {
                whole = false;
                break;
            }
            at += size_t(put);
        }
    } else {
        whole = std::fwrite(bytes, 1, n, stream) == n && std::fflush(stream) == 0;
    }
    _unlock_file(stream);
    return whole;
}

// mingw-w64's printf family (every printf, fprintf and vprintf of C++ code) formats through
// __mingw_vfprintf, which hands an unbuffered stream one byte at a time: the program's link sends its
// calls here (--wrap, see cmake/parts/05-os.cmake), where the message is formatted whole and written once.
extern "C" int __real___mingw_vfprintf(FILE* stream, const char* format, va_list args);
extern "C" int __wrap___mingw_vfprintf(FILE* stream, const char* format, va_list args) {
    char small[2048];
    va_list again;
    va_copy(again, args);
    const int n = __mingw_vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        const int r = __real___mingw_vfprintf(stream, format, again);
        va_end(again);
        return r;
    }
    bool whole;
    if (size_t(n) < sizeof small) {
        whole = os_write_whole(stream, small, size_t(n));
    } else {
        std::string big(size_t(n) + 1, '\0');
        __mingw_vsnprintf(big.data(), big.size(), format, again);
        whole = os_write_whole(stream, big.data(), size_t(n));
    }
    va_end(again);
    return whole ? n : -1;
}
