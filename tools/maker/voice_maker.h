// Synthetic own voice for orsek-mm.gguf: the code generator's "a.gen.code." tables and the codec
// decoder's "a.gen.wav." tables, tiny for tests and full-size for benchmarks.
#pragma once
#include <cstdint>
#include <string>

#include "maker/maker.h"

// The code generator's shape. Options (maker_args::opts) override each field:
//   gen.in (Orsek's width), gen.embd, gen.codes, gen.books, gen.layers, gen.heads, gen.kv_heads,
//   gen.head_dim, gen.ff, gen.embd_type (q8_0 or f16: f16 makes the file the loader refuses),
//   gen.stray (a layer number past the last whose "ln1.weight" alone is written; -1 none).
struct maker_gen_shape {
    int32_t in = 256;
    int32_t embd = 64;
    int32_t codes = 33;
    int32_t books = 12;
    int32_t layers = 2;
    int32_t heads = 4;
    int32_t kv_heads = 2;
    int32_t head_dim = 32;
    int32_t ff = 96;
    std::string embd_type = "q8_0";
    int32_t stray = -1;
};

// The codec decoder's shape. Options:
//   wav.code_dim, wav.code_rows, wav.quant_out, wav.embd, wav.ff, wav.heads, wav.kv_heads, wav.head_dim,
//   wav.taps, wav.bins, wav.layers (one letter per layer: c convolution, a attention; "" none),
//   wav.gate (f16, f32 or mixed: alternate by attention layer), wav.q4_layer (a layer whose ffn_down
//   is written as Q4_0, which the loader refuses; -1 none).
struct maker_wav_shape {
    int32_t code_dim = 4;
    int32_t code_rows = 40;
    int32_t quant_out = 64;
    int32_t embd = 64;
    int32_t ff = 96;
    int32_t heads = 4;
    int32_t kv_heads = 2;
    int32_t head_dim = 16;
    int32_t taps = 4;
    int32_t bins = 641;
    std::string layers = "caca";
    std::string gate = "mixed";
    int32_t q4_layer = -1;
};

maker_gen_shape maker_gen_shape_for(const maker_args& a);
maker_wav_shape maker_wav_shape_for(const maker_args& a);

// Adds the code generator's tables (seeded by a.seed); false when a table cannot be made.
bool maker_add_code_gen(gguf_writer& w, const maker_args& a);
// Adds the codec decoder's tables; false when a table cannot be made.
bool maker_add_codec(gguf_writer& w, const maker_args& a);
// Both: the own voice's part of orsek-mm.gguf.
bool maker_add_voice(gguf_writer& w, const maker_args& a);
