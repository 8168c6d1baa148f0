// A scripted stand-in for Orsek's own voice (code generator, codec decoder and talker), for the
// interpreter's tests: loading succeeds or fails on request, and each text yields a fixed number of
// frames of scripted sound.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct fake_talk_script {
    bool fail_load = false;
    int frames_per_text = 3;      // frames made for each text
    int quiet_frames = 1;         // of them, the first few are quiet
    size_t frame_samples = 1920;  // 80 ms at 24 kHz
    struct begun {
        std::string text;
        uint32_t seed;
        bool prompt_now;
    };
    std::vector<begun> begins;  // every begin_sentences call
    int heads_set = 0;

    void reset() { *this = fake_talk_script{}; }
};

fake_talk_script& fake_talk();
