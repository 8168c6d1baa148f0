// Weight tables in the program's own 8-row interleaved layouts, their input quantisers, the matrix
// kernels over them (AVX2/FMA/F16C), the GGUF block formats they copy from, and half-float conversion.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/gguf.h"

// ---- GGUF block formats (little-endian, as stored in model files) ----

struct vek_block_q4_0 {  // value j = d x (nibble j - 8); byte j: value j low, value j+16 high
    uint16_t d;
    uint8_t qs[16];
};
struct vek_block_q4_1 {  // value j = d x nibble j + m
    uint16_t d;
    uint16_t m;
    uint8_t qs[16];
};
struct vek_block_q8_0 {  // value j = d x qs[j]
    uint16_t d;
    int8_t qs[32];
};
struct vek_block_q6_k {  // 256 values: 4 low bits, 2 high bits, 16 sub-block scales, d
    uint8_t ql[128];
    uint8_t qh[64];
    int8_t scales[16];
    uint16_t d;
};
static_assert(sizeof(vek_block_q4_0) == 18);
static_assert(sizeof(vek_block_q4_1) == 20);
static_assert(sizeof(vek_block_q8_0) == 34);
static_assert(sizeof(vek_block_q6_k) == 210);

// ---- half floats and big allocations ----

float vek_h2f(uint16_t h);  // exact
uint16_t vek_f2h(float f);  // nearest, ties to even; beyond the half range: infinity

// size rounded up to a multiple of 2 MiB, aligned to 2 MiB; null on failure.
void* vek_big_alloc(size_t size);
void vek_big_free(void* p);

// A row list: (table, row index); row bytes start at data + row x nb[1].
using vek_rows = std::vector<std::pair<const vek_tensor*, int32_t>>;

// ---- weight tables ----
// Tables own their memory (except a borrowed vek_q4), free it in release() and on destruction;
// they move but do not copy.

// 4-bit blocks (Q4_0 or Q4_1) in groups of 8 rows. For group g, block b (u = g x blocks + b):
// quants: unit u is 128 bytes, 4 chunks of 32; chunk n holds at bytes 4r..4r+3 the stored quant
// bytes 4n..4n+3 of row r. scales[8u + r], mins[8u + r] (Q4_1 only) follow.
struct vek_q4 {
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t blocks = 0;
    bool has_min = false;
    uint8_t* quants = nullptr;
    uint16_t* scales = nullptr;
    uint16_t* mins = nullptr;
    void* memory = nullptr;
    uint64_t bytes = 0;
    bool borrowed = false;

    static bool fits(const vek_rows& list);
    static size_t bytes_for(int32_t rows, int32_t cols, bool has_min);
    void borrow(void* memory, int32_t rows, int32_t cols, bool has_min);
    bool build(const vek_rows& list);
    void release();

    vek_q4() = default;
    vek_q4(const vek_q4&) = delete;
    vek_q4& operator=(const vek_q4&) = delete;
    vek_q4(vek_q4&& o) noexcept;
    vek_q4& operator=(vek_q4&& o) noexcept;
    ~vek_q4() { release(); }
};

// 8-bit blocks (Q8_0) in groups of 8 rows. quants[(g x cols + k) x 8 + r] is row 8g+r, column k;
// scales[(g x blocks + b) x 8 + r]. Rows past `rows` in the last group are zero.
struct vek_q8g {
    int32_t rows = 0;
    int32_t padded_rows = 0;
    int32_t cols = 0;
    int32_t blocks = 0;
    int8_t* quants = nullptr;
    uint16_t* scales = nullptr;
    void* memory = nullptr;
    uint64_t bytes = 0;

    // Each row's bytes start at data + row x nb[1] + plane x nb[2].
    bool build(const vek_rows& list, int32_t plane = 0);
    void release();

