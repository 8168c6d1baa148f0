// Shared pieces of the interpreter's tests: synthetic model files written once per test program, a
// clock the tests drive, a recorder of the five callbacks, and 16 kHz test sounds.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/live.h"
#include "maker/maker.h"
#include "maker/vad_maker.h"
#include "runtime/model.h"
#include "orsek/words.h"
#include "../support/temp_dir.h"

namespace live_test {

// A folder of synthetic model files, made on first use and removed at exit.
struct model_files {
    std::string dir;
    std::string orsek;         // random tiny Orsek
    std::string orsek_repeat;  // a word with a leading blank always wins: the repeat guard ends texts
    std::string orsek_long;    // a word without blanks always wins: the length guard ends texts
    std::string orsek_quiet;   // the end-of-turn word always wins: empty texts
    std::string mm;            // tiny ears with rows of Orsek's width
    std::string vad;           // the loudness-following speech detector
    int32_t repeat_id = -1, long_id = -1;
    std::string repeat_text, long_text;

    static const model_files& get() {
        static model_files f = make();
        return f;
    }

private:
    static void write(const std::string& kind, const std::string& out, std::map<std::string, std::string> opts) {
        maker_args a;
        a.out = out;
        a.size = "tiny";
        a.seed = 7;
        a.opts = std::move(opts);
        std::string err;
        if (!maker_run(kind, a, err)) {
            fprintf(stderr, "cannot make %s: %s\n", kind.c_str(), err.c_str());
            std::abort();
        }
    }
    static model_files make() {
        model_files f;
        static const morvel_test::temp_dir folder("morvel-live");
        f.dir = folder.dir.string();
        f.orsek = f.dir + "/orsek.gguf";
        f.mm = f.dir + "/orsek-mm.gguf";
        f.vad = f.dir + "/silero_vad.safetensors";
        write("orsek", f.orsek, {});
        write("ears", f.mm, {{"ears.out", "256"}});
        std::string err;
        if (!vad_maker_write(f.vad, vad_maker_loudness(), err)) std::abort();

        // Pick the forced words from the list itself.
        vek_file file;
        vek_words words;
        if (!file.load(f.orsek, false, false) || !words.load(file)) std::abort();
        for (int32_t id = 0; id < int32_t(words.words.size()); ++id) {
            if (words.types[size_t(id)] != 1) continue;
            const std::string t = words.text(&id, 1);
            bool letters = t.size() >= 2;
            for (size_t i = (t[0] == ' ' ? 1 : 0); i < t.size() && letters; ++i) letters = t[i] >= 'a' && t[i] <= 'z';
            if (!letters) continue;
            if (t[0] == ' ' && t.size() >= 3 && f.repeat_id < 0) {
                f.repeat_id = id;
                f.repeat_text = t;
            }
            if (t[0] != ' ' && f.long_id < 0) {
                f.long_id = id;
                f.long_text = t;
            }
        }
        if (f.repeat_id < 0 || f.long_id < 0) std::abort();
        f.orsek_repeat = f.dir + "/orsek-repeat.gguf";
        f.orsek_long = f.dir + "/orsek-long.gguf";
        f.orsek_quiet = f.dir + "/orsek-quiet.gguf";
        write("orsek", f.orsek_repeat, {{"favour", std::to_string(f.repeat_id)}});
        write("orsek", f.orsek_long, {{"favour", std::to_string(f.long_id)}});
        write("orsek", f.orsek_quiet, {{"favour", "im_end"}});
        return f;
    }
};

// Time moves only when the loop sleeps (10 ms a time); `on_sleep` runs a test's script at each sleep.
struct test_clock final : morvel_clock {
    std::atomic<int64_t> ns{0};
    std::function<void(double now)> on_sleep;
    double now() override { return double(ns.load()) * 1e-9; }
    void sleep(int64_t n) override {
        ns.fetch_add(n);
        if (on_sleep) on_sleep(now());
        std::this_thread::yield();
    }
};

// Everything the callbacks said, thread-safe.
struct recorder {
    std::mutex mutex;
    std::vector<std::string> logs, heard;
    std::vector<std::pair<int32_t, std::string>> writing;
    struct said_event {
        int32_t id;
        std::string heard, translation;
    };
    std::vector<said_event> said;
    std::vector<std::string> order;  // "w<id>" and "s<id>" in calling order
    std::map<int32_t, std::vector<float>> sound;

    morvel_events events() {
        morvel_events e;
        e.on_heard = [this](const std::string& t) {
            std::lock_guard l(mutex);
            heard.push_back(t);
        };
        e.on_writing = [this](int32_t id, const std::string& t) {
            std::lock_guard l(mutex);
            writing.emplace_back(id, t);
            order.push_back("w" + std::to_string(id));
        };
        e.on_said = [this](int32_t id, const std::string& h, const std::string& t) {
            std::lock_guard l(mutex);
            said.push_back({id, h, t});
            order.push_back("s" + std::to_string(id));
        };
        e.on_sound = [this](int32_t id, const float* s, uint64_t n) {
            std::lock_guard l(mutex);
            sound[id].insert(sound[id].end(), s, s + n);
        };
        e.on_log = [this](const std::string& line) {
            std::lock_guard l(mutex);
            logs.push_back(line);
        };
        return e;
    }
    std::vector<std::string> logs_with(const std::string& part) {
        std::lock_guard l(mutex);
        std::vector<std::string> out;
        for (const std::string& s : logs)
            if (s.find(part) != std::string::npos) out.push_back(s);
        return out;
    }
    std::vector<std::string> logs_starting(const std::string& prefix) {
        std::lock_guard l(mutex);
        std::vector<std::string> out;
        for (const std::string& s : logs)
            if (s.rfind(prefix, 0) == 0) out.push_back(s);
        return out;
    }
    std::string all_logs() {
        std::lock_guard l(mutex);
        std::string out;
        for (const std::string& s : logs) out += s + "\n";
        return out;
    }
};

// 16 kHz sounds: speech-band noise (the detector calls it speech), a 6 kHz tone (loud, but outside
// the detector's band) and a faint background.
inline std::vector<float> noise(double seconds, float amplitude, uint32_t seed) {
    std::vector<float> v(size_t(seconds * 16000));
    uint32_t x = seed * 2654435761u + 1;
    for (float& s : v) {
        x = x * 1664525u + 1013904223u;
        s = amplitude * (float(x >> 8) / float(1u << 24) * 2.0f - 1.0f);
    }
    return v;
}
inline std::vector<float> speech(double seconds, uint32_t seed = 1) { return noise(seconds, 0.2f, seed); }
inline std::vector<float> background(double seconds, uint32_t seed = 2) { return noise(seconds, 0.0005f, seed); }
inline std::vector<float> tone(double seconds) {
    std::vector<float> v(size_t(seconds * 16000));
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.2f * float(std::sin(2 * M_PI * 6000.0 * double(i) / 16000));
    return v;
}
inline std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace live_test
