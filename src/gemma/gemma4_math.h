// The Gemma 4 network's numerics, stated once for every pass: RMS normalisation, the exponential and
// tanh in double, GELU in its tanh form, the half rotation with fused products, and the decoders of the
// model file's 4-bit rows and of an 8-bit memory row. The vector kernels are in gemma4_kernels.h.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "gemma/gemma4.h"
#include "runtime/kit.h"
#include "runtime/tables.h"

namespace gemma4 {

inline double exp_parts(double y, bool minus_one) { return vek_exp_parts(y, minus_one); }
inline double exp_d(double y) { return exp_parts(y, false); }

inline float tanh_f(float z) {
    const double e = exp_parts(2.0 * double(z), true);
    return float(e / (e + 2.0));
}

inline float gelu(float g) {
    const float t = (g * 0.044715f) * g;
    const float w = std::fma(t, g, g);
    const float u = w * 0.7978845834732056f;
    return (tanh_f(u) + 1.0f) * (g * 0.5f);
}

// 1 / sqrt(sum of squares / n + eps), the sum fused in float.
inline float rms_scale(const float* v, int n, float eps) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s = std::fma(v[i], v[i], s);
    return 1.0f / std::sqrt(s / float(n) + eps);
}
// out = (s v) w, or s v without weights.
inline void norm_into(const float* v, const float* w, float* out, int n, float eps) {
    const float s = rms_scale(v, n, eps);
    for (int i = 0; i < n; ++i) out[i] = w ? (s * v[i]) * w[i] : s * v[i];
}
// x gains v normalised with weights w.
inline void norm_add(const float* v, const float* w, float* x, int n, float eps) {
    const float s = rms_scale(v, n, eps);
    for (int i = 0; i < n; ++i) x[i] = std::fma(s * v[i], w[i], x[i]);
}

// Pairs element i with h + i: (a, b) -> (a cs - b sn, a sn + b cs), each fused once.
inline void rotate(float* v, int d, const float* row) {
    const int h = d / 2;
    const float* cs = row;
    const float* sn = row + h;
    for (int i = 0; i < h; ++i) {
        const float a = v[i], b = v[h + i];
        v[i] = std::fma(a, cs[i], -(b * sn[i]));
        v[h + i] = std::fma(a, sn[i], b * cs[i]);
    }
}

// Row r of a Q4_0 table in the runtime's 8-row layout, as floats (t.cols of them).
inline void q4_row(const vek_q4& t, int r, float* out) {
    const int g = r / 8, i = r % 8;
    for (int b = 0; b < t.blocks; ++b) {
        const size_t rec = size_t(g) * size_t(t.blocks) + size_t(b);
        const uint8_t* q = t.quants + rec * 128;
        const float d = vek_h2f(t.scales[rec * 8 + size_t(i)]);
        for (int k = 0; k < 16; ++k) {
            const uint8_t byte = q[(k / 4) * 32 + i * 4 + k % 4];
            out[b * 32 + k] = float(int(byte & 15) - 8) * d;
            out[b * 32 + 16 + k] = float(int(byte >> 4) - 8) * d;
        }
    }
}

// count Q4_0 blocks of the file's layout (18 bytes each), from block `first`, as floats.
inline void q4_0_blocks(const uint8_t* bytes, int first, int count, float* out) {
    for (int b = 0; b < count; ++b) {
        const uint8_t* blk = bytes + size_t(first + b) * 18;
        uint16_t h;
        std::memcpy(&h, blk, 2);
        const float d = vek_h2f(h);
        for (int k = 0; k < 16; ++k) {
            out[b * 32 + k] = float(int(blk[2 + k] & 15) - 8) * d;
            out[b * 32 + 16 + k] = float(int(blk[2 + k] >> 4) - 8) * d;
        }
    }
}

// n values (a multiple of 32) into an 8-bit row: per block a half scale of max|x| / 127 and codes of
// x / scale, ties to even.
inline void put_8(int8_t* codes, uint16_t* scales, const float* v, int n) {
    for (int b = 0; b < n / 32; ++b) {
        float amax = 0.0f;
        for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(v[b * 32 + i]));
        scales[b] = vek_f2h(amax / 127.0f);
        const float s = vek_h2f(scales[b]);
        const float inv = s > 0.0f ? 1.0f / s : 0.0f;
        for (int i = 0; i < 32; ++i) codes[b * 32 + i] = int8_t(std::nearbyint(inv * v[b * 32 + i]));
    }
}

// The transplant's term y for one neuron added to its activation: unchanged without a cap, beyond the
// cap shrunk by the gain.
inline float transplant_add(float act, float y, const float* cap, int j, float gain) {
    if (!cap || std::fabs(y) <= cap[j]) return act + y;
    const float over = (std::fabs(y) - cap[j]) / gain + cap[j];
    return act + (y < 0.0f ? -over : over);
}

}  // namespace gemma4
