// Kernels and input quantisers against plain scalar references written from their formulas:
// exact where the order of the float work is fixed, within a stated bound where it is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/tables.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Every allocation of the test program, counted (for the kernels that must not allocate).
// Not inlined: GCC would otherwise see malloc's pointer reach operator delete, or `new`'s reach free(),
// and take the pair for a mismatch.
static std::atomic<long> allocations{0};
[[gnu::noinline]] void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// ---- test data: tables of random blocks over our own buffers ----

struct table {
    std::vector<uint8_t> bytes;
    vek_tensor t;
    table(int32_t type, int64_t cols, int64_t rows, size_t row_bytes, std::vector<uint8_t> data)
        : bytes(std::move(data)) {
        t.name = "t";
        t.type = type;
        t.n_dims = 2;
        t.ne[0] = cols, t.ne[1] = rows;
        t.nb[0] = 1, t.nb[1] = row_bytes, t.nb[2] = t.nb[3] = row_bytes * size_t(rows);
        t.data = bytes.data();
    }
    const uint8_t* row(int64_t r) const { return bytes.data() + t.nb[1] * size_t(r); }
    vek_rows rows(int32_t n) const {
        vek_rows list;
        for (int32_t i = 0; i < n; ++i) list.emplace_back(&t, i);
        return list;
    }
};

uint16_t rand_scale(std::mt19937& rng, float lo, float hi) {
    return vek_f2h(std::uniform_real_distribution<float>(lo, hi)(rng));
}

// Q4_0 / Q4_1 rows of random nibbles (or a fixed nibble when fill >= 0).
table q4_table(bool has_min, int32_t cols, int32_t rows, uint32_t seed, int fill = -1) {
    std::mt19937 rng(seed);
    size_t bb = has_min ? 20 : 18, row_bytes = size_t(cols / 32) * bb;
    std::vector<uint8_t> data(row_bytes * size_t(rows));
    for (size_t at = 0; at < data.size(); at += bb) {
        uint16_t d = rand_scale(rng, 0.001f, 0.05f), m = rand_scale(rng, -0.3f, 0.3f);
        std::memcpy(&data[at], &d, 2);
        if (has_min) std::memcpy(&data[at + 2], &m, 2);
        for (size_t j = has_min ? 4 : 2; j < bb; ++j) data[at + j] = fill < 0 ? uint8_t(rng()) : uint8_t(fill * 17);
    }
    return table(has_min ? VEK_TYPE_Q4_1 : VEK_TYPE_Q4_0, cols, rows, row_bytes, std::move(data));
}

table q8_table(int32_t cols, int32_t rows, uint32_t seed) {
    std::mt19937 rng(seed);
    size_t row_bytes = size_t(cols / 32) * 34;
    std::vector<uint8_t> data(row_bytes * size_t(rows));
    for (size_t at = 0; at < data.size(); at += 34) {
        uint16_t d = rand_scale(rng, 0.001f, 0.05f);
        std::memcpy(&data[at], &d, 2);
        for (int j = 0; j < 32; ++j) data[at + 2 + j] = uint8_t(int8_t(int(rng() % 255) - 127));
    }
    return table(VEK_TYPE_Q8_0, cols, rows, row_bytes, std::move(data));
}

table q6k_table(int32_t cols, int32_t rows, uint32_t seed) {
    std::mt19937 rng(seed);
    size_t row_bytes = size_t(cols / 256) * 210;
    std::vector<uint8_t> data(row_bytes * size_t(rows));
    for (size_t at = 0; at < data.size(); at += 210) {
        for (int j = 0; j < 192; ++j) data[at + j] = uint8_t(rng());
        for (int j = 0; j < 16; ++j) data[at + 192 + j] = uint8_t(int8_t(int(rng() % 256) - 128));
        uint16_t d = rand_scale(rng, 0.0005f, 0.01f);
        std::memcpy(&data[at + 208], &d, 2);
    }
    return table(VEK_TYPE_Q6_K, cols, rows, row_bytes, std::move(data));
}

