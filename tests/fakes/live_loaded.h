// The interpreter on the test clock with the scripted voice engine, shared by the loop's test files.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_stts.h"
#include "fakes/live_fixture.h"

namespace live_test {

// A loaded interpreter with the test clock (Sirel voice = the fake engine; English heard by default).
struct loaded {
    morvel_live live;
    std::shared_ptr<test_clock> clk = std::make_shared<test_clock>();
    recorder rec;
    std::atomic<bool> stop{false};

    explicit loaded(const std::string& orsek, bool with_vad = true, bool english = true) {
        fake_stts().reset();
        live.clock_source = clk;
        EXPECT_TRUE(live.load(orsek, model_files::get().mm, 2, "fake-voice", "", true)) << live.error;
        if (with_vad) {
            EXPECT_TRUE(live.vad.load(model_files::get().vad)) << live.vad.error;
        }
        live.english_heard = english;
    }
    // Runs the loop on a thread until the test clock reaches `until` seconds of idle time.
    void run_until(double until, std::function<void(double)> script = {}) {
        clk->on_sleep = [this, until, script](double t) {
            if (script) script(t);
            if (t >= until) stop = true;
        };
        morvel_events ev = rec.events();
        std::thread th([&] { live.run(ev, stop); });
        th.join();
    }
    void push(const std::vector<float>& s) { live.push(s.data(), s.size()); }
};

// (start, end) of every "heard a-b s" line.
inline std::vector<std::pair<double, double>> heard_spans(recorder& rec) {
    std::vector<std::pair<double, double>> out;
    std::regex re(R"(^heard ([0-9.]+)-([0-9.]+) s)");
    for (const std::string& l : rec.logs_starting("heard ")) {
        std::smatch m;
        if (std::regex_search(l, m, re)) out.emplace_back(std::stod(m[1]), std::stod(m[2]));
    }
    return out;
}

// A script for run_until that gives the loop the sound as the test clock reaches it, as it would come live.
inline std::function<void(double)> live_feed(loaded& l, const std::vector<float>& sound, size_t& given) {
    return [&l, &sound, &given](double t) {
        const size_t due = std::min(sound.size(), size_t(t * 16000));
        if (due > given) l.live.push(sound.data() + given, due - given);
        given = std::max(given, due);
    };
}

}  // namespace live_test
