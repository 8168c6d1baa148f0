#include "loudness/loudness.h"

#include <cmath>
#include <limits>
#include <string>

#include "error.h"

namespace stts {

namespace {

// The two K-weighting stages as published for 48 kHz (numerator b0 b1 b2, denominator 1 a1 a2).
constexpr double shelf_48k[5] = {1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                                 0.73248077421585};
constexpr double high_pass_48k[5] = {1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};

// Each stage is the bilinear transform of a second-order analog section with the denominator
// s^2 + s/Q + 1 at a prewarped frequency K = tan(pi f0 / rate); the shelf's numerator is
// Vh s^2 + Vb s/Q + 1. Those parameters follow exactly from the 48 kHz coefficients:
//   1 + a1 + a2 = 4 K^2 / A,  1 - a1 + a2 = 4 / A,  1 - a2 = 2 (K/Q) / A,  with A = 1 + K/Q + K^2,
//   b0 - b1 + b2 = 4 Vh / A,  b0 - b2 = 2 Vb (K/Q) / A;
// at another rate the same section is transformed again with K for the same f0.
struct Section {
    double angle;  // pi f0 / 48000
    double q;
    double vh, vb;
};

Section section_of(const double (&c)[5]) {
    const double b0 = c[0], b1 = c[1], b2 = c[2], a1 = c[3], a2 = c[4];
    const double k = std::sqrt((1 + a1 + a2) / (1 - a1 + a2));
    const double k_over_q = 2 * (1 - a2) / (1 - a1 + a2);
    return {std::atan(k), k / k_over_q, (b0 - b1 + b2) / (1 - a1 + a2), (b0 - b2) / (1 - a2)};
}

void design(const Section& s, uint32_t rate, bool shelf, double& b0, double& b1, double& b2, double& a1, double& a2) {
    const double k = std::tan(s.angle * 48000.0 / rate), kq = k / s.q, k2 = k * k;
    const double a0 = 1 + kq + k2;
    a1 = 2 * (k2 - 1) / a0;
    a2 = (1 - kq + k2) / a0;
    if (shelf) {
        b0 = (s.vh + s.vb * kq + k2) / a0;
        b1 = 2 * (k2 - s.vh) / a0;
        b2 = (s.vh - s.vb * kq + k2) / a0;
    } else {
        b0 = 1, b1 = -2, b2 = 1;  // the high pass keeps its published numerator at every rate
    }
}

double lufs(double mean_square) { return -0.691 + 10 * std::log10(mean_square); }

}  // namespace

LoudnessMeter::LoudnessMeter(uint32_t sample_rate) {
    if (sample_rate < min_rate || sample_rate > max_rate)
        throw Error::invalid_argument("the loudness meter cannot measure sound at " + std::to_string(sample_rate) +
                                      " Hz; it takes " + std::to_string(min_rate) + " to " + std::to_string(max_rate) +
                                      " Hz");
    static const Section shelf = section_of(shelf_48k), high_pass = section_of(high_pass_48k);
    design(shelf, sample_rate, true, shelf_.b0, shelf_.b1, shelf_.b2, shelf_.a1, shelf_.a2);
    design(high_pass, sample_rate, false, high_pass_.b0, high_pass_.b1, high_pass_.b2, high_pass_.a1, high_pass_.a2);
    step_ = (sample_rate + 5) / 10;
}

void LoudnessMeter::add(std::span<const float> samples) {
    for (const float x : samples) {
        const double y = high_pass_.run(shelf_.run(x));
        sum_ += y * y;
        if (++filled_ < step_) continue;
        // A 100 ms piece is complete: with the three before it, it closes a 400 ms block.
        if (++steps_ >= 4) blocks_.push_back((recent_[0] + recent_[1] + recent_[2] + sum_) / double(4 * step_));
        recent_[0] = recent_[1];
        recent_[1] = recent_[2];
        recent_[2] = sum_;
        sum_ = 0;
        filled_ = 0;
    }
}

double LoudnessMeter::integrated() const {
    constexpr double absolute_gate = -70.0, relative_gate = -10.0;
    // A sample that is not a number spoils every block from it on: the loudness is not a number either.
    if (!blocks_.empty() && std::isnan(blocks_.back())) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0;
    size_t count = 0;
    for (const double z : blocks_)
        if (lufs(z) > absolute_gate) sum += z, ++count;
    if (count == 0) return -std::numeric_limits<double>::infinity();
    const double gate = lufs(sum / double(count)) + relative_gate;
    sum = 0, count = 0;
    for (const double z : blocks_)
        if (lufs(z) > absolute_gate && lufs(z) > gate) sum += z, ++count;
    // Nothing passes only when an infinite block lifted the gate to infinity.
    return count ? lufs(sum / double(count)) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace stts