std::vector<float> rand_floats(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

uint16_t half_at(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return h;
}

// ---- references ----

// 32 values to bytes: scale = largest magnitude / 127, round half to even, exact integer sum.
float ref_cut32(const float* x, int8_t* q, int32_t* sum) {
    float m = 0;
    for (int i = 0; i < 32; ++i) m = std::max(m, std::fabs(x[i]));
    float d = m / 127.0f;
    float id = d != 0 ? 1.0f / d : 0.0f;
    int32_t s = 0;
    for (int i = 0; i < 32; ++i) {
        float v = std::nearbyint(x[i] * id);  // default mode: nearest, ties to even
        s += int32_t(v);
        q[i] = int8_t(std::clamp(int32_t(v), -128, 127));
    }
    *sum = s;
    return d;
}

// The stored nibble of value j (0..31) of a 16-byte quant run.
int nibble(const uint8_t* qs, int j) { return j < 16 ? qs[j] & 15 : qs[j - 16] >> 4; }

// One row of a Q4 table times a vek_q8, in the kernel's documented order.
float ref_q4_row(const uint8_t* row, bool has_min, int32_t blocks, const int8_t* xq, const float* xd,
                 const float* xds) {
    size_t bb = has_min ? 20 : 18;
    float A = 0, B = 0;
    for (int32_t b = 0; b < blocks; ++b) {
        const uint8_t* blk = row + bb * size_t(b);
        const uint8_t* qs = blk + (has_min ? 4 : 2);
        int32_t p = 0;
        for (int j = 0; j < 32; ++j) p += nibble(qs, j) * xq[32 * b + j];
        float s = vek_h2f(half_at(blk));
        float ds = s * xd[b];
        A = std::fma(ds, float(p), A);
        B = std::fma(has_min ? vek_h2f(half_at(blk + 2)) : s, xds[b], B);
    }
    return has_min ? A + B : std::fma(-8.0f, B, A);
}

// Value v (0..255) of a Q6_K super-block from its byte positions, offset removed, and its scale.
void q6k_value(const uint8_t* blk, int v, int* q, int* scale) {
    int h = v / 128, j = (v % 128) / 32, l = v % 32;
    uint8_t low = blk[64 * h + l + 32 * (j & 1)];
    int lo4 = j >= 2 ? low >> 4 : low & 15;
    int hi2 = (blk[128 + 32 * h + l] >> (2 * j)) & 3;
    *q = (lo4 | (hi2 << 4)) - 32;
    *scale = int8_t(blk[192 + 8 * h + l / 16 + 2 * j]);
}

}  // namespace

// ---- input quantisers ----

