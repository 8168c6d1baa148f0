// Noise sources of the generation: seeded Gaussian noise (ChaCha with 12 rounds, keyed from a 64-bit
// seed by the PCG32 step, normal draws scaled by the square root of the temperature), and a replay
// source.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace stts {

class Rng {
public:
    virtual ~Rng() = default;
    virtual float sample() = 0;
};

// One ChaCha block: the 16 output words for a key, the four words after the constants and key
// (block counter low and high, then the stream words), and a number of rounds (even).
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 8>& key, const std::array<uint32_t, 4>& tail,
                                      int rounds);
// The eight key words the PCG32 step makes from a 64-bit seed.
std::array<uint32_t, 8> pcg32_key(uint64_t seed);

// The ChaCha12 stream with a zero stream id and the block counter from 0, read through a buffer of four
// blocks (64 words).
class ChaCha12 {
public:
    explicit ChaCha12(uint64_t seed) : key_(pcg32_key(seed)) {}
    uint32_t next_u32();
    uint64_t next_u64();  // two consecutive words, the first the low half

private:
    std::array<uint32_t, 8> key_;
    std::array<uint32_t, 64> buffer_{};
    size_t index_ = 64;
    uint64_t counter_ = 0;
};

class NormalRng final : public Rng {
public:
    // std = sqrt(temperature) in single precision; a NaN or infinite std is refused with
    // "variation parameter is non-finite in (log)normal distribution".
    NormalRng(float temperature, uint64_t seed);
    // mean + std * z (a separate multiplication and addition), z a standard-normal draw.
    float sample() override;
    float std_dev() const { return std_; }

private:
    double standard_normal();
    ChaCha12 stream_;
    float mean_ = 0.0f;
    float std_;
    bool have_spare_ = false;
    double spare_ = 0.0;
};

class ReplayRng final : public Rng {
public:
    // Refuses an empty list with "ReplayRng needs at least one value".
    explicit ReplayRng(std::vector<float> values);
    // The values in turn, starting again after the last.
    float sample() override;

private:
    std::vector<float> values_;
    size_t position_ = 0;
};

}  // namespace stts
