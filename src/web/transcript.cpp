// Transcript writer. Files are created exclusively: an existing transcript is never emptied or
// overwritten, whatever names of the same minute are taken already.
#include "web/transcript.h"

#include <cerrno>
#include <cstring>

#include "os/clock.h"
#include "os/files.h"
#include "os/paths.h"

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
    return "can't write a transcript in " + os_native_path(folder) + ": " + why;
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
    pending_bytes += entry.size();
    pending.push_back(std::move(entry));
    while (pending_bytes > max_pending && pending.size() > 1) {
        pending_bytes -= pending.front().size();
        pending.pop_front();
    }

    std::string result;
    if (!file) {
        std::string why;
        const std::string base = os_join(os_native_path(folder), format_time(tm, "%Y-%m-%d %H.%M"));
        std::string path = base + ".txt";
        std::FILE* f = nullptr;
        if (os_make_dirs(folder, why)) {
            for (int i = 2;; ++i) {
                int err = 0;
                f = os_create_new(path, err, why);  // never opens a taken name
                if (f || err != EEXIST) break;
                if (i > max_numbered) {
                    why = "too many transcripts in one minute";
                    break;
                }
                path = base + " " + std::to_string(i) + ".txt";
            }
        }
        file_path = path;
        if (!f) return failed(why);
        // Unbuffered: what a write reports is what reached the file.
        std::setvbuf(f, nullptr, _IONBF, 0);
        file = f;
        file_bytes = 0;
        bom_due = true;
        result = "transcript: " + file_path;
    }
    static const std::string bom = "\xEF\xBB\xBF";
    while (bom_due || !pending.empty()) {
        const std::string& next = bom_due ? bom : pending.front();
        errno = 0;
        const size_t n = std::fwrite(next.data(), 1, next.size(), file);
        if (n != next.size()) {
            const int e = errno;
            std::clearerr(file);
            // What part of the entry got in is cut off again, so the file ends with a whole entry.
            if (n > 0) os_truncate(file, file_bytes);
            std::string line = failed(e ? std::strerror(e) : "a short write");
            return result.empty() ? line : result + "\n" + line;
        }
        file_bytes += n;
        if (bom_due) {
            bom_due = false;
            continue;
        }
        pending_bytes -= n;
        pending.pop_front();
    }
    if (failure_reported) {
        failure_reported = false;
        std::lock_guard lk(error_mutex);
        last_error.clear();
    }
    return result;
}