TEST(Cut32, EdgeCases) {
    std::vector<float> x(32, 0.0f);
    int8_t q[32];
    int32_t sum = -1;
    EXPECT_EQ(vek_cut32(x.data(), q, &sum), 0.0f);
    EXPECT_EQ(sum, 0);
    for (int8_t b : q) {
        EXPECT_EQ(b, 0);
    }

    x[7] = 254.0f;
    EXPECT_EQ(vek_cut32(x.data(), q, &sum), 2.0f);
    EXPECT_EQ(q[7], 127);
    EXPECT_EQ(sum, 127);

    // With scale 1, halves round to even: 1.5 -> 2, 2.5 -> 2, -1.5 -> -2, -2.5 -> -2, 0.5 -> 0.
    std::vector<float> y(32, 0.0f);
    y[0] = -127.0f, y[1] = 1.5f, y[2] = 2.5f, y[3] = -1.5f, y[4] = -2.5f, y[5] = 0.5f, y[31] = 3.5f;
    EXPECT_EQ(vek_cut32(y.data(), q, &sum), 1.0f);
    const int8_t want[] = {-127, 2, 2, -2, -2, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(q[i], want[i]) << i;
    EXPECT_EQ(q[31], 4);
    EXPECT_EQ(sum, -127 + 2 + 2 - 2 - 2 + 4);
}

TEST(Cut32, MatchesTheReferenceOnRandomBlocks) {
    for (uint32_t seed = 0; seed < 300; ++seed) {
        auto x = rand_floats(32, seed, seed % 3 == 0 ? 1e-3f : 3.0f);
        if (seed % 5 == 0) x[seed % 32] = -40.0f;  // the largest magnitude is negative
        int8_t q[32], rq[32];
        int32_t s, rs;
        float d = vek_cut32(x.data(), q, &s), rd = ref_cut32(x.data(), rq, &rs);
        ASSERT_EQ(d, rd) << seed;
        ASSERT_EQ(s, rs) << seed;
        ASSERT_EQ(std::memcmp(q, rq, 32), 0) << seed;
    }
}

TEST(Q8Input, QuantisesWholeBlocksAndIgnoresTheTail) {
    auto x = rand_floats(40, 11);
    vek_q8 in;
    in.from(x.data(), 40);
    EXPECT_EQ(in.n, 40);
    ASSERT_GE(in.d.size(), 1u);
    int8_t rq[32];
    int32_t rs;
    float rd = ref_cut32(x.data(), rq, &rs);
    EXPECT_EQ(in.d[0], rd);
    EXPECT_EQ(in.ds[0], rd * float(rs));
    EXPECT_EQ(std::memcmp(in.q.data(), rq, 32), 0);
    // The tail must not have changed the block: a different tail gives the same block.
    x[35] = 1000.0f;
    vek_q8 again;
    again.from(x.data(), 40);
    EXPECT_EQ(again.d[0], rd);
}

TEST(Q8Batch, RowsLieBlockMajorAndMatchSingleInputs) {
    const int32_t rows = 5, cols = 96;
    auto x = rand_floats(size_t(rows) * cols, 12);
    vek_q8b batch;
    batch.shape(rows, cols);
    EXPECT_EQ(batch.blocks, 3);
    for (int j = 0; j < rows; ++j) batch.set(j, x.data() + size_t(j) * cols);
    for (int j = 0; j < rows; ++j) {
        vek_q8 one;
        one.from(x.data() + size_t(j) * cols, cols);
        for (int b = 0; b < 3; ++b) {
            size_t at = size_t(b) * rows + j;
            EXPECT_EQ(batch.d[at], one.d[b]);
            EXPECT_EQ(batch.ds[at], one.ds[b]);
            EXPECT_EQ(std::memcmp(batch.q.data() + at * 32, one.q.data() + b * 32, 32), 0);
        }
    }
}

TEST(Q8KInput, SuperBlocksAndSixteenValueSums) {
    auto x = rand_floats(512 + 100, 13, 2.0f);
    x[300] = -9.0f;
    vek_q8k in;
    in.from(x.data(), 612);
    EXPECT_EQ(in.n, 612);
    for (int s = 0; s < 2; ++s) {
        float m = 0;
        for (int i = 0; i < 256; ++i) m = std::max(m, std::fabs(x[256 * s + i]));
        float d = m / 127.0f, id = 1.0f / d;
        ASSERT_EQ(in.d[s], d);
        for (int k = 0; k < 16; ++k) {
            int32_t sum = 0;
            for (int i = 0; i < 16; ++i) {
                int v = int(std::nearbyint(x[256 * s + 16 * k + i] * id));
                ASSERT_EQ(in.q[256 * s + 16 * k + i], v);
                sum += v;
            }
            ASSERT_EQ(in.bsums[16 * s + k], sum);
        }
    }
    std::vector<float> zeros(256, 0.0f);
    in.from(zeros.data(), 256);
    EXPECT_EQ(in.d[0], 0.0f);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(in.q[i], 0);
}

// ---- 4-bit kernels ----

struct q4_case {
    bool has_min;
    int32_t cols, rows;
};

class Q4Kernels : public ::testing::TestWithParam<q4_case> {};

TEST_P(Q4Kernels, GroupMatchesTheReferenceExactly) {
    const auto c = GetParam();
    table src = q4_table(c.has_min, c.cols, c.rows, uint32_t(c.cols + c.rows));
    vek_q4 w;
    ASSERT_TRUE(w.build(src.rows(c.rows)));
    auto x = rand_floats(size_t(c.cols), 21);
    vek_q8 in;
    in.from(x.data(), c.cols);
    for (int32_t g = 0; g < c.rows / 8; ++g) {
        float out[8];
        vek_q4_group(w, in, g, out);
        for (int r = 0; r < 8; ++r)
            ASSERT_EQ(out[r],
                      ref_q4_row(src.row(8 * g + r), c.has_min, w.blocks, in.q.data(), in.d.data(), in.ds.data()))
                << "group " << g << " row " << r;
    }
}

TEST_P(Q4Kernels, TwoInputsGiveWhatOneInputGives) {
    const auto c = GetParam();
    table src = q4_table(c.has_min, c.cols, c.rows, uint32_t(c.cols * 3 + c.rows));
    vek_q4 w;
    ASSERT_TRUE(w.build(src.rows(c.rows)));
    auto x0 = rand_floats(size_t(c.cols), 22), x1 = rand_floats(size_t(c.cols), 23, 0.1f);
    vek_q8 in0, in1;
    in0.from(x0.data(), c.cols);
    in1.from(x1.data(), c.cols);
    for (int32_t g = 0; g < c.rows / 8; ++g) {
        float a[8], b[8], one0[8], one1[8];
        vek_q4_group2(w, in0, in1, g, a, b);
        vek_q4_group(w, in0, g, one0);
        vek_q4_group(w, in1, g, one1);
        ASSERT_EQ(std::memcmp(a, one0, sizeof a), 0) << g;
        ASSERT_EQ(std::memcmp(b, one1, sizeof b), 0) << g;
    }
}

TEST_P(Q4Kernels, BatchRowsGiveWhatSingleInputsGive) {
    const auto c = GetParam();
    table src = q4_table(c.has_min, c.cols, c.rows, uint32_t(c.cols * 5 + c.rows));
    vek_q4 w;
    ASSERT_TRUE(w.build(src.rows(c.rows)));
    for (int32_t batch_rows : {1, 5, 64}) {
        auto x = rand_floats(size_t(batch_rows) * c.cols, uint32_t(24 + batch_rows));
        vek_q8b batch;
        batch.shape(batch_rows, c.cols);
        for (int j = 0; j < batch_rows; ++j) batch.set(j, x.data() + size_t(j) * c.cols);
        std::vector<float> out(size_t(batch_rows) * 8, -1.0f);
        for (int32_t g = 0; g < c.rows / 8; ++g) {
            vek_q4_group_batch(w, batch, g, out.data());
            for (int j = 0; j < batch_rows; ++j) {
                vek_q8 one;
                one.from(x.data() + size_t(j) * c.cols, c.cols);
                float want[8];
                vek_q4_group(w, one, g, want);
                ASSERT_EQ(std::memcmp(out.data() + 8 * j, want, sizeof want), 0) << batch_rows << " " << g << " " << j;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Q4Kernels,
                         ::testing::Values(q4_case{false, 32, 8}, q4_case{false, 96, 16}, q4_case{false, 1024, 24},
                                           q4_case{true, 32, 8}, q4_case{true, 160, 16}, q4_case{true, 512, 8}));

TEST(Q4Kernel, NibblesOfEightGiveZero) {
    table src = q4_table(false, 256, 8, 31, 8);
    vek_q4 w;
    ASSERT_TRUE(w.build(src.rows(8)));
    auto x = rand_floats(256, 32, 5.0f);
    vek_q8 in;
    in.from(x.data(), 256);
    float out[8];
    vek_q4_group(w, in, 0, out);
    // A = sum (dx s) p and 8B = 8 sum s (dx sum q) cancel up to their rounding only: the float
    // order rounds dx s in one and dx sum q in the other.
    for (int r = 0; r < 8; ++r) {
        double mag = 0;
        for (int b = 0; b < 8; ++b) mag += std::fabs(double(vek_h2f(w.scales[8 * b + r])) * in.ds[b] * 8);
        EXPECT_NEAR(out[r], 0.0, 1e-6 * mag) << r;
        EXPECT_EQ(out[r], ref_q4_row(src.row(r), false, 8, in.q.data(), in.d.data(), in.ds.data()));
    }
}

TEST(Q4Kernel, ZeroNibblesGiveTheMinimumTimesTheInputSum) {
    // Every block of every row has the minimum m and only zero nibbles.
    table src = q4_table(true, 256, 8, 33, 0);
    const uint16_t m = vek_f2h(0.375f);
    for (size_t at = 0; at < src.bytes.size(); at += 20) std::memcpy(&src.bytes[at + 2], &m, 2);
    vek_q4 w;
    ASSERT_TRUE(w.build(src.rows(8)));
    auto x = rand_floats(256, 34);
    vek_q8 in;
    in.from(x.data(), 256);
    double sum = 0;
    for (int b = 0; b < 8; ++b) sum += in.ds[b];
    float out[8];
    vek_q4_group(w, in, 0, out);
    for (float v : out) EXPECT_NEAR(v, 0.375 * sum, 1e-5 * (1 + std::fabs(sum)));
}

TEST(Q4Kernel, ApproximatesTheFloatProduct) {
    // The quantised product stays near the product of the dequantised rows with the float input.
    table src = q4_table(false, 1024, 8, 35);
    vek_q4 w;
    ASSERT_TRUE(w.build(src.rows(8)));
    auto x = rand_floats(1024, 36);
    vek_q8 in;
    in.from(x.data(), 1024);
    float out[8];
    vek_q4_group(w, in, 0, out);
    for (int r = 0; r < 8; ++r) {
        double dot = 0, mag = 0;
        for (int b = 0; b < 32; ++b) {
            const uint8_t* blk = src.row(r) + 18 * b;
            float d = vek_h2f(half_at(blk));
            for (int j = 0; j < 32; ++j) {
                double wv = double(d) * (nibble(blk + 2, j) - 8);
                dot += wv * x[32 * b + j];
                mag += std::fabs(wv * x[32 * b + j]);
            }
        }
        EXPECT_NEAR(out[r], dot, 0.01 * mag) << r;
    }
}

// ---- 8-bit group kernel ----

namespace {

// Row 8g+r of a Q8_0 table times k interleaved inputs, in the documented order for k.
void ref_q8g(const table& src, int32_t rows, int32_t cols, const float* x, int32_t k, int32_t g, float* out) {
    int32_t blocks = cols / 32;
    for (int r = 0; r < 8; ++r) {
        int32_t row = 8 * g + r;
        auto qv = [&](int col) -> float {
            return row < rows ? float(int8_t(src.row(row)[34 * (col / 32) + 2 + col % 32])) : 0.0f;
        };
        auto wv = [&](int b) -> float { return row < rows ? vek_h2f(half_at(src.row(row) + 34 * b)) : 0.0f; };
        if (k == 1) {
            float part[4] = {0, 0, 0, 0};
            for (int col = 0; col < cols; ++col) {
                float t = wv(col / 32) * x[col];
                part[col % 4] = std::fma(t, qv(col), part[col % 4]);
            }
            out[r] = (part[0] + part[1]) + (part[2] + part[3]);
        } else if (k == 6 || k == 12) {
            for (int i = 0; i < k; ++i) {
                float acc = 0;
                for (int col = 0; col < cols; ++col) {
                    float v = wv(col / 32) * qv(col);
                    acc = std::fma(v, x[col * k + i], acc);
                }
                out[i * 8 + r] = acc;
            }
        } else {
            for (int i = 0; i < k; ++i) {
                float acc = 0;
                for (int b = 0; b < blocks; ++b) {
                    float t = 0;
                    for (int c = 0; c < 32; ++c) t = std::fma(qv(32 * b + c), x[(32 * b + c) * k + i], t);
                    acc = std::fma(wv(b), t, acc);
                }
                out[i * 8 + r] = acc;
            }
        }
    }
}

}  // namespace

TEST(Q8GroupKernel, EveryInputCountMatchesItsReferenceExactly) {
    const int32_t rows = 13, cols = 128;
    table src = q8_table(cols, rows, 41);
    vek_q8g w;
    ASSERT_TRUE(w.build(src.rows(rows)));
    for (int32_t k : {1, 2, 3, 6, 12, 5, 33, 40}) {
        auto x = rand_floats(size_t(cols) * k, uint32_t(42 + k));
        for (int32_t g = 0; g < 2; ++g) {
            std::vector<float> out(size_t(k) * 8, -7.0f), want(size_t(k) * 8);
            vek_q8g_group(w, x.data(), k, g, out.data());
            ref_q8g(src, rows, cols, x.data(), k, g, want.data());
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], want[i]) << "k " << k << " g " << g << " at " << i;
        }
    }
}

// Two groups as float panels against twelve inputs give the twelve-input kernel's sums bit for bit
// (a padded second group included).
TEST(Q8GroupKernel, PanelPairMatchesTheTwelveInputReferenceExactly) {
    const int32_t rows = 13, cols = 160;
    table src = q8_table(cols, rows, 47);
    vek_q8g w;
    ASSERT_TRUE(w.build(src.rows(rows)));
    auto x = rand_floats(size_t(cols) * 12, 48);
    std::vector<float> room(size_t(cols) * 16 + 8);
    float* p0 = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(room.data()) + 31) & ~uintptr_t(31));
    float* p1 = p0 + size_t(cols) * 8;
    vek_q8g_panel(w, 0, p0);
    vek_q8g_panel(w, 1, p1);
    alignas(32) float out0[96], out1[96];
    vek_panels_x12(p0, p1, x.data(), cols, out0, out1);
    float want[2][96];
    ref_q8g(src, rows, cols, x.data(), 12, 0, want[0]);
    ref_q8g(src, rows, cols, x.data(), 12, 1, want[1]);
    for (int i = 0; i < 96; ++i) {
        ASSERT_EQ(out0[i], want[0][i]) << "group 0 at " << i;
        ASSERT_EQ(out1[i], want[1][i]) << "group 1 at " << i;
    }
}

