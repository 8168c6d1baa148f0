// Compact snapshots of Orsek's current memory (vek_orsek::keep and vek_orsek::pick_up): sink rows, and
// without a memory codec every row, kept as halves; the other rows squeezed by the codec.
#pragma once
#include <cstdint>
#include <vector>

#include "orsek/codec_mem.h"
#include "orsek/orsek.h"

struct vek_orsek_kept {
    int32_t pos = 0;                             // the memory's pos when taken
    float bits = 16.0f;                          // average bits per squeezed value; 16: all rows exact
    float skill_scale = 0.0f;                    // recorded only
    std::vector<std::vector<float>> conv;        // every layer's convolution state
    std::vector<int32_t> first;                  // per attention layer: the first row kept
    std::vector<std::vector<uint16_t>> raw;      // per attention layer: exact rows, key row then value row
    std::vector<std::vector<uint8_t>> squeezed;  // per attention layer: the squeezed rows' bit stream
};

// The sink of a snapshot that is not squeezed: every row is kept exactly.
inline constexpr int32_t vek_kept_all_rows = 1 << 30;
