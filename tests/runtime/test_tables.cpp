// Weight-table layouts, builds and their refusals, 2 MiB allocations and half-float conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "runtime/tables.h"

namespace {

// A table over a caller-owned buffer: cols values per row, rows x planes rows.
struct table {
    // The tensor's data pointer is set to this buffer, so a copied table would go on pointing at
    // the bytes of the one it was copied from.
    std::vector<uint8_t> bytes;
    vek_tensor t;
    table(int32_t type, int64_t cols, int64_t rows, int64_t planes = 1) {
        // Quantized rows are runs of 32-column blocks, each with its half-float head in front: 2 +
        // 16 bytes for Q4_0, 2 + 2 + 16 for Q4_1, 2 + 32 for Q8_0. So 64 columns of Q4_0 take 2 x
        // 18 = 36 bytes.
        size_t row_bytes = 0;
        switch (type) {
            case VEK_TYPE_Q4_0:
                row_bytes = size_t(cols / 32) * 18;
                break;
            case VEK_TYPE_Q4_1:
                row_bytes = size_t(cols / 32) * 20;
                break;
            case VEK_TYPE_Q8_0:
                row_bytes = size_t(cols / 32) * 34;
                break;
            case VEK_TYPE_F16:
                row_bytes = size_t(cols) * 2;
                break;
            case VEK_TYPE_F32:
                row_bytes = size_t(cols) * 4;
                break;
            default:
                break;
        }
        bytes.resize(row_bytes * size_t(rows * planes));
        // The seed comes from type and shape, so a failing case shows the same bytes on the next
        // run. The bytes are arbitrary, so scales and floats can be NaN and have to be compared as
        // bits.
        std::mt19937 rng(uint32_t(type * 7919 + cols * 31 + rows));
        for (auto& b : bytes) b = uint8_t(rng());
        t.name = "t";
        t.type = type;
        t.n_dims = planes > 1 ? 3 : 2;
        t.ne[0] = cols, t.ne[1] = rows, t.ne[2] = planes, t.ne[3] = 1;
        t.nb[0] = 1, t.nb[1] = row_bytes, t.nb[2] = row_bytes * size_t(rows), t.nb[3] = t.nb[2] * size_t(planes);
        t.data = bytes.data();
    }
    const uint8_t* row(int64_t r, int64_t plane = 0) const { return bytes.data() + t.nb[1] * r + t.nb[2] * plane; }
};

// The list holds pointers to the table's tensor, so the table must outlive it. n is not checked
// against the table's row count.
vek_rows all_rows(const table& tb, int32_t n) {
    vek_rows list;
    for (int32_t i = 0; i < n; ++i) list.emplace_back(&tb.t, i);
    return list;
}

// Copying the two bytes avoids reading a byte buffer through a uint16_t pointer, and works at any
// alignment.
uint16_t half_at(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return h;
}

}  // namespace