// Kernels run inside model steps, which allocate nothing: no input count makes the group kernel
// allocate (counts above 32 used to take a working array from the heap).
TEST(Q8GroupKernel, NoInputCountAllocates) {
    const int32_t rows = 8, cols = 64;
    table src = q8_table(cols, rows, 45);
    vek_q8g w;
    ASSERT_TRUE(w.build(src.rows(rows)));
    for (int32_t k : {2, 33, 100}) {
        auto x = rand_floats(size_t(cols) * k, uint32_t(46 + k));
        std::vector<float> out(size_t(k) * 8);
        const long before = allocations.load();
        vek_q8g_group(w, x.data(), k, 0, out.data());
        EXPECT_EQ(allocations.load(), before) << "k " << k;
    }
}

TEST(Q8GroupKernel, TwoInputsAgreeWithTwoSingleCalls) {
    const int32_t rows = 8, cols = 256;
    table src = q8_table(cols, rows, 43);
    vek_q8g w;
    ASSERT_TRUE(w.build(src.rows(rows)));
    auto a = rand_floats(cols, 44), b = rand_floats(cols, 45);
    std::vector<float> both(size_t(cols) * 2);
    for (int c = 0; c < cols; ++c) both[2 * c] = a[c], both[2 * c + 1] = b[c];
    float two[16], oa[8], ob[8];
    vek_q8g_group(w, both.data(), 2, 0, two);
    vek_q8g_group(w, a.data(), 1, 0, oa);
    vek_q8g_group(w, b.data(), 1, 0, ob);
    for (int r = 0; r < 8; ++r) {
        double mag = 0;
        for (int c = 0; c < cols; ++c) mag += std::fabs(0.05 * 127 * a[c]) + std::fabs(0.05 * 127 * b[c]);
        EXPECT_NEAR(two[r], oa[r], 1e-6 * mag);
        EXPECT_NEAR(two[8 + r], ob[r], 1e-6 * mag);
    }
}

