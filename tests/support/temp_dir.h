// A temporary folder of the test's own, unique to this process and this object, removed with all it
// holds when the object goes (only by the process that made it, so a forked child that exits leaves the
// parent's folder alone). `path(name)` names a file inside it. Names are UTF-8 (Korean letters reach
// the system whole on Windows too, where a narrow std::filesystem::path would read them as Latin-1).
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace morvel_test {

struct temp_dir {
    std::filesystem::path dir;
    pid_t owner = getpid();

    // A name already taken (left by an earlier process of the same id) is passed over, never reused.
    explicit temp_dir(const std::string& prefix = "morvel") {
        static std::atomic<int> serial{0};
        do {
            dir = std::filesystem::temp_directory_path() /
                  utf8_path(prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
        } while (!std::filesystem::create_directory(dir));
    }
    ~temp_dir() {
        if (getpid() != owner) return;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string path(const std::string& name) const { return text(dir / utf8_path(name)); }
    // The folder itself, as UTF-8 text.
    std::string text() const { return text(dir); }

    static std::filesystem::path utf8_path(const std::string& s) {
        return std::filesystem::path(std::u8string(s.begin(), s.end()));
    }
    static std::string text(const std::filesystem::path& p) {
        const std::u8string u = p.u8string();
        return std::string(u.begin(), u.end());
    }
};

}  // namespace morvel_test
