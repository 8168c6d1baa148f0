// A scripted Whisper ear for the interpreter's tests: files named "fake:..." load; every hearing is
// recorded, takes `speed` seconds of the test's clock per second of sound (through `spend`), and hears
// "말" with two word ids.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct fake_whisper_script {
    struct call {
        bool on = false;  // hear_on (with the sound before it) rather than hear_as
        int samples = 0;
        int start = 0;    // hear_on: where the piece starts in the samples
        int earlier = 0;  // hear_on: word ids of the pieces before it
        std::string lang;
        std::string prompt;  // hear_as
    };
    std::mutex mutex;
    double speed = 0.2;
    std::function<void(double seconds)> spend;
    std::vector<call> calls;

    void reset();
};

fake_whisper_script& fake_whisper();
