// Running the built program in the start-up tests: a sandbox of folders standing for the user's
// (home, settings, state, runtime, a PATH with a fake browser that notes what it was asked to open),
// and a child process with its output collected.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace main_test {

namespace fs = std::filesystem;

inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A folder tree of its own for one run of the program.
struct sandbox {
    morvel_test::temp_dir tmp{"morvel-main"};
    std::string root = tmp.dir.string(), work, bundle, home, config, state, run, bin;

    sandbox() {
        work = root + "/work";
        bundle = root + "/bundle";
        home = root + "/home";
        config = root + "/config";
        state = root + "/state";
        run = root + "/run";
        bin = root + "/bin";
        for (const std::string& d : {work, bundle, home, config, state, run, bin}) fs::create_directories(d);
        // The fake browser: notes its arguments, one line per start.
        std::string script = bin + "/chromium";
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> \"" << root << "/opened.txt\"\n";
        fs::permissions(script, fs::perms::owner_all);
    }

    // Writes a file; a path without a leading "/" is below root.
    void put(const std::string& path, const std::string& text = "x") const {
        fs::path p = path.starts_with("/") ? fs::path(path) : fs::path(root) / path;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(fs::path(root) / rel, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string opened() const { return read("opened.txt"); }

    std::vector<std::string> env(const std::map<std::string, std::string>& extra = {}) const {
        std::map<std::string, std::string> e = {
            {"HOME", home},
            {"XDG_CONFIG_HOME", config},
            {"XDG_STATE_HOME", state},
            {"XDG_RUNTIME_DIR", run},
            {"PATH", bin + ":/usr/bin:/bin"},
            {"MORVEL_ASK", "no"},
            {"FAKE_LIVE_PROCESSORS", "6"},
            {"LANG", "C.UTF-8"},
        };
        if (const char* t = std::getenv("TMPDIR")) e["TMPDIR"] = t;
        for (auto& [k, v] : extra) e[k] = v;
        std::vector<std::string> out;
        for (auto& [k, v] : e)
            if (!v.empty()) out.push_back(k + "=" + v);
        return out;
    }
};

// The program running in a session of its own (no terminal), standard input from /dev/null (or stdin_fd).
class child {
public:
    pid_t pid = -1;
    std::string out, err;
    int code = -1;  // exit code once finished; 128 + signal when a signal ended it

    child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
          const std::vector<std::string>& env, bool close_stdout = false, int stdin_fd = -1) {
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) || pipe2(e, O_CLOEXEC)) std::abort();
        pid = fork();
        if (pid == 0) {
            setsid();
            if (chdir(cwd.c_str()) != 0) _exit(127);
            int null = open("/dev/null", O_RDONLY);
            dup2(stdin_fd >= 0 ? stdin_fd : null, 0);
            if (close_stdout)
                close(1);
            else
                dup2(o[1], 1);
            dup2(e[1], 2);
            // Nothing else this process has open goes with the program: another sandbox's fake browser,
            // open for writing at the moment of the fork, would stay open in it and make that browser
            // fail to start ("text file busy") for as long as the program runs.
            close_range(3, ~0u, 0);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (const std::string& v : env) envp.push_back(const_cast<char*>(v.c_str()));
            envp.push_back(nullptr);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(o[1]);
        close(e[1]);
        out_fd = o[0];
        err_fd = e[0];
    }
    ~child() {
        if (pid > 0 && code < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out_fd >= 0) close(out_fd);
        if (err_fd >= 0) close(err_fd);
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    // Reads what arrives within ms; false once both outputs have ended.
    bool pump(int ms) {
        pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (out_fd < 0 && err_fd < 0) return false;
        int r = poll(p, 2, ms);
        if (r <= 0) return true;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            int& fd = i == 0 ? out_fd : err_fd;
            if (n <= 0) {
                close(fd);
                fd = -1;
            } else {
                (i == 0 ? out : err).append(buf, size_t(n));
            }
        }
        return out_fd >= 0 || err_fd >= 0;
    }

    // Waits until standard output holds the text; false when the output ended or time ran out first.
    bool wait_out(const std::string& text, double seconds = 20) {
        double end = now_s() + seconds;
        while (out.find(text) == std::string::npos) {
            if (now_s() > end || !pump(50)) return out.find(text) != std::string::npos;
        }
        return true;
    }

    // True when the process is still there after ms of reading its output.
    bool alive_after(int ms) {
        double end = now_s() + ms / 1000.0;
        while (now_s() < end) pump(20);
        return waitpid(pid, nullptr, WNOHANG) == 0;
    }

    void signal(int sig) { kill(pid, sig); }

    // Reads everything and waits for the end; the exit code, or -1 (process killed) after the time-out.
    int finish(double seconds = 30) {
        double end = now_s() + seconds;
        while (pump(50))
            if (now_s() > end) break;
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return code;
            }
            if (now_s() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                code = 999;
                return -1;
            }
            usleep(20000);
        }
    }

    // The port of the banner's "http://localhost:PORT/screen", 0 when there is none yet.
    int port() const {
        const std::string key = "http://localhost:";
        size_t at = out.find(key);
        if (at == std::string::npos) return 0;
        return std::atoi(out.c_str() + at + key.size());
    }

private:
    int out_fd = -1, err_fd = -1;
};

// One request to 127.0.0.1:port, as the PC's own browser sends it; the whole reply.
inline std::string http(int port, const std::string& method, const std::string& target) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return "";
    }
    std::string host = "localhost:" + std::to_string(port);
    std::string rq = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (send(s, rq.data(), rq.size(), MSG_NOSIGNAL) != ssize_t(rq.size())) {
        close(s);
        return "";
    }
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    close(s);
    return reply;
}

// The texts appear in the output in this order.
inline ::testing::AssertionResult in_order(const std::string& output, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& t : texts) {
        size_t f = output.find(t, at);
        if (f == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in this order): \"" << t << "\"\n--- output ---\n"
                                                 << output;
        at = f + t.size();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace main_test