TEST(Q4Table, SixteenQ4_0RowsOf64ColumnsHaveThePinnedLayout) {
    table src(VEK_TYPE_Q4_0, 64, 16);
    vek_q4 w;
    ASSERT_TRUE(w.build(all_rows(src, 16)));
    EXPECT_EQ(w.rows, 16);
    EXPECT_EQ(w.cols, 64);
    EXPECT_EQ(w.blocks, 2);
    EXPECT_FALSE(w.has_min);
    // 16 rows are 2 groups of 8 and 64 columns are 2 blocks, so 4 units. Each unit has 8 x 16
    // quant bytes and 8 two-byte scales: 4 x 144 = 576.
    EXPECT_EQ(w.bytes, 576u);
    EXPECT_EQ(w.mins, nullptr);
    EXPECT_FALSE(w.borrowed);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w.memory) % (2u << 20), 0u);
    // The first chunk of unit 0: quant bytes 0..3 of row 0's first block, then row 1's, ... row 7's.
    for (int r = 0; r < 8; ++r)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(w.quants[r * 4 + i], src.row(r)[2 + i]) << r << " " << i;
    // Every byte and half in its place: unit u = g x blocks + b, chunk n, row r.
    const auto* base = static_cast<const uint8_t*>(w.memory);
    for (int g = 0; g < 2; ++g)
        for (int b = 0; b < 2; ++b) {
            // Units run through all blocks of a group before the next group. Group 1, block 0 is
            // unit 2, so its chunk 1 of row 3 starts at byte 2 x 128 + 32 + 12 = 300.
            int u = g * 2 + b;
            for (int r = 0; r < 8; ++r) {
                const uint8_t* blk = src.row(8 * g + r) + 18 * b;
                for (int n = 0; n < 4; ++n)
                    for (int i = 0; i < 4; ++i) ASSERT_EQ(base[u * 128 + n * 32 + r * 4 + i], blk[2 + 4 * n + i]);
                // The scales follow the quants of all 4 units, 8 to a unit. For unit 2, row 3 that
                // is byte 512 + 19 x 2 = 550.
                EXPECT_EQ(half_at(base + 4 * 128 + (8 * u + r) * 2), half_at(blk));
                EXPECT_EQ(w.scales[8 * u + r], half_at(blk));
            }
        }
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(w.scales), base + 512);
}

TEST(Q4Table, Q4_1KeepsMinimumsAfterTheScales) {
    table src(VEK_TYPE_Q4_1, 96, 8);
    vek_q4 w;
    ASSERT_TRUE(w.build(all_rows(src, 8)));
    EXPECT_TRUE(w.has_min);
    EXPECT_EQ(w.blocks, 3);
    // 3 blocks x 1 group, and 160 bytes a unit: 128 of quants, 16 of scales and 16 of minimums.
    EXPECT_EQ(w.bytes, 3u * 1 * 160);
    EXPECT_EQ(w.bytes, vek_q4::bytes_for(8, 96, true));
    const auto* base = static_cast<const uint8_t*>(w.memory);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(w.scales), base + 3 * 128);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(w.mins), base + 3 * 128 + 3 * 16);
    for (int b = 0; b < 3; ++b)
        for (int r = 0; r < 8; ++r) {
            // A Q4_1 block has its scale at byte 0, its minimum at byte 2 and its quants from byte
            // 4, where Q4_0 has them from byte 2.
            const uint8_t* blk = src.row(r) + 20 * b;
            EXPECT_EQ(w.scales[8 * b + r], half_at(blk));
            EXPECT_EQ(w.mins[8 * b + r], half_at(blk + 2));
            for (int n = 0; n < 4; ++n)
                for (int i = 0; i < 4; ++i) ASSERT_EQ(w.quants[b * 128 + n * 32 + r * 4 + i], blk[4 + 4 * n + i]);
        }
}

TEST(Q4Table, RowsGatherFromSeveralTablesInListOrder) {
    table a(VEK_TYPE_Q4_0, 32, 4), b(VEK_TYPE_Q4_0, 32, 12);
    vek_rows list;
    // Rows 3, 2, 1, 0 of one table, then 1, 3, 5, 7 of the other: a build that read rows in table
    // order, or took them all from the first table, would put the wrong scales in place.
    for (int i = 0; i < 4; ++i) list.emplace_back(&a.t, 3 - i);
    for (int i = 0; i < 4; ++i) list.emplace_back(&b.t, 2 * i + 1);
    vek_q4 w;
    ASSERT_TRUE(w.build(list));
    for (int r = 0; r < 8; ++r) {
        const uint8_t* blk = r < 4 ? a.row(3 - r) : b.row(2 * (r - 4) + 1);
        EXPECT_EQ(w.scales[r], half_at(blk));
        EXPECT_EQ(w.quants[r * 4], blk[2]);
    }
}

