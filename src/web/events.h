// What the interpreter reports, turned into event-stream events ("ko", "w", "en", "sp") and the
// transcript; and the log sink that stamps, prints and keeps the program's log lines.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class morvel_server;
class transcript_file;

// The four event senders. Program start-up owns one and wires morvel_events to its methods.
struct morvel_event_senders {
    morvel_server& server;
    transcript_file& transcript;
    std::atomic<bool> english_spoken{true};       // this run hears English (set between runs)
    std::atomic<int> id_base{0};                  // added to every sentence id of this run
    std::atomic<int> next_id_base{0};             // one past the highest id sent so far
    std::function<void(const std::string&)> log;  // where on_said logs the transcript's news

    morvel_event_senders(morvel_server& s, transcript_file& t) : server(s), transcript(t) {}

    void heard(const std::string& text);                                          // on_heard
    void writing(int id, const std::string& text);                                // on_writing
    void said(int id, const std::string& heard, const std::string& translation);  // on_said
    void sound(int id, const float* samples, size_t count);                       // on_sound
};

// The log sink (on_log): "%8.2f  " seconds since start, then the text; printed, flushed and kept.
struct morvel_log_sink {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::mutex mutex;                // guards lines
    std::vector<std::string> lines;  // oldest first; over 400, the oldest 100 go
    std::FILE* out = stdout;
    std::function<std::chrono::steady_clock::time_point()> now;  // for tests; empty: steady clock

    void operator()(const std::string& text);
};

// Samples to 16-bit values as the "sp" event carries them: clamped to +-32767, NaN to 32767.
int16_t morvel_sample16(float x);
