// The audio finishing chain: a look-ahead compressor, a look-ahead peak limiter and a fixed gain, run in
// place, in order, on every decoded chunk. Each module keeps its envelope or gain and its look-ahead
// buffer between calls, so a stream processed in chunks of any size gives the same output as in one
// piece. Buffers are allocated when a module is built; processing allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace stts {

enum class Detector { Peak, Rms };

struct CompressorConfig {
    float threshold_db = 0, ratio = 1, attack_ms = 0, release_ms = 0, lookahead_ms = 0;
    Detector detector = Detector::Peak;
};

struct LimiterConfig {
    float lookahead_ms = 0;
    float ceiling_db = 0;  // its magnitude is the ceiling in dB below full scale
    float release_ms = 0;
};

struct GainConfig {
    float gain_db = 0;
};

class Compressor {
public:
    Compressor(uint32_t sample_rate, float threshold_db, float ratio, float attack_ms, float release_ms,
               float lookahead_ms, Detector detector);
    static Compressor from_config(uint32_t sample_rate, const CompressorConfig& c) {
        return Compressor(sample_rate, c.threshold_db, c.ratio, c.attack_ms, c.release_ms, c.lookahead_ms, c.detector);
    }
    void process(std::span<float> samples);
    void reset();
    size_t latency() const { return delay_.size(); }

private:
    std::vector<float> delay_;
    size_t position_ = 0;
    float threshold_, ratio_, attack_, release_;
    float envelope_ = 0.0f;
    Detector detector_;
};

class Limiter {
public:
    Limiter(uint32_t sample_rate, float lookahead_ms, float ceiling_db, float release_ms);
    static Limiter from_config(uint32_t sample_rate, const LimiterConfig& c) {
        return Limiter(sample_rate, c.lookahead_ms, c.ceiling_db, c.release_ms);
    }
    // The parts as they are (the ready-made chain sets them directly).
    Limiter(size_t window, float ceiling, float release);
    void process(std::span<float> samples);
    void reset();
    size_t latency() const { return window_.size(); }

private:
    std::vector<float> window_;
    size_t position_ = 0;
    float ceiling_, release_;
    float gain_ = 1.0f;
};

struct Gain {
    float factor = 1.0f;
};

using Module = std::variant<Compressor, Limiter, Gain>;

struct ModuleConfig {
    std::variant<CompressorConfig, LimiterConfig, GainConfig> settings;
    Module build(uint32_t sample_rate) const;
};

struct ChainConfig {
    std::vector<ModuleConfig> modules;
    uint32_t sample_rate = 0;
};

class Chain {
public:
    static Chain from_modules(uint32_t sample_rate, const std::vector<ModuleConfig>& modules);
    static Chain from_config(const ChainConfig& config) { return from_modules(config.sample_rate, config.modules); }
    // A gain of gain_db, then a 3 ms limiter at -1 dBFS releasing over 100 ms.
    static Chain gain_compressor_limiter(float gain_db, uint32_t sample_rate);

    void process(std::span<float> samples);
    void reset();
    size_t latency() const;
    const std::vector<Module>& modules() const { return modules_; }
    uint32_t sample_rate() const { return sample_rate_; }

private:
    std::vector<Module> modules_;
    uint32_t sample_rate_ = 0;
};

// exp(-1 / (rate * ms / 1000)) for a positive time, else 0.
float time_coefficient(uint32_t sample_rate, float ms);
// rate * ms / 1000 rounded half away from zero; 0 when negative (or not a number).
size_t lookahead_samples(uint32_t sample_rate, float ms);

}  // namespace stts
