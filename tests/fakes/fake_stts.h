// A scripted stand-in for the Sirel engine's flat interface (stts_*), for the interpreter's tests:
// each speak delivers the scripted chunks of 24 kHz sound, or fails, and records what it was asked.
#pragma once
#include <cstdint>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct fake_stts_script {
    std::mutex mutex;
    // Opening.
    bool fail_new = false;
    std::string new_error = "the fake engine was told to fail";
    std::vector<std::string> voices{"default", "anna"};
    // Speaking: the chunks of one speak (when `make` is set, it gives them from the text instead).
    std::vector<std::vector<float>> chunks;
    std::function<std::vector<std::vector<float>>(const std::string& text)> make;
    std::string fail_text;  // a speak of exactly this text fails
    std::string fail_reason = "the fake engine failed on purpose";
    int chunk_sleep_ms = 0;         // real pause after each chunk
    std::atomic<bool> held{false};  // while true, a speak waits before its last chunk (a test lets it go)
    double first_audio_ms = 40;
    // What was asked, in order.
    std::vector<std::string> texts;
    std::vector<uint64_t> seeds;
    int stopped_by_callback = 0;  // speaks that ended because the callback said stop
    int speaks_done = 0;

    void reset();
};

fake_stts_script& fake_stts();

// Sound helpers (24 kHz).
std::vector<float> fake_quiet(size_t n, float amplitude = 0.0f);
std::vector<float> fake_loud(size_t n, float amplitude = 0.3f);
