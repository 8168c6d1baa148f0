// The feed-forward's gate and up rows for a few packed inputs, as the voice's code generator and the
// codec decoder lay them out: gate rows 8k ... 8k + 7 in group 2k, the same up rows in group 2k + 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/kit.h"
#include "runtime/tables.h"

// Groups g and g + 1 (g even) of t for `count` inputs packed value by value (at most 12): SiLU(gate)
// x up of input p into out[p x stride + 8 (g / 2) + r], r < 8.
inline void vek_gate_up_pair(const vek_q8g& t, const float* packed, int32_t count, int32_t g, float* out,
                             size_t stride) {
    float a[12 * 8], b[12 * 8];
    vek_q8g_group(t, packed, count, g, a);
    vek_q8g_group(t, packed, count, g + 1, b);
    const size_t at = size_t(g / 2) * 8;
    for (int32_t p = 0; p < count; ++p)
        for (int32_t r = 0; r < 8; ++r) {
            const float x = a[p * 8 + r];
            out[size_t(p) * stride + at + size_t(r)] = x / (1.0f + vek_exp_exact(-x)) * b[p * 8 + r];
        }
}
