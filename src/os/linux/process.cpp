// Child processes through posix_spawn, with the default signal dispositions restored in the child.
#include "os/process.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "os/files.h"

extern char** environ;

std::vector<std::string> os_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::string os_find_program(const std::string& name) {
    if (name.empty()) return "";
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        // An empty PATH entry means the current folder.
        std::string dir = end > start ? p.substr(start, end - start) : std::string(".");
        std::string full = dir + "/" + name;
        struct stat st;
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
        start = end + 1;
    }
    return "";
}

namespace {

// Starts prog with argv; optionally in a session of its own and in another current folder. On failure
// errno tells why.
pid_t spawn_at(const std::string& prog, const std::vector<std::string>& argv, bool own_session,
               const std::string& folder) {
    if (prog.empty() || argv.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The program ignores SIGPIPE and SIGXFSZ and handles SIGINT/SIGTERM; a child starts with the defaults
    // and with nothing blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | (own_session ? POSIX_SPAWN_SETSID : 0));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) errno = rc;  // posix_spawn gives its error instead of setting errno
    return rc == 0 ? pid : -1;
}

pid_t spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    return spawn_at(os_find_program(argv[0]), argv, false, "");
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

bool os_start_program(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    if (pid < 0) return false;
    std::thread([pid] { wait_for(pid); }).detach();
    return true;
}

bool os_run_program(const std::vector<std::string>& argv, int& exit_code) {
    pid_t pid = spawn(argv);
    if (pid < 0) return false;
    exit_code = wait_for(pid);
    return true;
}

bool os_start_detached(const std::vector<std::string>& argv, const std::string& folder) {
    unsigned long error = 0;
    return os_start_detached(argv, folder, error);
}

bool os_start_detached(const std::vector<std::string>& argv, const std::string& folder, unsigned long& error) {
    if (argv.empty()) {
        error = EINVAL;
        return false;
    }
    const pid_t pid = spawn_at(argv[0], argv, true, folder);
    if (pid < 0) {
        error = (unsigned long)errno;
        return false;
    }
    std::thread([pid] { wait_for(pid); }).detach();
    return true;
}

int os_held_program::hold(const std::string& path, std::string& why) {
    release();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    int err = fd < 0 ? errno : ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : os_not_a_file;
    if (err == ELOOP) err = os_not_a_file;  // a link
    if (err) {
        if (fd >= 0) ::close(fd);
        why = err == os_not_a_file ? "it is not a program file" : std::strerror(err);
        return err;
    }
    h.value = fd;
    path_ = path;
    return 0;
}

int64_t os_held_program::read(void* out, size_t n) {
    if (!h.open()) return -1;
    for (;;) {
        const ssize_t got = ::read(int(h.value), out, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

namespace {

// Starts the program open as fd itself (execveat with an empty path), not the file its name leads to
// now, with argv and the defaults of spawn_at; on failure errno tells why. The child reports a refused
// start through a pipe that its start closes.
pid_t spawn_held(int fd, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    // No handler of this program runs in the child: every signal is held back until its start.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after a fork from threads, until the start.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (const int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::syscall(SYS_execveat, fd, "", args.data(), environ, AT_EMPTY_PATH);
        // A script's interpreter reads it through /dev/fd/N, which a descriptor closed at the start no
        // longer names: that one keeps it open.
        if (errno == ENOENT && ::fcntl(fd, F_SETFD, 0) == 0)
            ::syscall(SYS_execveat, fd, "", args.data(), environ, AT_EMPTY_PATH);
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(report[1]);
    int err = pid < 0 ? fork_error : 0;
    if (pid > 0) {
        ssize_t got;
        while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
        if (got != ssize_t(sizeof err)) err = 0;  // the pipe closed by the start: it runs
    }
    ::close(report[0]);
    if (pid > 0 && err) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (pid < 0 || err) {
        errno = err;
        return -1;
    }
    return pid;
}

}  // namespace

bool os_held_program::run(const std::vector<std::string>& argv, int& exit_code, unsigned long& error) {
    if (!h.open() || argv.empty()) {
        release();
        error = EBADF;
        return false;
    }
    pid_t pid = -1;
    for (int tries = 1;; ++tries) {
        pid = spawn_held(int(h.value), argv);
        error = pid < 0 ? (unsigned long)errno : 0;
        if (pid >= 0 || error != ETXTBSY || tries >= busy.tries) break;
        if (busy.pause)
            busy.pause();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    release();
    if (pid < 0) return false;
    exit_code = wait_for(pid);
    return true;
}

void os_held_program::release() {
    if (h.open()) ::close(int(h.value));
    h = {};
}

std::vector<int> os_programs_running_in(const std::vector<std::string>& folders) {
    // /proc/N/exe names a program's file as the system resolved it; the folders are resolved the same way.
    std::vector<std::string> within;
    for (const std::string& f : folders) {
        char real[PATH_MAX];
        if (!f.empty() && ::realpath(f.c_str(), real)) within.push_back(std::string(real) + "/");
    }
    std::vector<int> found;
    DIR* proc = within.empty() ? nullptr : ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* d = ::readdir(proc)) {
        const int pid = std::atoi(d->d_name);
        if (pid <= 0 || pid == ::getpid()) continue;
        char exe[PATH_MAX];
        const ssize_t n = ::readlink(("/proc/" + std::string(d->d_name) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0) continue;  // another user's, or a kernel thread
        const std::string image(exe, size_t(n));
        for (const std::string& w : within)
            if (image.rfind(w, 0) == 0) {
                found.push_back(pid);
                break;
            }
    }
    ::closedir(proc);
    return found;
}

void os_thread_background() {
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);
    // The idle disk class (class 3 in the top bits of the I/O priority).
    syscall(SYS_ioprio_set, 1 /* one thread */, int(syscall(SYS_gettid)), 3 << 13);
}

bool os_find_port_holder(int, os_port_holder&) { return false; }  // each user runs one Morvel's port

std::string os_port_taken_words(const os_port_holder*) { return "is in use by another program"; }