TEST(Q4Table, RefusesListsItCannotLayOut) {
    table q40(VEK_TYPE_Q4_0, 64, 16), q41(VEK_TYPE_Q4_1, 64, 16), wide(VEK_TYPE_Q4_0, 96, 16),
        q80(VEK_TYPE_Q8_0, 64, 16);
    table nodata(VEK_TYPE_Q4_0, 64, 8);
    nodata.t.data = nullptr;
    vek_rows mixed_type = all_rows(q40, 8), mixed_cols = all_rows(q40, 8), outside = all_rows(q40, 8);
    // The odd entries sit at slots 5, 7 and 3, so a check that looked at the first entry alone
    // would let these lists through. Row 16 is the first one past a table of 16.
    mixed_type[5] = {&q41.t, 5};
    mixed_cols[7] = {&wide.t, 0};
    outside[3] = {&q40.t, 16};
    vek_rows negative = all_rows(q40, 8);
    negative[0] = {&q40.t, -1};
    struct refusal {
        const char* what;
        vek_rows list;
    };
    const refusal cases[] = {
        {"empty", {}},
        {"12 rows", all_rows(q40, 12)},
        {"mixed Q4_0 and Q4_1", mixed_type},
        {"64 and 96 columns", mixed_cols},
        {"Q8_0 rows", all_rows(q80, 8)},
        {"row past the table", outside},
        {"negative row", negative},
        {"table without data", all_rows(nodata, 8)},
    };
    for (const auto& c : cases) {
        vek_q4 w;
        EXPECT_FALSE(vek_q4::fits(c.list)) << c.what;
        EXPECT_FALSE(w.build(c.list)) << c.what;
        EXPECT_EQ(w.memory, nullptr) << c.what;
    }
    // Q4_1 rows on their own are accepted, so the mixed list above is refused for the mixture and
    // not for the type.
    EXPECT_TRUE(vek_q4::fits(all_rows(q41, 16)));
}

TEST(Q4Table, BorrowedMemoryIsNeverFreed) {
    // Declared before w, so the buffer is still alive when w's destructor runs. It has room for
    // both borrows: 576 bytes for 16 rows without minimums, 2 x 160 = 320 for 8 rows with them.
    std::vector<uint8_t> slice(vek_q4::bytes_for(16, 64, false) + 64);
    vek_q4 w;
    table src(VEK_TYPE_Q4_0, 64, 8);
    ASSERT_TRUE(w.build(all_rows(src, 8)));  // owned memory, let go by the borrow
    w.borrow(slice.data(), 16, 64, false);
    EXPECT_TRUE(w.borrowed);
    EXPECT_EQ(w.memory, slice.data());
    EXPECT_EQ(w.quants, slice.data());
    EXPECT_EQ(reinterpret_cast<uint8_t*>(w.scales), slice.data() + 2 * 2 * 128);
    EXPECT_EQ(w.mins, nullptr);
    EXPECT_EQ(w.bytes, 576u);
    w.release();  // a free of the vector's memory would abort here
    EXPECT_EQ(w.memory, nullptr);
    EXPECT_FALSE(w.borrowed);
    w.borrow(slice.data(), 8, 64, true);
    // 8 rows of 64 columns are 2 units, so the minimums start after 256 bytes of quants and 32 of
    // scales, at byte 288.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(w.mins), slice.data() + 2 * 128 + 2 * 16);
}  // and the destructor must not free it either

TEST(Q4Table, MovesHandOverTheMemory) {
    table src(VEK_TYPE_Q4_0, 32, 8);
    vek_q4 a;
    ASSERT_TRUE(a.build(all_rows(src, 8)));
    void* mem = a.memory;
    vek_q4 b(std::move(a));
    // The source must give up its pointer, or both destructors would free the same memory.
    EXPECT_EQ(a.memory, nullptr);
    EXPECT_EQ(b.memory, mem);
    vek_q4 c;
    c = std::move(b);
    EXPECT_EQ(c.memory, mem);
    EXPECT_EQ(c.scales[0], half_at(src.row(0)));
}

