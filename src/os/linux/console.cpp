// Standard output from the terminal or a log file, by file descriptor, so that the C streams and any
// program started later write to the same place.
#include "os/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

bool os_console_setup(const std::string& log_dir) {
    if (fcntl(1, F_GETFD) != -1 || errno != EBADF) return true;

    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    if (tty >= 0) {
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        if (tty > 2) ::close(tty);
        return true;
    }

    if (log_dir.empty() || log_dir.size() > 4000) return false;
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    std::string log = log_dir + "/log.txt";
    std::string before = log_dir + "/log-before.txt";
    std::rename(log.c_str(), before.c_str());
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) ::close(fd);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return false;
}

bool os_console_leave_if_own() { return false; }  // a terminal belongs to whoever opened it

bool os_stdin_is_terminal() { return isatty(0) == 1; }

unsigned long os_realtime_setup() { return 0; }

bool os_write_whole(std::FILE* stream, const char* bytes, size_t n) {
    // The C library writes what it is given to an unbuffered stream in one call, and a buffered stream's
    // buffer in one call when flushed: emptied first, it then holds this message alone.
    std::fflush(stream);
    const bool whole = std::fwrite(bytes, 1, n, stream) == n;
    return std::fflush(stream) == 0 && whole;
}
