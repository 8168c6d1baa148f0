// The model-file maker: a seeded random generator, quantisers to the GGUF block formats, helpers that
// add random tables to a gguf_writer, and the registry of per-model writers.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/gguf.h"

// ---- Arguments of one writer run -------------------------------------------------------------------
struct maker_args {
    std::string out;            // output path (a file or a folder, as the kind says)
    std::string size = "tiny";  // "tiny" (tests) or "full" (real model shapes)
    uint64_t seed = 1;
    std::map<std::string, std::string> opts;  // free-form key=value options

    bool tiny() const { return size != "full"; }
    bool has(const std::string& key) const { return opts.count(key) != 0; }
    std::string opt(const std::string& key, const std::string& def) const;
    int64_t opt_i(const std::string& key, int64_t def) const;  // def when absent or not a number
    double opt_f(const std::string& key, double def) const;
};

// ---- Registry --------------------------------------------------------------------------------------
struct maker_entry {
    std::string kind;  // e.g. "orsek", "ears", "vad"
    std::string help;  // one line for --list
    std::function<bool(const maker_args&, std::string& err)> write;
};

// Adds a writer; false (and nothing added) when the kind is already taken or empty.
bool maker_register(maker_entry e);
// Every registered writer, sorted by kind.
std::vector<maker_entry> maker_list();
// Runs the writer of a kind; false with err set when the kind is unknown or the writer fails. The writer
// makes OUT.part, which then takes OUT's place: an interrupted or failed run leaves OUT as it was.
bool maker_run(const std::string& kind, const maker_args& args, std::string& err);
// Writes the bytes to path, made or emptied; false when it cannot be opened or written whole. Paths are
// UTF-8 and reach Windows as UTF-16 (a Korean folder, a deep one), as every path the maker writes.
bool maker_write_file(const std::string& path, const std::string& bytes);
// Whether a made file, or every file of a made folder, is whole (tables inside the file, JSON closed);
// false with why naming the file and what is wrong.
bool maker_check(const std::string& path, std::string& why);

// Registers a writer at start-up from its own source file (linked through the morvel_maker object
// library):   MAKER_REGISTER(orsek, "orsek", "Orsek language model (orsek.gguf)", write_orsek);
#define MAKER_REGISTER(ident, kind, help, fn) \
    static const bool maker_registered_##ident = maker_register(maker_entry{kind, help, fn})

// ---- Seeded random numbers (xoshiro256**, seeded through splitmix64: same seed, same file) ----------
struct maker_rng {
    uint64_t s[4];
    explicit maker_rng(uint64_t seed);
    uint64_t next();
    float uniform();                    // [0, 1)
    float uniform(float lo, float hi);  // [lo, hi)
    float normal();                     // standard normal (Box-Muller)
    int64_t below(int64_t n);           // [0, n), n > 0
};

// n values drawn from N(0, 1) times scale.
std::vector<float> maker_random(maker_rng& rng, int64_t n, float scale);
// n values drawn uniformly from [lo, hi).
std::vector<float> maker_uniform(maker_rng& rng, int64_t n, float lo, float hi);

// ---- Half floats -----------------------------------------------------------------------------------
uint16_t maker_f2h(float f);  // nearest half (round to nearest even)
float maker_h2f(uint16_t h);
uint16_t maker_f2bf(float f);  // bfloat16, round to nearest even
float maker_bf2f(uint16_t h);

// ---- Quantisers (round to nearest) -------------------------------------------------------------------
// Block layouts as GGUF stores them:
//   Q4_0  18 bytes / 32 values: half d, 16 bytes; byte j = value j (low nibble) | value j+16 (high);
//         value = d * (nibble - 8)
//   Q4_1  20 bytes / 32 values: half d, half m, 16 bytes as Q4_0; value = d * nibble + m
//   Q8_0  34 bytes / 32 values: half d, 32 signed bytes; value = d * q
//   Q6_K 210 bytes / 256 values: ql[128] low 4 bits, qh[64] high 2 bits, 16 signed 8-bit scales (one per
//         16 values), half d; value = d * scale * (q6 - 32)
// Types with no quantiser here (the other K and Q5 types) are refused.
bool maker_can_quantize(int32_t type);
// Quantises rows of n_per_row values (n_per_row a multiple of the type's block) into the type's bytes.
// F32, F16, BF16 and the integer types (values rounded) are accepted too. Empty result on a bad type
// or row length.
std::vector<uint8_t> maker_quantize(int32_t type, const float* x, int64_t n_per_row, int64_t rows);
// The plain decode of the same layouts (for tests and references); n a multiple of the block.
std::vector<float> maker_dequantize(int32_t type, const uint8_t* bytes, int64_t n);

// ---- Tables ----------------------------------------------------------------------------------------
// Adds a table from float values (row-major, ne[0] values per row), quantised to type.
// False when the type cannot be made or the value count does not match the shape.
bool maker_add_table(gguf_writer& w, const std::string& name, int32_t type, const std::vector<int64_t>& ne,
                     const std::vector<float>& values);
// Adds a table of N(0, 1) x scale values quantised to type.
bool maker_add_random(gguf_writer& w, maker_rng& rng, const std::string& name, int32_t type,
                      const std::vector<int64_t>& ne, float scale);
// Adds a table of constant values (norm weights of 1, biases of 0 ...).
bool maker_add_fill(gguf_writer& w, const std::string& name, int32_t type, const std::vector<int64_t>& ne, float value);
int64_t maker_count(const std::vector<int64_t>& ne);  // product of the dimensions

// One table to make: its rows are filled one after another by `fill` (rows x ne[0] values), then
// quantised to `type`.
struct maker_table_job {
    std::string name;
    int32_t type;
    std::vector<int64_t> ne;
    std::function<void(int64_t row, float* v)> fill;
    std::vector<uint8_t> bytes;
    bool ok = false;
};
// Seeded values of N(0,1)-like spread times scale (uniform with unit variance: quick for billion-value
// files), one row of `cols` after another.
std::function<void(int64_t, float*)> maker_random_fill(uint64_t seed, int64_t cols, float scale);
// Makes every job's bytes on `threads` threads (ok false for a job whose type cannot be made).
void maker_make_jobs(std::vector<maker_table_job>& jobs, int threads);