TEST(Q8Table, NineRowsPadToTwoGroupsWithZeroRows) {
    table src(VEK_TYPE_Q8_0, 64, 9);
    vek_q8g w;
    ASSERT_TRUE(w.build(all_rows(src, 9)));
    EXPECT_EQ(w.rows, 9);
    EXPECT_EQ(w.padded_rows, 16);
    EXPECT_EQ(w.cols, 64);
    EXPECT_EQ(w.blocks, 2);
    // Quants take one byte for each column of each padded row, 2 x 64 x 8 = 1024. Scales take 16
    // bytes for each block of each group, 64 more.
    EXPECT_EQ(w.bytes, 2u * 64 * 8 + 2u * 2 * 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w.memory) % (2u << 20), 0u);
    EXPECT_EQ(reinterpret_cast<int8_t*>(w.scales), w.quants + 2 * 64 * 8);
    for (int i = 0; i < 16; ++i) {
        int g = i / 8, r = i % 8;
        for (int b = 0; b < 2; ++b) {
            uint16_t scale = w.scales[(g * 2 + b) * 8 + r];
            // The source has only 9 rows, so the test on i also keeps the check from reading past
            // its buffer.
            EXPECT_EQ(scale, i < 9 ? half_at(src.row(i) + 34 * b) : 0) << i;
            for (int j = 0; j < 32; ++j) {
                int k = 32 * b + j;
                int8_t want = i < 9 ? int8_t(src.row(i)[34 * b + 2 + j]) : 0;
                // Within a group the 8 rows' values for one column lie side by side. Row 8, column
                // 33 is group 1, lane 0: (64 + 33) x 8 = 776.
                ASSERT_EQ(w.quants[(g * 64 + k) * 8 + r], want) << i << " " << k;
            }
        }
    }
}

TEST(Q8Table, PlaneSelectsTheThirdDimension) {
    table src(VEK_TYPE_Q8_0, 32, 8, 3);
    vek_q8g w;
    // Planes count from 0, so 2 is the last of three and starts 2 x 8 x 34 = 544 bytes into the
    // source. Plane 3 below is the first one outside.
    ASSERT_TRUE(w.build(all_rows(src, 8), 2));
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(w.scales[r], half_at(src.row(r, 2)));
        for (int k = 0; k < 32; ++k) ASSERT_EQ(w.quants[k * 8 + r], int8_t(src.row(r, 2)[2 + k]));
    }
    EXPECT_FALSE(w.build(all_rows(src, 8), 3));
}

// No list here is refused for its length except the empty one, since this layout pads a last group
// that is not full.
TEST(Q8Table, RefusesEmptyMixedAndForeignRows) {
    table q80(VEK_TYPE_Q8_0, 64, 8), q40(VEK_TYPE_Q4_0, 64, 8), wide(VEK_TYPE_Q8_0, 96, 8);
    vek_rows mixed = all_rows(q80, 8), cols = all_rows(q80, 8);
    mixed[2] = {&q40.t, 2};
    cols[1] = {&wide.t, 1};
    for (const vek_rows& list : {vek_rows{}, all_rows(q40, 8), mixed, cols}) {
        vek_q8g w;
        EXPECT_FALSE(w.build(list));
        EXPECT_EQ(w.memory, nullptr);
    }
}

TEST(FloatTable, HalvesAndFloatsInterleaveByEightRows) {
    for (int32_t type : {VEK_TYPE_F16, VEK_TYPE_F32}) {
        table src(type, 5, 11);
        vek_wg w;
        ASSERT_TRUE(w.build(&src.t)) << type;
        EXPECT_EQ(w.rows, 11);
        EXPECT_EQ(w.padded_rows, 16);
        EXPECT_EQ(w.cols, 5);
        EXPECT_EQ(w.is_f32, type == VEK_TYPE_F32);
        size_t es = type == VEK_TYPE_F32 ? 4 : 2;
        EXPECT_EQ(w.bytes, 16u * 5 * es);
        const auto* data = static_cast<const uint8_t*>(w.data);
        for (int i = 0; i < 16; ++i)
            for (int k = 0; k < 5; ++k) {
                // Same interleaving as the quantized tables, counted in elements of es bytes. Row
                // 9, column 2 is element (5 + 2) x 8 + 1 = 57.
                const uint8_t* got = data + ((i / 8 * 5 + k) * 8 + i % 8) * es;
                std::vector<uint8_t> want(es, 0);
                if (i < 11) std::memcpy(want.data(), src.row(i) + k * es, es);
                // Compared as bytes because random bits may form a NaN, which equals nothing,
                // itself included.
                ASSERT_EQ(std::memcmp(got, want.data(), es), 0) << type << " " << i << " " << k;
            }
    }
}