// ---- one input split into two 16-bit parts ----

// Blocks of every kind: ordinary, tiny, zero, a negative largest value, one value exactly at the
// largest magnitude's half step. Each value comes back from scale x (hi + lo / 32768) to within
// 2^-16 of the scale and float rounding, hi and lo stay in their ranges, and the parts stand in the
// order 0, 2, 1, 3.
TEST(Cut16Input, SplitsEachBlockIntoTwoPartsThatHoldTheValue) {
    std::vector<float> x = rand_floats(32 * 5, 61, 2.0f);
    for (int i = 32; i < 64; ++i) x[size_t(i)] *= 1e-6f;
    for (int i = 64; i < 96; ++i) x[size_t(i)] = 0.0f;
    x[100] = -50.0f;
    x[130] = 8.0f, x[131] = 8.0f * 1.5f / 32767.0f;
    const int32_t n = int32_t(x.size());
    std::vector<int16_t> hi(static_cast<size_t>(n)), lo(static_cast<size_t>(n));
    std::vector<float> scales(size_t(n / 32));
    vek_cut16(x.data(), n, hi.data(), lo.data(), scales.data());
    const int order[4] = {0, 2, 1, 3};
    for (int32_t b = 0; b < n / 32; ++b) {
        float top = 0.0f;
        for (int c = 0; c < 32; ++c) top = std::max(top, std::fabs(x[size_t(b * 32 + c)]));
        const float s = scales[size_t(b)];
        ASSERT_EQ(s, top / 32767.0f) << b;
        for (int c = 0; c < 32; ++c) {
            const size_t at = size_t(b * 32 + c), from = size_t(b * 32 + (c & ~3) + order[c & 3]);
            ASSERT_LE(std::abs(int(hi[at])), 32767);
            ASSERT_LE(std::abs(int(lo[at])), 16384);
            const double back = double(s) * (double(hi[at]) + double(lo[at]) / 32768.0);
            // The half step of lo, and the float roundings of the scale and of its inverse.
            const double bound = double(s) / 65536 + 2.5e-7 * std::fabs(double(x[from]));
            EXPECT_LE(std::fabs(back - double(x[from])), bound) << b << " " << c;
        }
    }
    EXPECT_EQ(hi[100], -32767);  // column 4 of a four stays in place; the largest is exactly -32767
}