    vek_q8g() = default;
    vek_q8g(const vek_q8g&) = delete;
    vek_q8g& operator=(const vek_q8g&) = delete;
    vek_q8g(vek_q8g&& o) noexcept;
    vek_q8g& operator=(vek_q8g&& o) noexcept;
    ~vek_q8g() { release(); }
};

// f16 or f32 values in groups of 8 rows: element (g x cols + k) x 8 + r of data is row 8g+r,
// column k; padding rows are zero.
struct vek_wg {
    int32_t rows = 0;
    int32_t padded_rows = 0;
    int32_t cols = 0;
    bool is_f32 = false;
    void* data = nullptr;
    uint64_t bytes = 0;

    bool build(const vek_rows& list);
    bool build(const vek_tensor* table);                          // every row of a 2-D table
    bool build(const float* values, int32_t rows, int32_t cols);  // row-major floats, kept as f32
    void release();

    vek_wg() = default;
    vek_wg(const vek_wg&) = delete;
    vek_wg& operator=(const vek_wg&) = delete;
    vek_wg(vek_wg&& o) noexcept;
    vek_wg& operator=(vek_wg&& o) noexcept;
    ~vek_wg() { release(); }
};

// ---- inputs ----

// One input vector for the 4-bit tables: 8 bits per 32 values.
struct vek_q8 {
    int32_t n = 0;
    std::vector<int8_t> q;
    std::vector<float> d;   // per block: largest magnitude / 127
    std::vector<float> ds;  // per block: d x sum of the block's quantised values

    void from(const float* x, int32_t n);  // n/32 whole blocks; a tail is ignored
};

// A batch of input rows, block-major: block b of row j at q[(b x rows + j) x 32], d/ds[b x rows + j].
struct vek_q8b {
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t blocks = 0;
    std::vector<int8_t> q;
    std::vector<float> d;
    std::vector<float> ds;

    void shape(int32_t rows, int32_t cols);
    void set(int32_t row, const float* x);  // x has cols floats
    // The row's first n/32 blocks from x (n floats, at most cols): where a block lies depends only on
    // rows, so rows of several widths can enter one shape made for the widest.
    void set(int32_t row, const float* x, int32_t n);
};

// One input vector for Q6_K rows: 256-value super-blocks.
struct vek_q8k {
    int32_t n = 0;
    std::vector<int8_t> q;
    std::vector<float> d;        // per 256 values: largest magnitude / 127
    std::vector<int16_t> bsums;  // per 16 values: their quantised sum

    void from(const float* x, int32_t n);  // n/256 whole super-blocks
};

// ---- kernels ----
// g counts groups of 8 rows. Kernels check nothing and keep nothing between calls.

// Quantises 32 floats; returns the scale d, writes the bytes and their exact integer sum.
float vek_cut32(const float* x, int8_t* q, int32_t* sum);