TEST(FloatTable, ValuesBecomeFloats) {
    std::vector<float> m(3 * 4);
    for (size_t i = 0; i < m.size(); ++i) m[i] = float(i) + 0.5f;
    vek_wg w;
    ASSERT_TRUE(w.build(m.data(), 3, 4));
    EXPECT_TRUE(w.is_f32);
    EXPECT_EQ(w.padded_rows, 8);
    const float* d = static_cast<const float*>(w.data);
    // The input is row after row: m[9] = 9.5 is row 2, column 1, and lands at d[1 x 8 + 2]. Rows 3
    // to 7 are padding and must be zero.
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(d[k * 8 + i], i < 3 ? m[i * 4 + k] : 0.0f);
}

TEST(FloatTable, RefusesOtherShapesAndTypes) {
    table cube(VEK_TYPE_F16, 8, 4, 2), f16(VEK_TYPE_F16, 8, 4), f32(VEK_TYPE_F32, 8, 4), q8(VEK_TYPE_Q8_0, 32, 4);
    table empty(VEK_TYPE_F32, 8, 0);
    vek_wg w;
    EXPECT_FALSE(w.build(&cube.t));
    EXPECT_FALSE(w.build(&empty.t));
    // The cast gives the null a type, so that the overload taking a tensor is the one called.
    EXPECT_FALSE(w.build(static_cast<const vek_tensor*>(nullptr)));
    vek_rows mixed = all_rows(f16, 4);
    mixed[3] = {&f32.t, 3};
    EXPECT_FALSE(w.build(mixed));
    EXPECT_FALSE(w.build(all_rows(q8, 4)));
    EXPECT_FALSE(w.build(vek_rows{}));
    EXPECT_EQ(w.data, nullptr);
}

TEST(BigAlloc, RoundsToAndAlignsOn2MiB) {
    // Nothing, one byte, exactly one 2 MiB step and one byte over it. Even size 0 must give a
    // pointer that can be freed.
    for (size_t size : {size_t(0), size_t(1), size_t(2) << 20, (size_t(2) << 20) + 1}) {
        void* p = vek_big_alloc(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (size_t(2) << 20), 0u);
        std::memset(p, 1, size);  // the whole rounded size is ours
        vek_big_free(p);
    }
    // Rounded up to 2 MiB in plain size_t arithmetic this size would wrap to 0, so it has to be
    // refused before it turns into a small allocation.
    EXPECT_EQ(vek_big_alloc(std::numeric_limits<size_t>::max()), nullptr);
}

namespace {

// Half to double from the definition: sign, 5-bit exponent biased by 15, 10-bit fraction.
double half_value(uint16_t h) {
    int sign = h >> 15, e = (h >> 10) & 31, f = h & 1023;
    // Exponent 0 means no implied leading 1, so the fraction counts steps of 2^-24. Otherwise
    // 0x3555 has e = 13 and f = 341, giving (1 + 341/1024) / 4 = 0.33325.
    double v = e == 0 ? std::ldexp(double(f), -24) : std::ldexp(1.0 + f / 1024.0, e - 15);
    if (e == 31) v = f ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    // Negating, rather than subtracting from zero, keeps the sign of a negative zero.
    return sign ? -v : v;
}

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

}  // namespace

