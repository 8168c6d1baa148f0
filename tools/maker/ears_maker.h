// Synthetic ears for orsek-mm.gguf: the keys and tables Orsek's audio encoder reads, in a tiny shape
// for tests and a full shape (output rows of 2048) for benchmarks.
#pragma once
#include <cstdint>
#include <string>

#include "maker/maker.h"

// The shape the writer uses. Options (maker_args::opts) override each field:
//   ears.mels, ears.width, ears.embd, ears.ff, ears.heads, ears.kv_heads, ears.head_dim, ears.window,
//   ears.conv_len, ears.hidden, ears.out, ears.blocks (one letter per block: c convolution, a attention),
//   ears.type (f32, f16 or mixed: the big matrices' type; mixed alternates by block), ears.keys (0 leaves
//   the keys out, so the loader's defaults apply).
struct maker_ears_shape {
    int32_t mels = 16;
    int32_t width = 12;
    int32_t embd = 32;
    int32_t ff = 40;
    int32_t heads = 4;
    int32_t kv_heads = 2;
    int32_t head_dim = 32;
    int32_t window = 4;
    int32_t conv_len = 3;
    int32_t hidden = 48;
    int32_t out = 40;
    std::string blocks = "caca";
    std::string type = "mixed";
    bool keys = true;
};

maker_ears_shape maker_ears_shape_for(const maker_args& a);

// Adds the ears' keys and tables (seeded by a.seed) to w. False when a table cannot be made.
bool maker_add_ears(gguf_writer& w, const maker_args& a);
