// Collects what a capture thread delivers (samples, block sizes, rates, stop reasons) and lets the test
// wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sound/mic.h"

namespace morvel_test {

struct sound_sink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<float> samples;
    std::vector<int> counts;
    std::vector<double> rates;
    std::vector<std::string> stops;

    morvel_samples_fn samples_fn() {
        return [this](const float* s, int n, double rate) {
            std::lock_guard<std::mutex> l(m);
            samples.insert(samples.end(), s, s + n);
            counts.push_back(n);
            rates.push_back(rate);
            cv.notify_all();
        };
    }
    morvel_stopped_fn stopped_fn() {
        return [this](const std::string& why) {
            std::lock_guard<std::mutex> l(m);
            stops.push_back(why);
            cv.notify_all();
        };
    }
    // Waits (10 s at most by default, so a fault fails instead of hanging) until the predicate holds.
    template <class P>
    bool wait(P p, std::chrono::seconds most = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, most, [&] { return p(); });
    }
};

}  // namespace morvel_test