// out[r] = row 8g+r times x.
void vek_q4_group(const vek_q4& w, const vek_q8& x, int32_t g, float* out);
// The same for two inputs in one pass over the weights.
void vek_q4_group2(const vek_q4& w, const vek_q8& x0, const vek_q8& x1, int32_t g, float* out0, float* out1);
// out[j x 8 + r] = row 8g+r times batch row j, for every batch row (at most 64).
void vek_q4_group_batch(const vek_q4& w, const vek_q8b& x, int32_t g, float* out);
// k float inputs interleaved as x[col x k + i]; out[i x 8 + r] = row 8g+r times input i.
void vek_q8g_group(const vek_q8g& w, const float* x, int32_t k, int32_t g, float* out);
// Group g as floats: panel[col x 8 + r] = row 8g+r's byte at col times its block's scale (the same
// products vek_q8g_group takes per column), K x 8 floats, 32-byte aligned.
void vek_q8g_panel(const vek_q8g& w, int32_t g, float* panel);
// Two panels of K columns times 12 float inputs interleaved as x[col x 12 + i]: out0[i x 8 + r] and
// out1[i x 8 + r] (96 floats each, 32-byte aligned). Each sum runs over the columns in order with one
// fused multiply-add per column, so the results are bit for bit those of vek_q8g_group with k = 12;
// six inputs at a time against both panels keep the multipliers busy where one panel with twelve inputs
// waits on its loads.
void vek_panels_x12(const float* p0, const float* p1, const float* x, int32_t K, float* out0, float* out1);
// Splits n floats (n a multiple of 32) into two 16-bit parts per block of 32: with the block's scale
// scales[b] = its largest magnitude / 32767, value = scale x (hi + lo / 32768), hi the nearest integer
// and lo the rest rounded (|lo| <= 16384), so the parts hold the value to about 2^-31 of the block's
// largest beside the float rounding of the scale. Within every four columns the parts are stored in the order 0, 2, 1, 3 (the pairs that
// vek_q8g_groups16 multiplies).
void vek_cut16(const float* x, int32_t n, int16_t* hi, int16_t* lo, float* scales);
// One input split by vek_cut16 against groups g0 ... g1 - 1: out[(g - g0) x 8 + r] = row 8g+r times x.
// Per block the products of the table's bytes with hi and with lo are summed exactly in 32-bit
// integers; t = float(lo sum) / 32768 + float(hi sum) (fused), and the row's total gains t times the
// row's block scale times the input's block scale (fused). Integer multiplies take pairs of columns in
// one instruction, where a float product converts every byte, and groups are taken two at a time (two
// streams of the table in flight): one input streams the table near memory speed. Each group's result
// is the same whichever groups it is taken with. Where the processor has AVX-VNNI its one-instruction
// pair products run in place of AVX2's multiply and add: the same exact integer sums, so the same bits,
// in fewer instructions (a core that computes the sums slower than memory delivers the table gains).
void vek_q8g_groups16(const vek_q8g& w, const int16_t* hi, const int16_t* lo, const float* xs, int32_t g0, int32_t g1,
                      float* out);
// The integer instruction sets of the kernels that have more than one form.
enum class vek_int_kernel { avx2, avx_vnni };
bool vek_has_avx_vnni();
// vek_q8g_groups16 on the given form; false (nothing written) when the processor lacks it.
bool vek_q8g_groups16_on(vek_int_kernel kernel, const vek_q8g& w, const int16_t* hi, const int16_t* lo,
                         const float* xs, int32_t g0, int32_t g1, float* out);
// 12 float inputs interleaved as x[col x 12 + i]; out[i x 8 + r] (96 floats).
void vek_wg_group12(const vek_wg& w, const float* x, int32_t g, float* out);
// One stored Q6_K row (210 bytes per super-block) times x.
float vek_q6k_row(const void* row, const vek_q8k& x, int32_t super_blocks);
void vek_q6k_dequant_row(const void* row, float* out, int32_t super_blocks);
// One stored Q8_0 row (34 bytes per block), n/32 whole blocks.
void vek_q8_0_dequant_row(const void* row, float* out, int32_t n);
// 1 / sqrt(mean of x^2 + eps) over n values, n a multiple of 32: four 8-lane sums over runs of 32, added
// (2 + 3) + (0 + 1), then the lanes (upper half onto lower, then pairs).
float vek_rms_inv(const float* x, int32_t n, float eps);
// out[i] = x[i] x vek_rms_inv(x, n, eps) x w[i]; n a multiple of 32.
void vek_norm_mul(const float* x, const float* w, float* out, int32_t n, float eps);

// q . (n halves at k): eight lanes of fused multiply-adds in order (lane l takes values l, l + 8, ...),
// the lanes added (l + (l + 4)), then (0 + 2) + (1 + 3), then the last n % 8 values fused in order.
float vek_dot_half(const float* q, const uint16_t* k, int32_t n);
// o += w x (n halves at v), each value by one fused multiply-add.
void vek_add_half(float* o, float w, const uint16_t* v, int32_t n);