// Against the table's rows times the split input summed in double (the kernel's integer sums are
// exact, so only the float steps round), and against the float input itself; groups from g0 to g1
// land at out[(g - g0) x 8], a table whose last group is cut short included, each the same bits as
// the group alone and the same bits on every instruction set the processor has. Row 9's first block
// holds the extremes (bytes of -128 against the largest split parts), where a sum that overflowed or
// saturated would show.
TEST(Q8GroupKernel, SplitInputMatchesAPlainProduct) {
    const int32_t rows = 37, cols = 256;
    table src = q8_table(cols, rows, 63);
    for (int j = 0; j < 32; ++j) src.bytes[size_t(9 * src.t.nb[1]) + 2 + size_t(j)] = uint8_t(int8_t(-128));
    vek_q8g w;
    ASSERT_TRUE(w.build(src.rows(rows)));
    std::vector<float> x = rand_floats(size_t(cols), 64, 3.0f);
    x[7] = 0.0f;
    for (int c = 8; c < 32; ++c) x[size_t(c)] = (c % 2 ? -3.0f : 3.0f) * (1.0f - 1e-5f * float(c));
    std::vector<int16_t> hi(static_cast<size_t>(cols)), lo(static_cast<size_t>(cols));
    std::vector<float> xs(size_t(cols / 32));
    vek_cut16(x.data(), cols, hi.data(), lo.data(), xs.data());
    const int order[4] = {0, 2, 1, 3};
    for (auto [g0, g1] : {std::pair{0, 5}, std::pair{2, 4}, std::pair{4, 5}}) {
        std::vector<float> out(size_t(g1 - g0) * 8, -7.0f);
        vek_q8g_groups16(w, hi.data(), lo.data(), xs.data(), g0, g1, out.data());
        for (int32_t g = g0; g < g1; ++g)
            for (int r = 0; r < 8; ++r) {
                const int32_t row = 8 * g + r;
                double split = 0, plain = 0, mag = 0;
                for (int col = 0; col < cols && row < rows; ++col) {
                    const int b = col / 32, c = col % 32, at = b * 32 + (c & ~3) + order[c & 3];
                    const double wv = double(vek_h2f(half_at(src.row(row) + 34 * b))) *
                                      double(int8_t(src.row(row)[34 * b + 2 + c]));
                    split += wv * double(xs[size_t(b)]) * (double(hi[size_t(at)]) + double(lo[size_t(at)]) / 32768.0);
                    plain += wv * double(x[size_t(col)]);
                    mag += std::fabs(wv * double(x[size_t(col)]));
                }
                const float got = out[size_t(g - g0) * 8 + size_t(r)];
                EXPECT_NEAR(got, split, 1e-6 * mag + 1e-30) << "row " << row;
                EXPECT_NEAR(got, plain, 2e-6 * mag + 1e-30) << "row " << row;
                if (row >= rows) {
                    EXPECT_EQ(got, 0.0f);
                }
            }
        // Groups are taken two at a time; each group alone gives the same bits.
        for (int32_t g = g0; g < g1; ++g) {
            std::vector<float> one(8, -7.0f);
            vek_q8g_groups16(w, hi.data(), lo.data(), xs.data(), g, g + 1, one.data());
            for (int r = 0; r < 8; ++r) EXPECT_EQ(one[size_t(r)], out[size_t(g - g0) * 8 + size_t(r)]) << "group " << g;
        }
        for (vek_int_kernel kernel : {vek_int_kernel::avx2, vek_int_kernel::avx_vnni}) {
            std::vector<float> on(out.size(), -7.0f);
            if (!vek_q8g_groups16_on(kernel, w, hi.data(), lo.data(), xs.data(), g0, g1, on.data())) {
                EXPECT_FALSE(vek_has_avx_vnni());
                EXPECT_EQ(on, std::vector<float>(out.size(), -7.0f));
                continue;
            }
            for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(on[i], out[i]) << "kernel " << int(kernel) << " at " << i;
        }
    }
}