TEST(HalfFloat, EveryHalfConvertsToItsValue) {
    // The counter is wider than a half: a uint16_t would wrap to 0 after 65535 and the loop would
    // not end.
    for (uint32_t h = 0; h < 65536; ++h) {
        double want = half_value(uint16_t(h));
        float got = vek_h2f(uint16_t(h));
        // NaNs compare unequal, so their bits are checked: 0x7E00 must become 0x7FC00000.
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << h;
            // The fraction moves to the top of the float's fraction, sign kept.
            ASSERT_EQ(bits(got), (uint32_t(h & 0x8000) << 16) | 0x7F800000u | (uint32_t(h & 0x3FF) << 13)) << h;
        } else {
            ASSERT_EQ(double(got), want) << h;
            // -0.0 == 0.0 holds, so the comparison above can't see a lost sign on zero.
            ASSERT_EQ(std::signbit(got), bool(h & 0x8000)) << h;
            ASSERT_EQ(vek_f2h(got), uint16_t(h)) << h;  // and back again
        }
    }
}

TEST(HalfFloat, EdgeValues) {
    EXPECT_EQ(vek_h2f(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(vek_h2f(0x7C00), std::numeric_limits<float>::infinity());
    EXPECT_EQ(vek_h2f(0xFBFF), -65504.0f);
    // 65520 lies halfway between 65504, the largest finite half, and 65536. The tie goes to the
    // even pattern, which is infinity; anything smaller stays at 0x7BFF.
    EXPECT_EQ(vek_f2h(65520.0f), 0x7C00);
    EXPECT_EQ(vek_f2h(65519.0f), 0x7BFF);
    EXPECT_EQ(vek_f2h(1.0f / 3.0f), 0x3555);
    EXPECT_EQ(vek_f2h(-1e9f), 0xFC00);
    EXPECT_EQ(vek_f2h(std::ldexp(1.0f, -25)), 0x0000);  // a tie rounds to even: zero
    EXPECT_EQ(vek_f2h(std::ldexp(3.0f, -25)), 0x0002);  // 1.5 ulp rounds to even: 2
    EXPECT_TRUE(std::isnan(vek_h2f(vek_f2h(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(HalfFloat, FloatsRoundToTheNearestHalf) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> mag(-20.0f, 16.5f);
    for (int i = 0; i < 200000; ++i) {
        // Exponents run from -20 to 16, which takes in halves below 2^-14, where precision drops,
        // and magnitudes beyond the largest half.
        float f = std::ldexp(1.0f + float(rng() % 1000000) / 1e6f, int(mag(rng))) * (rng() & 1 ? -1.0f : 1.0f);
        uint16_t h = vek_f2h(f);
        double got = half_value(h);
        // An infinite result has no finite distance to compare, so it is enough that the input
        // reached the overflow point.
        if (std::isinf(got)) {
            ASSERT_GE(std::fabs(f), 65520.0f) << f;
            continue;
        }
        // No other half is nearer; on a tie the chosen one is even.
        for (int step : {-1, 1}) {
            // Bit patterns of one sign are ordered by magnitude, so adding or subtracting 1 gives
            // the neighbouring half even across an exponent: 0x3BFF + 1 is 0x3C00.
            uint16_t n = uint16_t(h + step);
            // Skips neighbours that are infinite or NaN, and the step down from a zero, which
            // would flip the sign bit.
            if (((n >> 10) & 31) == 31 || (step < 0 && (h & 0x7FFF) == 0)) continue;
            double other = half_value(n);
            // Taken in double, which holds these differences exactly, so equal distances mean a
            // real tie. 1 + 2^-11 is one: it must go to 0x3C00 and not 0x3C01.
            double dg = std::fabs(got - f), dn = std::fabs(other - f);
            ASSERT_LE(dg, dn) << f;
            if (dg == dn) {
                ASSERT_EQ(h & 1, 0) << f;
            }
        }
    }
}
