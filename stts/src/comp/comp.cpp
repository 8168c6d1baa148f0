/*
 * Builds and runs a chain of level-control modules over blocks of samples. Settings in dB and
 * milliseconds are turned once, at build time, into linear factors, per-sample smoothing
 * coefficients and buffer lengths. Chain then hands the whole block to each module in turn, so
 * each one works on the output of the one before. The Compressor and Limiter measure the incoming
 * sample but apply the gain to an older one from a ring buffer, and that delay is what latency
 * reports.
 */
#include "comp/comp.h"

#include <algorithm>
#include <cmath>

namespace stts {

// The result is the share of a gap that remains after one sample. At 48000 Hz and 10 ms it is
// exp(-1/480), about 0.9979, so after 480 samples about 37% of the gap is left. A result of 0
// means no smoothing at all.
float time_coefficient(uint32_t sample_rate, float ms) {
    if (!(ms > 0.0f)) return 0.0f;
    return std::exp(-1.0f / (static_cast<float>(sample_rate) * (ms * 0.001f)));
}

size_t lookahead_samples(uint32_t sample_rate, float ms) {
    const float n = std::round(static_cast<float>(sample_rate) * (ms * 0.001f));
    // Written as a negation so that NaN is caught too; converting NaN or a negative float to
    // size_t is undefined. As an example, 44100 Hz and 3 ms give 132.3, which becomes 132.
    if (!(n > 0.0f)) return 0;
    // A look-ahead beyond any real use (an hour at the highest rates) is cut to keep the buffer sane.
    constexpr float most = 1u << 30;
    return static_cast<size_t>(std::min(n, most));
}

Compressor::Compressor(uint32_t sample_rate, float threshold_db, float ratio, float attack_ms, float release_ms,
                       float lookahead_ms, Detector detector)
    : delay_(lookahead_samples(sample_rate, lookahead_ms), 0.0f),
      threshold_(threshold_db),
      ratio_(std::isnan(ratio) ? 1.0f : std::max(ratio, 1.0f)),
      attack_(time_coefficient(sample_rate, attack_ms)),
      release_(time_coefficient(sample_rate, release_ms)),
      detector_(detector) {}

void Compressor::process(std::span<float> samples) {
    // The slope is dB of gain per dB above the threshold. Ratio 4 gives -0.75, so a level 8 dB
    // over gets -6 dB, a factor of about 0.5, and ends 2 dB over.
    const float slope = 1.0f / ratio_ - 1.0f;
    float envelope = envelope_;
    const size_t d = delay_.size();
    for (float& sample : samples) {
        const float x = sample;
        // In Rms mode the envelope smooths squared samples, so it holds a mean square and needs
        // the root below before the conversion to dB.
        const float level = detector_ == Detector::Rms ? x * x : std::fabs(x);
        const float coefficient = level > envelope ? attack_ : release_;
        envelope = level + coefficient * (envelope - level);
        const float detected = detector_ == Detector::Rms ? std::sqrt(std::max(envelope, 0.0f)) : envelope;
        // The small offset keeps log10 away from zero; silence reads as -400 dB.
        const float level_db = 20.0f * std::log10(detected + 1e-20f);
        const float gain = level_db > threshold_ ? std::pow(10.0f, 0.05f * (slope * (level_db - threshold_))) : 1.0f;
        if (d > 0) {
            // The oldest sample is read before its slot is overwritten, which makes the delay
            // exactly d samples. The gain, computed from x, therefore starts to fall before x
            // itself comes out.
            const float taken = delay_[position_];
            delay_[position_] = x;
            position_ = position_ + 1 == d ? 0 : position_ + 1;
            sample = taken * gain;
        } else {
            sample = x * gain;
        }
    }
    envelope_ = envelope;
}

void Compressor::reset() {
    envelope_ = 0.0f;
    std::fill(delay_.begin(), delay_.end(), 0.0f);
    position_ = 0;
}

// The absolute value makes ceilings of 1 and -1 mean the same, a factor of about 0.891.
Limiter::Limiter(uint32_t sample_rate, float lookahead_ms, float ceiling_db, float release_ms)
    : Limiter(lookahead_samples(sample_rate, lookahead_ms), std::pow(10.0f, -std::fabs(ceiling_db) * 0.05f),
              time_coefficient(sample_rate, release_ms)) {}

Limiter::Limiter(size_t window, float ceiling, float release) : window_(window, 0.0f), ceiling_(ceiling), release_(release) {}

void Limiter::process(std::span<float> samples) {
    const size_t n = window_.size();
    for (float& sample : samples) {
        const float x = sample;
        float taken = x, peak = std::fabs(x);
        if (n > 0) {
            taken = window_[position_];
            window_[position_] = x;
            position_ = position_ + 1 == n ? 0 : position_ + 1;
            peak = 0.0f;
            // The whole window is scanned for every sample, so the cost grows with the look-ahead.
            // A NaN fails the comparison and does not reach the gain.
            for (const float v : window_) peak = std::fabs(v) > peak ? std::fabs(v) : peak;
        }
        const float target = peak > ceiling_ ? ceiling_ / peak : 1.0f;
        // The gain drops to a lower target at once and climbs back gradually: from 0.5 towards 1
        // with a release of 0.9, the next value is 0.55.
        gain_ = target < gain_ ? target : target + release_ * (gain_ - target);
        sample = taken * gain_;
    }
}

void Limiter::reset() {
    gain_ = 1.0f;
    std::fill(window_.begin(), window_.end(), 0.0f);
    position_ = 0;
}

Module ModuleConfig::build(uint32_t sample_rate) const {
    if (const auto* c = std::get_if<CompressorConfig>(&settings)) return Compressor::from_config(sample_rate, *c);
    if (const auto* l = std::get_if<LimiterConfig>(&settings)) return Limiter::from_config(sample_rate, *l);
    return Gain{std::pow(10.0f, std::get<GainConfig>(settings).gain_db * 0.05f)};
}

Chain Chain::from_modules(uint32_t sample_rate, const std::vector<ModuleConfig>& modules) {
    Chain c;
    c.sample_rate_ = sample_rate;
    c.modules_.reserve(modules.size());
    for (const ModuleConfig& m : modules) c.modules_.push_back(m.build(sample_rate));
    return c;
}

Chain Chain::gain_compressor_limiter(float gain_db, uint32_t sample_rate) {
    Chain c;
    c.sample_rate_ = sample_rate;
    c.modules_.push_back(Gain{std::pow(10.0f, gain_db * 0.05f)});
    // These arguments are already in final form: 0.8912509 is -1 dB as a factor, and 0.1 is the
    // release in seconds. No Compressor is added.
    c.modules_.push_back(Limiter(lookahead_samples(sample_rate, 3.0f), 0.8912509f,
                                 std::exp(-1.0f / (static_cast<float>(sample_rate) * 0.1f))));
    return c;
}

void Chain::process(std::span<float> samples) {
    if (modules_.empty() || samples.empty()) return;
    for (Module& m : modules_) {
        if (auto* c = std::get_if<Compressor>(&m)) {
            c->process(samples);
        } else if (auto* l = std::get_if<Limiter>(&m)) {
            l->process(samples);
        } else {
            const float f = std::get<Gain>(m).factor;
            for (float& s : samples) s *= f;
        }
    }
}

// A Gain carries nothing from one sample to the next, so it is skipped.
void Chain::reset() {
    for (Module& m : modules_) {
        if (auto* c = std::get_if<Compressor>(&m)) c->reset();
        else if (auto* l = std::get_if<Limiter>(&m)) l->reset();
    }
}

// The modules run in series, so their delays add up, in samples: look-aheads of 144 and 240 give
// 384. A Gain adds none.
size_t Chain::latency() const {
    size_t total = 0;
    for (const Module& m : modules_) {
        if (const auto* c = std::get_if<Compressor>(&m)) total += c->latency();
        else if (const auto* l = std::get_if<Limiter>(&m)) total += l->latency();
    }
    return total;
}

}  // namespace stts