// ---- float group kernel ----

TEST(FloatGroupKernel, TwelveInputsMatchTheReferenceExactly) {
    const int32_t rows = 11, cols = 37;
    for (bool f32 : {false, true}) {
        auto vals = rand_floats(size_t(rows) * cols, 51);
        std::vector<uint16_t> halves(vals.size());
        for (size_t i = 0; i < vals.size(); ++i) halves[i] = vek_f2h(vals[i]);
        table src(f32 ? VEK_TYPE_F32 : VEK_TYPE_F16, cols, rows, size_t(cols) * (f32 ? 4 : 2),
                  std::vector<uint8_t>(f32 ? reinterpret_cast<const uint8_t*>(vals.data())
                                           : reinterpret_cast<const uint8_t*>(halves.data()),
                                       (f32 ? reinterpret_cast<const uint8_t*>(vals.data())
                                            : reinterpret_cast<const uint8_t*>(halves.data())) +
                                           vals.size() * (f32 ? 4 : 2)));
        vek_wg w;
        ASSERT_TRUE(w.build(&src.t));
        auto x = rand_floats(size_t(cols) * 12, 52);
        for (int32_t g = 0; g < 2; ++g) {
            float out[96];
            vek_wg_group12(w, x.data(), g, out);
            for (int i = 0; i < 12; ++i)
                for (int r = 0; r < 8; ++r) {
                    int row = 8 * g + r;
                    float acc = 0;
                    for (int col = 0; col < cols; ++col) {
                        float v = row >= rows ? 0.0f
                                  : f32       ? vals[size_t(row) * cols + col]
                                              : vek_h2f(halves[size_t(row) * cols + col]);
                        acc = std::fma(v, x[col * 12 + i], acc);
                    }
                    ASSERT_EQ(out[i * 8 + r], acc) << f32 << " " << g << " " << i << " " << r;
                }
        }
    }
}

// ---- Q6_K rows ----

TEST(Q6KRow, ExpandsEveryValueFromItsBytes) {
    table src = q6k_table(512, 3, 61);
    for (int row = 0; row < 3; ++row) {
        std::vector<float> out(512);
        vek_q6k_dequant_row(src.row(row), out.data(), 2);
        for (int s = 0; s < 2; ++s) {
            const uint8_t* blk = src.row(row) + 210 * s;
            float d = vek_h2f(half_at(blk + 208));
            for (int v = 0; v < 256; ++v) {
                int q, sc;
                q6k_value(blk, v, &q, &sc);
                ASSERT_EQ(out[256 * s + v], d * float(sc) * float(q)) << row << " " << s << " " << v;
            }
        }
    }
}

