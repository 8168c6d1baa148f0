// Built with -ffp-contract=off: each draw is a separate multiplication and addition.
#include "flow_lm/rng.h"

#include <cmath>

#include "tensor/tensor_error.h"

namespace stts {

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the callers pass 16, 12, 8 and 7.
inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    a += b, d ^= a, d = rotl(d, 16);
    c += d, b ^= c, b = rotl(b, 12);
    a += b, d ^= a, d = rotl(d, 8);
    c += d, b ^= c, b = rotl(b, 7);
}

}  // namespace

std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 8>& key, const std::array<uint32_t, 4>& tail, int rounds) {
    std::array<uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, key[0], key[1], key[2], key[3],
                                   key[4],     key[5],     key[6],     key[7],     tail[0], tail[1], tail[2], tail[3]};
    std::array<uint32_t, 16> x = in;
    // One pass is two rounds, four column mixes and then four diagonal ones, so 12 rounds take six
    // passes.
    for (int r = 0; r < rounds; r += 2) {
        quarter(x[0], x[4], x[8], x[12]);
        quarter(x[1], x[5], x[9], x[13]);
        quarter(x[2], x[6], x[10], x[14]);
        quarter(x[3], x[7], x[11], x[15]);
        quarter(x[0], x[5], x[10], x[15]);
        quarter(x[1], x[6], x[11], x[12]);
        quarter(x[2], x[7], x[8], x[13]);
        quarter(x[3], x[4], x[9], x[14]);
    }
    // Adding the input back keeps the block from being undone: the rounds alone are reversible and
    // would give back the key.
    for (int i = 0; i < 16; ++i) x[i] += in[i];
    return x;
}

std::array<uint32_t, 8> pcg32_key(uint64_t seed) {
    std::array<uint32_t, 8> key{};
    uint64_t state = seed;
    for (uint32_t& word : key) {
        // The state steps before the first word is made, so even a zero seed starts from a
        // non-zero state.
        state = state * 6364136223846793005ull + 11634580027462260723ull;
        const uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
        const uint32_t rot = static_cast<uint32_t>(state >> 59);
        // The mask turns a left shift of 32 into 0 when rot is 0, avoiding undefined behaviour.
        word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
    }
    return key;
}

uint32_t ChaCha12::next_u32() {
    // index_ starts at 64, so the first call fills the buffer with blocks 0 to 3 and later refills
    // carry on from the counter.
    if (index_ >= buffer_.size()) {
        for (size_t b = 0; b < 4; ++b) {
            const std::array<uint32_t, 16> block = chacha_block(
                key_, {static_cast<uint32_t>(counter_), static_cast<uint32_t>(counter_ >> 32), 0, 0}, 12);
            for (size_t i = 0; i < 16; ++i) buffer_[b * 16 + i] = block[i];
            ++counter_;
        }
        index_ = 0;
    }
    return buffer_[index_++];
}

uint64_t ChaCha12::next_u64() {
    // Separate statements fix the order of the reads: words 1 then 2 give 0x0000000200000001.
    const uint64_t lo = next_u32();
    const uint64_t hi = next_u32();
    return (hi << 32) | lo;
}

NormalRng::NormalRng(float temperature, uint64_t seed) : stream_(seed), std_(std::sqrt(temperature)) {
    // A negative temperature has a NaN square root and is refused here; zero passes and makes
    // every draw equal the mean.
    if (!std::isfinite(std_))
        throw tensor::TensorError::message("variation parameter is non-finite in (log)normal distribution");
}

double NormalRng::standard_normal() {
    // Box-Muller over 53-bit uniforms from 64-bit outputs; the second value of each pair is kept for the
    // next draw.
    if (have_spare_) {
        have_spare_ = false;
        return spare_;
    }
    double u1;
    do {
        // Dropping 11 bits leaves 53, which scale to [0, 1). Zero is drawn again because its
        // logarithm is infinite.
        u1 = static_cast<double>(stream_.next_u64() >> 11) * 0x1.0p-53;
    } while (u1 <= 0.0);
    const double u2 = static_cast<double>(stream_.next_u64() >> 11) * 0x1.0p-53;
    const double r = std::sqrt(-2.0 * std::log(u1)), a = 6.283185307179586 * u2;
    // The next call returns this without touching the stream, so two draws share one pair of
    // uniforms.
    spare_ = r * std::sin(a);
    have_spare_ = true;
    return r * std::cos(a);
}

float NormalRng::sample() {
    const float z = static_cast<float>(standard_normal());
    const float scaled = std_ * z;
    return mean_ + scaled;
}

ReplayRng::ReplayRng(std::vector<float> values) : values_(std::move(values)) {
    if (values_.empty()) throw tensor::TensorError::message("ReplayRng needs at least one value");
}

float ReplayRng::sample() {
    const float v = values_[position_];
    // Wraps by modulo, which the constructor's refusal of an empty list keeps from dividing by
    // zero.
    position_ = (position_ + 1) % values_.size();
    return v;
}

}  // namespace stts
