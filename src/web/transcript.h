// Dated transcript files: every finished sentence pair goes into "YYYY-MM-DD HH.MM.txt" in a folder;
// a pause of more than 90 minutes starts a new file.
#pragma once
#include <chrono>
#include <deque>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

class transcript_file {
public:
    std::string folder;     // UTF-8; empty means no transcripts
    std::string file_path;  // the file being written, or the last one tried

    // Clocks, replaceable in tests; empty means the system's steady clock and local time.
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    std::function<std::tm()> local_now;

    transcript_file() = default;
    transcript_file(const transcript_file&) = delete;
    transcript_file& operator=(const transcript_file&) = delete;
    ~transcript_file();

    // Writes one entry; returns a line for the log ("transcript: <path>" when a new file was started,
    // "can't write a transcript in <folder>: <the system's reason>" on the first failure in a row) or an
    // empty string. The folder is made when it is missing. An entry goes into the file whole or not at
    // all: one that could not be written (a full disk, a file-size limit) is cut back out of the file,
    // kept (the newest entries up to max_pending bytes) and written before the next one, when writing
    // works again.
    std::string add(const std::string& heard, const std::string& translation);

    // The reason of the failure in progress ("" while writing works), for the room screen.
    std::string error() const;

    static constexpr size_t max_pending = size_t(1) << 20;

private:
    std::FILE* file = nullptr;
    std::chrono::steady_clock::time_point last_add{};
    bool failure_reported = false;
    std::deque<std::string> pending;  // entries not yet on disk, oldest first
    size_t pending_bytes = 0;
    bool bom_due = false;     // the new file's byte-order mark is not on disk yet
    uint64_t file_bytes = 0;  // the file's length: whole entries only
    mutable std::mutex error_mutex;
    std::string last_error;

    std::string failed(const std::string& why);
};