TEST(Q6KRow, ProductMatchesTheIntegerReferenceWithinRounding) {
    const int32_t cols = 1024;
    table src = q6k_table(cols, 4, 62);
    for (uint32_t seed : {63u, 64u, 65u}) {
        auto x = rand_floats(cols, seed, seed == 65 ? 100.0f : 1.0f);
        vek_q8k in;
        in.from(x.data(), cols);
        for (int row = 0; row < 4; ++row) {
            // Exact integer total per super-block, then the float scale; only the lane split of
            // the float accumulation is free, so the bound is a few ulps of the summed magnitudes.
            double want = 0, mag = 0;
            for (int s = 0; s < cols / 256; ++s) {
                const uint8_t* blk = src.row(row) + 210 * s;
                int64_t total = 0;
                for (int v = 0; v < 256; ++v) {
                    int q, sc;
                    q6k_value(blk, v, &q, &sc);
                    total += int64_t(sc) * q * in.q[256 * s + v];
                }
                double scale = double(vek_h2f(half_at(blk + 208)) * in.d[s]);
                want += scale * double(total);
                mag += std::fabs(scale * double(total));
            }
            float got = vek_q6k_row(src.row(row), in, cols / 256);
            EXPECT_NEAR(got, want, 1e-6 * mag + 1e-30) << seed << " " << row;
        }
    }
}

TEST(Q8Row, ExpandsBlocks) {
    table src = q8_table(96, 1, 71);
    std::vector<float> out(96 + 8, -3.0f);
    vek_q8_0_dequant_row(src.row(0), out.data(), 100);  // 3 whole blocks; the rest untouched
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ(out[32 * b + i],
                      vek_h2f(half_at(src.row(0) + 34 * b)) * float(int8_t(src.row(0)[34 * b + 2 + i])));
    for (int i = 96; i < 104; ++i) EXPECT_EQ(out[i], -3.0f);
}

// ---- RMS normalisation ----

TEST(NormMul, TwosBecomeOnes) {
    std::vector<float> x(32, 2.0f), w(32, 1.0f), out(32);
    vek_norm_mul(x.data(), w.data(), out.data(), 32, 0.0f);
    for (float v : out) EXPECT_EQ(v, 1.0f);
}

TEST(NormMul, MatchesTheDefinitionWithinRounding) {
    for (int32_t n : {32, 96, 2048}) {
        auto x = rand_floats(size_t(n), uint32_t(n), 3.0f), w = rand_floats(size_t(n), uint32_t(n + 1));
        std::vector<float> out(static_cast<size_t>(n));
        vek_norm_mul(x.data(), w.data(), out.data(), n, 1e-5f);
        double ss = 0;
        for (float v : x) ss += double(v) * v;
        double inv = 1.0 / std::sqrt(ss / n + 1e-5);
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(out[i], inv * x[i] * w[i], 4e-6 * std::fabs(inv * x[i] * w[i]) + 1e-30) << n << " " << i;
    }
}

// ---- half-precision rows (attention over a half cache) ----

// The dot product and the weighted add against plain loops in the documented order: the same bits, for
// lengths with and without a tail.
TEST(HalfRows, DotAndAddMatchTheirPlainOrder) {
    for (int32_t n : {1, 7, 8, 13, 64, 128, 133}) {
        SCOPED_TRACE(n);
        const auto q = rand_floats(size_t(n), uint32_t(n), 2.0f), v = rand_floats(size_t(n), uint32_t(n + 7), 3.0f);
        std::vector<uint16_t> k(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) k[size_t(i)] = vek_f2h(v[size_t(i)]);

        float lanes[8] = {};
        int32_t d = 0;
        for (; d + 8 <= n; d += 8)
            for (int l = 0; l < 8; ++l) lanes[l] = std::fma(q[size_t(d + l)], vek_h2f(k[size_t(d + l)]), lanes[l]);
        float four[4];
        for (int l = 0; l < 4; ++l) four[l] = lanes[l] + lanes[l + 4];
        float want = (four[0] + four[2]) + (four[1] + four[3]);
        for (; d < n; ++d) want = std::fma(q[size_t(d)], vek_h2f(k[size_t(d)]), want);
        const float got = vek_dot_half(q.data(), k.data(), n);
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " " << want;

        std::vector<float> o = q, plain = q;
        vek_add_half(o.data(), 0.375f, k.data(), n);
        for (int32_t i = 0; i < n; ++i) plain[size_t(i)] = std::fma(0.375f, vek_h2f(k[size_t(i)]), plain[size_t(i)]);
        EXPECT_EQ(std::memcmp(o.data(), plain.data(), o.size() * sizeof(float)), 0);
    }
}
