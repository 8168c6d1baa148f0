// Transcript writer. Files are created exclusively: an existing transcript is never emptied or
// overwritten, whatever names of the same minute are taken already.
#include "web/transcript.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "os/clock.h"

namespace {

std::string format_time(const std::tm& tm, const char* format) {
    char text[64];
    size_t n = std::strftime(text, sizeof text, format, &tm);
    return std::string(text, n);
}

// Beyond this many files in one minute something is wrong with the folder; give up.
constexpr int max_numbered = 100000;

}  // namespace

transcript_file::~transcript_file() {
    if (file) std::fclose(file);
}

std::string transcript_file::failed(const std::string& why) {
    {
        std::lock_guard lk(error_mutex);
        last_error = why;
    }
    if (failure_reported) return {};
    failure_reported = true;
    return "can't write a transcript in " + folder + ": " + why;
}

std::string transcript_file::error() const {
    std::lock_guard lk(error_mutex);
    return last_error;
}

std::string transcript_file::add(const std::string& heard, const std::string& translation) {
    if (folder.empty()) return {};
    auto now = steady_now ? steady_now() : std::chrono::steady_clock::now();
    if (file && now - last_add > std::chrono::seconds(5400)) {
        std::fclose(file);
        file = nullptr;
    }
    last_add = now;
    const std::tm tm = local_now ? local_now() : os_local_time();

    std::string entry = format_time(tm, "%H:%M:%S");
    entry += "\r\n";
    entry += heard;
    entry += "\r\n";
    entry += translation;
    entry += "\r\n\r\n";
    // Entries that wait for the disk are kept, the oldest let go first past the cap.
    pending += entry;
    if (pending.size() > max_pending) pending.erase(0, pending.size() - max_pending);

    std::string result;
    if (!file) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        const std::string base = folder + "/" + format_time(tm, "%Y-%m-%d %H.%M");
        std::string path = base + ".txt";
        std::FILE* f = nullptr;
        for (int i = 2;; ++i) {
            errno = 0;
            f = std::fopen(path.c_str(), "wbx");  // exclusive: fails with EEXIST on a taken name
            if (f || errno != EEXIST || i > max_numbered) break;
            path = base + " " + std::to_string(i) + ".txt";
        }
        file_path = path;
        if (!f) return failed(errno ? std::strerror(errno) : "too many transcripts in one minute");
        // Unbuffered: what a write reports is what reached the file.
        std::setvbuf(f, nullptr, _IONBF, 0);
        file = f;
        pending.insert(0, "\xEF\xBB\xBF");
        result = "transcript: " + file_path;
    }
    errno = 0;
    const size_t n = std::fwrite(pending.data(), 1, pending.size(), file);
    pending.erase(0, n);
    if (!pending.empty()) {
        const int e = errno;
        std::clearerr(file);
        std::string line = failed(e ? std::strerror(e) : "a short write");
        return result.empty() ? line : result + "\n" + line;
    }
    if (failure_reported) {
        failure_reported = false;
        std::lock_guard lk(error_mutex);
        last_error.clear();
    }
    return result;
}
