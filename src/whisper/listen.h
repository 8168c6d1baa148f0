// Whisper hearing, as the interpreter sees it: the hearing front `vek_listen` and its result `vek_heard`.
// This build has no Whisper recogniser yet: `load` fails with a plain reason and Orsek's ears hear instead.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct vek_team;

struct vek_laugh_span {
    double from_s = 0;
    double to_s = 0;
};

// The result of one hearing.
struct vek_heard {
    std::string text;
    std::string lang;
    float english_p = 0;
    float korean_p = 0;
    std::string english;
    std::string korean;
    float english_score = 0;
    float korean_score = 0;
    double total_ms = 0;
    double first_ms = 0;
    double speech_s = -1.0;
    std::vector<vek_laugh_span> laughs;
    std::vector<int32_t> ids;
    bool heard_twice = false;
};

struct vek_listen {
    bool reuse_encoding = true;
    bool always_both = false;
    bool flash_attention = true;
    bool letter_filter = true;
    bool compare = true;
    double compare_below_s = 2.5;
    float sure_p = 0.95f;
    bool speech_check = true;
    bool in_house = false;
    vek_team* team = nullptr;
    bool laugh_marks = false;
    bool gpu = false;
    int32_t threads = 2;
    std::string error;

    bool load(const std::string& path, int32_t threads);
    bool load_vad(const std::string& path);
    vek_heard hear_as(const float* samples, int32_t n, const char* lang, const std::string& prompt, double margin);
    vek_heard hear_on(const float* samples, int32_t n, int32_t start, const std::vector<int32_t>& earlier,
                      const char* lang, double margin);
};
