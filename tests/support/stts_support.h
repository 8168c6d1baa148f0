// Helpers shared by the voice engine's model tests: the tensor error text of a call, seeded random
// tensors, closeness checks, the maker's tiny model folder, and edited copies of a weight store.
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

#include "checkpoint/config.h"
#include "loader/weights.h"
#include "maker/sirel_maker.h"
#include "support/temp_dir.h"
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

inline stts::tensor::Tensor stts_random(const stts::tensor::Shape& shape, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, scale);
    size_t count = 1;
    for (size_t d : shape) count *= d;
    std::vector<float> v(count);
    for (float& x : v) x = n(rng);
    return stts::tensor::Tensor::from_vector(std::move(v), shape);
}

// Element by element within tol relative to (1 + |b|).
inline void stts_expect_close(const stts::tensor::Tensor& a, const stts::tensor::Tensor& b, double tol) {
    ASSERT_EQ(a.shape(), b.shape());
    const std::vector<float> x = a.to_vector(), y = b.to_vector();
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], tol * (1 + std::fabs(y[i]))) << i;
}

// The maker's tiny Sirel folder, read once per test program.
struct stts_tiny_folder {
    temp_dir dir{"stts_tiny"};
    stts::TTSConfig config;
    stts::tensor::WeightPath weights{nullptr};
    explicit stts_tiny_folder(uint64_t seed) {
        std::string err;
        if (!sirel_write_model_folder(dir.path("m"), true, seed, err)) throw std::runtime_error(err);
        config = stts::checkpoint::read_config(dir.path("m/config.json"));
        weights = stts::loader::load_weights(dir.path("m/model.safetensors"));
    }
    std::string path(const std::string& name) const { return dir.path("m/" + name); }
};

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

}  // namespace morvel_test
