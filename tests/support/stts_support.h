// Helpers shared by the voice engine's tests: the tensor error text of a call, seeded random tensors,
// closeness checks, and edited copies of a weight store. (The maker's tiny model folder: stts_folder.h.)
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "tensor/store.h"
#include "tensor/tensor.h"

namespace morvel_test {

// The text of the tensor error the call throws, or "(no error)".
inline std::string stts_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const stts::tensor::TensorError& e) {
        return e.text();
    }
    return "(no error)";
}

// Normal values of the given spread, drawn from rng (or from a generator of the given seed).
inline stts::tensor::Tensor stts_random(const stts::tensor::Shape& shape, std::mt19937& rng, float scale) {
    std::normal_distribution<float> n(0.0f, scale);
    size_t count = 1;
    for (size_t d : shape) count *= d;
    std::vector<float> v(count);
    for (float& x : v) x = n(rng);
    return stts::tensor::Tensor::from_vector(std::move(v), shape);
}
inline stts::tensor::Tensor stts_random(const stts::tensor::Shape& shape, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    return stts_random(shape, rng, scale);
}

// Element by element within tol relative to (1 + |b|).
inline void stts_expect_close(const stts::tensor::Tensor& a, const stts::tensor::Tensor& b, double tol) {
    ASSERT_EQ(a.shape(), b.shape());
    const std::vector<float> x = a.to_vector(), y = b.to_vector();
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], tol * (1 + std::fabs(y[i]))) << i;
}

// A copy of a store with some keys left out and some added or replaced.
inline std::shared_ptr<stts::tensor::WeightSource> stts_edited(
    const stts::tensor::WeightPath& from, const std::vector<std::string>& drop,
    const std::vector<std::pair<std::string, stts::tensor::Tensor>>& put = {}) {
    auto s = std::make_shared<stts::tensor::WeightSource>();
    for (const std::string& k : from.source()->keys())
        if (std::find(drop.begin(), drop.end(), k) == drop.end()) s->insert(k, from.source()->get_any(k));
    for (const auto& [k, t] : put) s->insert(k, t);
    return s;
}

// What the spans opened by f write when they close, at the trace level: one line per span, its open
// spans first ("transformer-layer:attn: stts::transformer: close"), the time left out. The level is warn
// again afterwards.
inline std::vector<std::string> stts_span_lines(const std::function<void()>& f) {
    stts::log::set_level(stts::log::Level::trace);
    testing::internal::CaptureStderr();
    f();
    const std::string text = testing::internal::GetCapturedStderr();
    stts::log::set_level(stts::log::Level::warn);
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("trace ", 0) != 0) continue;
        line = line.substr(6, line.find(" time.busy=") - 6);
        lines.push_back(line);
    }
    return lines;
}

// How many of the lines equal `line`.
inline size_t stts_count(const std::vector<std::string>& lines, const std::string& line) {
    return size_t(std::count(lines.begin(), lines.end(), line));
}

}  // namespace morvel_test
