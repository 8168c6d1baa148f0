// Orsek's memory codec (vek_ogg): per attention layer, key-value head and side a linear transform with
// the variance of every coefficient; rows are squeezed to a bit plan, outliers travel as halves.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bit writer, least significant bit first. Fields are at most 16 bits wide.
struct vek_bits_out {
    std::vector<uint8_t> bytes;  // whole bytes written so far
    uint64_t buf = 0;            // pending bits in the low end
    int32_t count = 0;           // pending bits, below 8 between writes

    void put(uint32_t value, int32_t w);
    // Appends the last partial byte (unused high bits zero), if any; the stream is complete.
    void finish();
};

// Bit reader over `size` bytes, least significant bit first. Past the end it reads zero bits and
// counts the bytes it made up in `used`, so past_end() tells a short stream from a whole one.
struct vek_bits_in {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t used = 0;  // bytes taken (made-up zero bytes included)
    uint64_t buf = 0;
    int32_t count = 0;  // bits available in buf

    vek_bits_in() = default;
    vek_bits_in(const uint8_t* d, size_t n) : data(d), size(n) {}
    uint32_t get(int32_t w);  // w <= 16
    bool past_end() const { return used > size; }
};

struct vek_ogg {
    static constexpr int32_t max_head_dim = 128;  // outlier positions are written in 7 bits
    static constexpr int32_t max_outliers = 15;   // their count is written in 4 bits

    struct codec {
        std::vector<float> enc;  // head_dim x head_dim; row j for input element j
        std::vector<float> dec;  // head_dim x head_dim; row k is coefficient k's direction
        std::vector<float> mu;   // head_dim: mean row
        std::vector<float> lam;  // head_dim: variance of each coefficient
    };

    int32_t layers = 0;
    int32_t heads = 0;
    int32_t head_dim = 0;
    int32_t sink = 0;
    std::vector<codec> codecs;  // (layer x heads + head) x 2 + side (0 keys, 1 values)
    std::string error;          // why load() failed

    // Reads a codec file; false (with `error` set) when it cannot be read or does not make sense.
    bool load(const std::string& path);

    // The codec of layer a, head h, side s; callers keep the indices within the sizes.
    const codec& at(int32_t a, int32_t h, int32_t s) const { return codecs[(size_t(a) * heads + h) * 2 + s]; }

    // True when this codec can squeeze the memory of a model with these sizes: at least `attn_layers`
    // layers, the same heads and head length, and every transform complete. Otherwise the reason.
    bool fits(int32_t attn_layers, int32_t kv_heads, int32_t head_len, std::string& why) const;

    // Bits (0..8) of every coefficient for an average budget of `bits`; deterministic.
    static std::vector<uint8_t> plan(const codec& c, float bits);
};

// Quantiser step for 0..8 bits in units of the coefficient's scale (unit-variance Gaussian optimum).
extern const float vek_ogg_step[9];

// Appends n rows of head_dim floats (head_dim = the codec's mu size) to the writer.
void vek_ogg_squeeze(const vek_ogg::codec& c, const std::vector<uint8_t>& plan, const float* rows, int32_t n,
                     vek_bits_out& out);
// Reads n rows into `rows`.
void vek_ogg_unsqueeze(const vek_ogg::codec& c, const std::vector<uint8_t>& plan, vek_bits_in& in, float* rows,
                       int32_t n);
// Reads past n rows without decoding them (to measure a stream before trusting it).
void vek_ogg_skip(const std::vector<uint8_t>& plan, vek_bits_in& in, int32_t n);
