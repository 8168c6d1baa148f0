// Memory codec: bit packing against a plain list of bits, the bit plan's budget, rows squeezed and
// unsqueezed against quantiser cells worked out here, outliers, and refusals of bad codec files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "orsek/codec_mem.h"
#include "runtime/gguf.h"
#include "maker/maker.h"
#include "support/made_models.h"
#include "runtime/tables.h"

namespace {

// The quantiser steps for 0..8 bits, in units of the coefficient's scale.
const float k_steps[9] = {0.0f, 1.596f, 0.996f, 0.586f, 0.335f, 0.188f, 0.104f, 0.057f, 0.031f};

const std::string& temp_dir() { return made_folder(); }

// The options travel to the maker as text, and the file is named after name alone. Two tests that
// pass different options under one name would therefore share a path, so each call here uses its
// own name.
std::string codec_file(const std::string& name, const std::map<std::string, std::string>& opts) {
    return write_model("ogg", made_dir(), name + ".gguf", opts, 3);
}

// A codec that leaves rows untransformed (coefficient k is element k minus the mean).
vek_ogg::codec identity_codec(int32_t hd, const std::vector<float>& lam, float mu_spread) {
    // With the identity as both transforms, a coefficient can be predicted from its row element
    // without any matrix arithmetic. The caller may pass a lam that is not positive or not finite,
    // and it is stored as given.
    vek_ogg::codec c;
    c.enc.assign(size_t(hd) * hd, 0.0f);
    c.dec.assign(size_t(hd) * hd, 0.0f);
    // Both matrices are row-major hd x hd, so element (i, i) sits at i * hd + i. The assign calls
    // above have already zeroed the rest.
    for (int32_t i = 0; i < hd; ++i) c.enc[size_t(i) * hd + i] = c.dec[size_t(i) * hd + i] = 1.0f;
    c.mu.resize(size_t(hd));
    // The means cycle through -2, 0, 2, -1, 1 times mu_spread, so neighbouring elements differ and
    // a mean applied to the wrong element shows. A spread of 0.25 gives -0.5, 0, 0.5, -0.25, 0.25,
    // all exact in float; a spread of 0 gives a zero mean.
    for (int32_t i = 0; i < hd; ++i) c.mu[size_t(i)] = mu_spread * float((i * 7) % 5 - 2);
    c.lam = lam;
    return c;
}

// ---- bits ------------------------------------------------------------------------------------------

TEST(CodecBits, FieldsPackLeastSignificantBitFirstAcrossBytes) {
    std::mt19937 rng(11);
    // Field widths in a pattern that starts fields at every bit offset of a byte.
    const int32_t widths[] = {1, 3, 5, 7, 16, 2, 8, 4, 7, 9, 15, 6, 1, 16, 11};
    // One pass over the widths is 111 bits, which is 7 more than a multiple of 8. Each repeat
    // therefore starts one bit offset lower than the one before, and eight repeats take every
    // width through all eight offsets.
    std::vector<std::pair<uint32_t, int32_t>> fields;
    for (int rep = 0; rep < 40; ++rep)
        for (int32_t w : widths) fields.push_back({uint32_t(rng()) & ((1u << w) - 1u), w});

    vek_bits_out out;
    std::vector<bool> bits;  // the plain reference: bit i of the stream
    for (auto [v, w] : fields) {
        out.put(v, w);
        for (int32_t b = 0; b < w; ++b) bits.push_back(((v >> b) & 1u) != 0);
        // Whole bytes leave the pending buffer at once, so fewer than 8 bits may be waiting after
        // any put.
        EXPECT_LT(out.count, 8);
    }
    // The last pending bits reach bytes only here; reading bytes before finish would miss them.
    out.finish();
    ASSERT_EQ(out.bytes.size(), (bits.size() + 7) / 8);
    // Stream bit i is bit i % 8 of byte i / 8, counted from the least significant end. Bit 13, for
    // example, is bit 5 of byte 1.
    for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(((out.bytes[i / 8] >> (i % 8)) & 1) != 0, bits[i]) << i;
    // The partial byte's unused high bits are zero.
    for (size_t i = bits.size(); i < out.bytes.size() * 8; ++i) EXPECT_EQ((out.bytes[i / 8] >> (i % 8)) & 1, 0);

    vek_bits_in in(out.bytes.data(), out.bytes.size());
    // The stream carries no widths, so the reader must ask for the same widths in the same order
    // as they were put.
    for (auto [v, w] : fields) ASSERT_EQ(in.get(w), v);
    EXPECT_FALSE(in.past_end());
    EXPECT_EQ(in.used, out.bytes.size());
}

// The low three bits of 0x55 are 101, which shifted up by 5 give 0xA0 and make the first byte
// 0xBF. The remaining four bits, 1010, become the second byte, 0x0A.
TEST(CodecBits, SevenBitFieldStartingAtBitFive) {
    vek_bits_out out;
    out.put(0x1F, 5);  // bits 0..4
    out.put(0x55, 7);  // bits 5..11: 1010101
    out.finish();
    ASSERT_EQ(out.bytes.size(), 2u);
    EXPECT_EQ(out.bytes[0], uint8_t(0x1F | (0x55 & 0x7) << 5));
    EXPECT_EQ(out.bytes[1], uint8_t(0x55 >> 3));
    vek_bits_in in(out.bytes.data(), out.bytes.size());
    EXPECT_EQ(in.get(5), 0x1Fu);
    EXPECT_EQ(in.get(7), 0x55u);
}

// Without the cut, the upper ones of 0xFFFF would spill into the five zero bits that follow, and
// the byte would be 0xFF instead of 0x07.
TEST(CodecBits, WiderValuesAreCutToTheField) {
    vek_bits_out out;
    out.put(0xFFFF, 3);
    out.put(0, 5);
    out.finish();
    ASSERT_EQ(out.bytes.size(), 1u);
    EXPECT_EQ(out.bytes[0], 0x07);
}

TEST(CodecBits, ReaderGivesZerosPastTheEnd) {
    const uint8_t data[2] = {0xFF, 0x81};
    vek_bits_in in(data, 2);
    // Twelve bits take all of 0xFF and the low nibble of 0x81, which is 1, hence 0x1FF. The next
    // four are the high nibble, 8.
    EXPECT_EQ(in.get(12), 0x1FFu);
    EXPECT_FALSE(in.past_end());
    EXPECT_EQ(in.get(4), 0x8u);
    // All 16 bits are now used up exactly. That is not yet past the end; only asking for more is.
    EXPECT_FALSE(in.past_end());
    EXPECT_EQ(in.get(16), 0u);
    EXPECT_EQ(in.get(7), 0u);
    EXPECT_TRUE(in.past_end());

    // A reader of length 0 must give zeros without touching its pointer, which is null here.
    vek_bits_in none(nullptr, 0);
    EXPECT_EQ(none.get(16), 0u);
    EXPECT_TRUE(none.past_end());
}

// ---- the bit plan ----------------------------------------------------------------------------------

TEST(CodecPlan, EightBitsOrMoreGivesEightEverywhere) {
    vek_ogg::codec c = identity_codec(32, std::vector<float>(32, 0.5f), 0);
    // The limit itself, a fraction above it and a budget far above it must all end at the cap of 8
    // bits.
    for (float bits : {8.0f, 8.5f, 20.0f}) {
        std::vector<uint8_t> p = vek_ogg::plan(c, bits);
        ASSERT_EQ(p.size(), 32u);
        for (uint8_t b : p) EXPECT_EQ(b, 8);
    }
}

TEST(CodecPlan, SpreadsTheBudgetByVariance) {
    const int32_t hd = 64;
    std::vector<float> lam(static_cast<size_t>(hd));
    // The variances fall from 8 at k = 0 to about 2^-20.3 at k = 63. With no ties, no two
    // coefficients have to gain or lose a bit together, which is what lets the total come within
    // one bit of the budget.
    for (int32_t k = 0; k < hd; ++k) lam[size_t(k)] = std::exp2(3.0f - 0.37f * float(k));  // all different
    vek_ogg::codec c = identity_codec(hd, lam, 0);
    for (float bits : {0.02f, 0.5f, 1.0f, 2.0f, 3.3f, 5.0f, 7.9f}) {
        std::vector<uint8_t> p = vek_ogg::plan(c, bits);
        ASSERT_EQ(p.size(), size_t(hd));
        // The budget is an average per coefficient, so the plan's sum is divided by hd. For 0.02
        // the target is 1.28 bits in all, and the tolerance of one bit leaves a sum of 1 or 2.
        double sum = 0;
        for (uint8_t b : p) {
            EXPECT_LE(b, 8);
            sum += b;
        }
        // The search settles between two plans one bit apart in total.
        EXPECT_NEAR(sum / hd, double(bits), 1.0 / hd + 1e-9) << bits;
        for (int32_t k = 1; k < hd; ++k) EXPECT_GE(p[size_t(k - 1)], p[size_t(k)]) << "larger variance, fewer bits";
        // Unclamped coefficients follow half the log2 ratio of their variances: 4x variance, one bit.
        for (int32_t i = 0; i < hd; ++i)
            for (int32_t j = 0; j < hd; ++j) {
                // A coefficient held at 0 or 8 no longer shows what the variance formula gave it,
                // so only pairs strictly inside the limits are compared.
                if (p[size_t(i)] == 0 || p[size_t(i)] == 8 || p[size_t(j)] == 0 || p[size_t(j)] == 8) continue;
                const double half_log = 0.5 * std::log2(double(lam[size_t(i)]) / double(lam[size_t(j)]));
                // Neighbours here differ by only 0.185 bits before rounding. Rounding both to
                // whole bits can move their difference by up to one, hence the tolerance.
                EXPECT_LE(std::fabs(double(p[size_t(i)]) - double(p[size_t(j)]) - half_log), 1.0 + 1e-9);
            }
    }
    // A tiny budget leaves almost every coefficient without bits.
    std::vector<uint8_t> p = vek_ogg::plan(c, 0.02f);
    // With a total of at most 2 bits, no more than two coefficients can hold any.
    EXPECT_LE(std::count_if(p.begin(), p.end(), [](uint8_t b) { return b > 0; }), 2);
}

// Negative, zero, NaN, infinite and subnormal variances are mixed with ordinary ones. The test
// asks for a full-length plan within 0..8 that repeats exactly, and leaves open which coefficients
// get the bits.
TEST(CodecPlan, BrokenVariancesStillGiveAPlan) {
    std::vector<float> lam = {1.0f, -2.0f, 0.0f, NAN, INFINITY, 1e-38f, 4.0f, 1.0f};
    vek_ogg::codec c = identity_codec(8, lam, 0);
    std::vector<uint8_t> p = vek_ogg::plan(c, 3.0f);
    ASSERT_EQ(p.size(), 8u);
    for (uint8_t b : p) EXPECT_LE(b, 8);
    EXPECT_EQ(p, vek_ogg::plan(c, 3.0f)) << "deterministic";
}

// ---- rows ------------------------------------------------------------------------------------------

TEST(CodecRows, StepTableIsTheGaussianOptimum) {
    // Equality is exact because expect_row computes its cells from k_steps; a table that drifted
    // would move every expected value in the tests below.
    for (int b = 0; b < 9; ++b) EXPECT_EQ(vek_ogg_step[b], k_steps[b]) << b;
}

// What a coefficient decodes to, worked out from its quantiser cell: the middle of the cell of its
// clamped code, or for an outlier its half-float value.
struct expected_coef {
    // Relative to the mean: callers take mu off the decoded element before they compare.
    float value;
    bool outlier;
};

std::vector<expected_coef> expect_row(const std::vector<float>& c, const std::vector<float>& lam,
                                      const std::vector<uint8_t>& plan) {
    const size_t hd = c.size();
    std::vector<expected_coef> out(hd);
    std::vector<std::pair<double, size_t>> cand;
    for (size_t k = 0; k < hd; ++k) {
        const int b = plan[k];
        const double s = std::sqrt(std::max(double(lam[k]), 0.0));
        if (b == 0) {
            out[k] = {0.0f, false};
            // A coefficient without bits has no quantiser range, so its limit is four times its
            // scale. A scale of 0 never makes a candidate, which also avoids dividing by it.
            if (s > 0 && std::fabs(c[k]) > 4 * s) cand.push_back({std::fabs(c[k]) / s, k});
            continue;
        }
        const double half = std::ldexp(1.0, b - 1);
        const double unit = s * k_steps[b];
        // The codes are lopsided, -half to half - 1, yet the cell middles are symmetric: 2 bits
        // give -1.5, -0.5, 0.5 and 1.5 steps. A step of 0 takes code 0, whose middle is then 0.
        double q = unit > 0 ? std::clamp(std::floor(c[k] / unit), -half, half - 1) : 0.0;
        out[k] = {float((q + 0.5) * unit), false};
        if (s > 0 && std::fabs(c[k]) > half * k_steps[b] * s) cand.push_back({std::fabs(c[k]) / s, k});
    }
    // The count field in the stream has four bits, so 15 is the most a row can carry. The sort
    // puts the largest ratios first and keeps the lower index first among equals.
    if (cand.size() > 15) {
        std::stable_sort(cand.begin(), cand.end(), [](auto& a, auto& b) { return a.first > b.first; });
        cand.resize(15);
    }
    // This runs last because it replaces the clamped cell middle stored above. Going to half and
    // back gives the same rounding as the stored value.
    for (auto& [ratio, k] : cand) out[k] = {vek_h2f(vek_f2h(c[k])), true};
    return out;
}

TEST(CodecRows, DecodedCoefficientsAreCellMiddlesOrHalfOutliers) {
    const int32_t hd = 32, rows = 200;
    std::vector<float> lam(static_cast<size_t>(hd));
    for (int32_t k = 0; k < hd; ++k) lam[size_t(k)] = std::exp2(2.0f - 0.3f * float(k));
    lam[5] = 0.0f;  // a coefficient of scale 0: middle code, decodes to 0
    vek_ogg::codec c = identity_codec(hd, lam, 0.25f);
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (float bits : {0.5f, 2.0f, 3.0f, 6.0f, 8.0f}) {
        std::vector<uint8_t> plan = vek_ogg::plan(c, bits);
        std::vector<float> x(size_t(hd) * rows), coef(size_t(hd) * rows);
        // Every seventh row is drawn six times wider than its variances say, so those rows
        // overflow their ranges and may have more candidates than the 15 places.
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t k = 0; k < hd; ++k) {
                // Mostly within range, now and then far out (outliers).
                float v = nd(rng) * std::sqrt(std::max(lam[size_t(k)], 1e-4f)) * (r % 7 == 0 ? 6.0f : 1.0f);
                // This value is plainly not zero, so getting exactly the mean back for element 5
                // shows that a scale of 0 discards it and does not make it an outlier.
                if (k == 5) v = 0.5f;
                coef[size_t(r) * hd + k] = v;
                x[size_t(r) * hd + k] = c.mu[size_t(k)] + v;
            }
        vek_bits_out w;
        vek_ogg_squeeze(c, plan, x.data(), rows, w);
        w.finish();
        // The fill of -1 makes an element that the decoder leaves unwritten visible.
        std::vector<float> back(x.size(), -1.0f);
        vek_bits_in in(w.bytes.data(), w.bytes.size());
        vek_ogg_unsqueeze(c, plan, in, back.data(), rows);
        EXPECT_FALSE(in.past_end());
        // The decoder must use up exactly the bytes written. Reading too few would pass the check
        // before this one.
        EXPECT_EQ(in.used, w.bytes.size());
        for (int32_t r = 0; r < rows; ++r) {
            // The coefficient the encoder saw (the mean taken off in float).
            std::vector<float> cr(static_cast<size_t>(hd));
            for (int32_t k = 0; k < hd; ++k) cr[size_t(k)] = x[size_t(r) * hd + k] - c.mu[size_t(k)];
            std::vector<expected_coef> want = expect_row(cr, lam, plan);
            for (int32_t k = 0; k < hd; ++k) {
                const float got = back[size_t(r) * hd + k] - c.mu[size_t(k)];
                // Adding the mean and taking it off again rounds in float, and that error grows
                // with the size of both numbers.
                const float tol = 1e-5f * (1.0f + std::fabs(c.mu[size_t(k)]) + std::fabs(want[size_t(k)].value));
                ASSERT_NEAR(got, want[size_t(k)].value, tol) << "bits " << bits << " row " << r << " k " << k;
                // The range has to be tested as well as the outlier flag: a candidate dropped for
                // lack of a place is no outlier, yet it lies outside its range and can be off by
                // more than half a step.
                if (!want[size_t(k)].outlier && plan[size_t(k)] > 0 &&
                    std::fabs(cr[size_t(k)]) <=
                        std::ldexp(1.0f, plan[size_t(k)] - 1) * k_steps[plan[size_t(k)]] * std::sqrt(lam[size_t(k)])) {
                    // Within range: the quantiser's bound, half a step.
                    const float half_step = 0.5f * std::sqrt(lam[size_t(k)]) * k_steps[plan[size_t(k)]];
                    ASSERT_LE(std::fabs(got - cr[size_t(k)]), half_step * (1 + 1e-5f) + tol);
                }
            }
            EXPECT_EQ(back[size_t(r) * hd + 5], c.mu[5]);
        }
    }
}

TEST(CodecRows, RowWithoutCandidatesCarriesACountOfZero) {
    const int32_t hd = 16;
    vek_ogg::codec c = identity_codec(hd, std::vector<float>(size_t(hd), 1.0f), 0);
    std::vector<uint8_t> plan = vek_ogg::plan(c, 3.0f);
    int32_t plan_bits = 0;
    for (uint8_t b : plan) plan_bits += b;
    // A value of 0.1 is a small part of the range for 3 bits at scale 1, and also below the limit
    // of 4 for a coefficient without bits, so nothing qualifies as an outlier.
    std::vector<float> row(size_t(hd), 0.1f);
    vek_bits_out w;
    vek_ogg_squeeze(c, plan, row.data(), 1, w);
    // Before finish, the exact length in bits is the whole bytes plus the pending count. The four
    // extra bits are the outlier count, which is written even when it is 0.
    EXPECT_EQ(int64_t(w.bytes.size()) * 8 + w.count, plan_bits + 4);
    w.finish();
    vek_bits_in in(w.bytes.data(), w.bytes.size());
    for (uint8_t b : plan) in.get(b);
    EXPECT_EQ(in.get(4), 0u);
}

TEST(CodecRows, SixteenOrMoreCandidatesKeepTheFifteenLargestFirst) {
    const int32_t hd = 32;
    std::vector<float> lam(size_t(hd), 1.0f);
    lam[3] = 4.0f;  // a larger scale makes the same value a smaller outlier
    vek_ogg::codec c = identity_codec(hd, lam, 0);
    std::vector<uint8_t> plan(size_t(hd), 2);  // range +-2 x 0.996 x scale
    std::vector<float> row(size_t(hd), 0.1f);
    for (int32_t k = 0; k < 20; ++k) row[size_t(k)] = 3.0f + 0.1f * float(k);  // 20 candidates
    vek_bits_out w;
    vek_ogg_squeeze(c, plan, row.data(), 1, w);
    // The codes take 64 bits, the count 4, and each outlier 23: a 7-bit index and a 16-bit half.
    // That makes 64 + 4 + 345 = 413. Outliers keep their ordinary code too, which is why all 32
    // codes are counted.
    EXPECT_EQ(int64_t(w.bytes.size()) * 8 + w.count, 2 * hd + 4 + 23 * 15);
    w.finish();

    // By ratio: k = 19 .. 5 (k = 3's ratio is (3.3)/2, the smallest).
    std::vector<int32_t> order;
    // Among the raised elements of scale 1 the ratio is the value itself, from 4.9 at k = 19 down
    // to 3.5 at k = 5, which fills the fifteen places. Element 3 holds 3.3, inside its own doubled
    // range of 3.984.
    for (int32_t k = 19; k >= 5; --k) order.push_back(k);
    vek_bits_in in(w.bytes.data(), w.bytes.size());
    for (int32_t k = 0; k < hd; ++k) in.get(2);
    ASSERT_EQ(in.get(4), 15u);
    for (int32_t k : order) {
        EXPECT_EQ(int32_t(in.get(7)), k);
        EXPECT_EQ(in.get(16), vek_f2h(row[size_t(k)]));
    }

    std::vector<float> back(static_cast<size_t>(hd));
    // The first reader has moved through the stream, so decoding needs a fresh one from the start.
    vek_bits_in in2(w.bytes.data(), w.bytes.size());
    vek_ogg_unsqueeze(c, plan, in2, back.data(), 1);
    for (int32_t k = 5; k < 20; ++k) EXPECT_EQ(back[size_t(k)], vek_h2f(vek_f2h(row[size_t(k)])));
    // Left out: their clamped top code's middle, 1.5 steps of their scale.
    for (int32_t k = 0; k < 5; ++k) EXPECT_NEAR(back[size_t(k)], 1.5f * 0.996f * std::sqrt(lam[size_t(k)]), 1e-6f) << k;
}

TEST(CodecRows, RotatedCodecRoundTripWithinTheQuantiserBound) {
    const std::string path =
        codec_file("rotated", {{"layers", "1"}, {"heads", "1"}, {"head_dim", "32"}, {"lam", "1"}, {"mu", "0.3"}});
    vek_ogg g;
    ASSERT_TRUE(g.load(path)) << g.error;
    // The arguments are layer, head and which of the two sides, k or v, the codec serves.
    const vek_ogg::codec& c = g.at(0, 0, 0);
    const int32_t hd = 32, rows = 100;
    std::mt19937 rng(9);
    std::normal_distribution<float> nd(0.0f, 0.8f);
    std::vector<float> x(size_t(hd) * rows);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t j = 0; j < hd; ++j) x[size_t(r) * hd + j] = c.mu[size_t(j)] + nd(rng);
    for (float bits : {3.0f, 5.0f, 8.0f}) {
        std::vector<uint8_t> plan = vek_ogg::plan(c, bits);
        vek_bits_out w;
        vek_ogg_squeeze(c, plan, x.data(), rows, w);
        w.finish();
        std::vector<float> back(x.size());
        vek_bits_in in(w.bytes.data(), w.bytes.size());
        vek_ogg_unsqueeze(c, plan, in, back.data(), rows);
        for (int32_t r = 0; r < rows; ++r) {
            // Coefficients in double from the test's own transform; each within half a step, or a
            // half-float outlier; the rotation keeps the error's length.
            double bound2 = 0, err2 = 0;
            for (int32_t k = 0; k < hd; ++k) {
                // Column k of enc holds the weights of coefficient k, so the sum runs down j at a
                // fixed k.
                double ck = 0;
                for (int32_t j = 0; j < hd; ++j)
                    ck += double(x[size_t(r) * hd + j] - c.mu[size_t(j)]) * c.enc[size_t(j) * hd + k];
                const double unit = std::sqrt(double(c.lam[size_t(k)])) * k_steps[plan[size_t(k)]];
                const double range = std::ldexp(1.0, plan[size_t(k)] - 1) * unit;
                // Rounding to a half is off by at most about 0.0005 of a normal value, so 1e-3
                // leaves room for an outlier.
                const double e = std::fabs(ck) <= range ? unit / 2 : std::fabs(ck) * 1e-3;
                bound2 += e * e;
            }
            // Decoding mixes all coefficients into each element, so no single element has a bound
            // of its own. Only the length of the whole row's error can be compared.
            for (int32_t j = 0; j < hd; ++j) {
                const double d = double(back[size_t(r) * hd + j]) - x[size_t(r) * hd + j];
                err2 += d * d;
            }
            ASSERT_LE(std::sqrt(err2), std::sqrt(bound2) * 1.001 + 1e-4) << "bits " << bits << " row " << r;
        }
    }
}

// ---- files -----------------------------------------------------------------------------------------

TEST(CodecFile, LoadsWhatTheMakerWrites) {
    const std::string path =
        codec_file("plain", {{"layers", "3"}, {"heads", "2"}, {"head_dim", "16"}, {"sink", "6"}, {"decay", "0.8"}});
    vek_ogg g;
    ASSERT_TRUE(g.load(path)) << g.error;
    EXPECT_EQ(g.layers, 3);
    EXPECT_EQ(g.heads, 2);
    EXPECT_EQ(g.head_dim, 16);
    EXPECT_EQ(g.sink, 6);
    // Three layers, two heads and two sides each give 12, and at(2, 1, 1) below is the last of
    // them.
    ASSERT_EQ(g.codecs.size(), 12u);
    const vek_ogg::codec& c = g.at(2, 1, 1);
    EXPECT_EQ(c.enc.size(), 256u);
    EXPECT_FLOAT_EQ(c.lam[1], 0.8f);
    // enc and dec are transposes of one rotation.
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) EXPECT_EQ(c.enc[size_t(i) * 16 + j], c.dec[size_t(j) * 16 + i]);
    std::string why;
    // The arguments are the model's layers, heads and head size. Spare codec layers are accepted,
    // but a fourth layer, other heads or another row size is refused with a reason in why.
    EXPECT_TRUE(g.fits(3, 2, 16, why)) << why;
    EXPECT_TRUE(g.fits(2, 2, 16, why)) << "more codec layers than the model needs is fine";
    EXPECT_FALSE(g.fits(4, 2, 16, why));
    EXPECT_NE(why.find("layers"), std::string::npos);
    EXPECT_FALSE(g.fits(3, 4, 16, why));
    EXPECT_FALSE(g.fits(3, 2, 32, why));
}

TEST(CodecFile, DefaultsForAbsentKeys) {
    // No key is set at all. The layer and head counts have to come from the tables present, and
    // the tables are 128 wide to agree with the default head size.
    gguf_writer w;
    const int64_t hd = 128;
    for (const char* side : {"k", "v"}) {
        const std::string p = std::string("ogg.0.0.") + side + ".";
        maker_add_fill(w, p + "enc", VEK_TYPE_F32, {hd, hd}, 0.0f);
        maker_add_fill(w, p + "dec", VEK_TYPE_F32, {hd, hd}, 0.0f);
        maker_add_fill(w, p + "mu", VEK_TYPE_F32, {hd}, 0.0f);
        maker_add_fill(w, p + "lam", VEK_TYPE_F32, {hd}, 1.0f);
    }
    const std::string path = temp_dir() + "/defaults.gguf";
    std::string err;
    ASSERT_TRUE(w.write(path, err)) << err;
    vek_ogg g;
    ASSERT_TRUE(g.load(path)) << g.error;
    EXPECT_EQ(g.head_dim, 128);
    EXPECT_EQ(g.sink, 4);
    EXPECT_EQ(g.layers, 1);
    EXPECT_EQ(g.heads, 1);
}

TEST(CodecFile, RefusesFilesThatDoNotMakeSense) {
    // Each reason is text the error must contain: the key or table at fault. A row of 129 also has
    // an element that the 7-bit outlier index, which ends at 127, could not name.
    struct bad_case {
        const char* name;
        std::map<std::string, std::string> opts;
        const char* reason;
    } cases[] = {
        {"head129", {{"head_dim", "129"}, {"layers", "1"}, {"heads", "1"}}, "ogg.head_dim"},
        {"no_first", {{"omit", "ogg.0.0.k.enc"}}, "ogg.0.0.k.enc"},
        {"no_dec", {{"omit", "ogg.1.0.v.dec"}}, "ogg.1.0.v.dec"},
        {"no_lam", {{"omit", "ogg.0.1.k.lam"}}, "ogg.0.1.k.lam"},
    };
    for (const bad_case& bc : cases) {
        vek_ogg g;
        testing::internal::CaptureStderr();
        const bool ok = g.load(codec_file(bc.name, bc.opts));
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << bc.name;
        EXPECT_NE(g.error.find(bc.reason), std::string::npos) << bc.name << ": " << g.error;
        std::string why;
        EXPECT_FALSE(g.fits(1, 1, 129, why)) << "a refused codec is not usable";
        // A load that fails part of the way must leave no codecs behind.
        EXPECT_TRUE(g.codecs.empty());
    }
    vek_ogg g;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(g.load(temp_dir() + "/no such file.gguf"));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(g.error.empty());
}

TEST(CodecFile, RefusesTablesOfAnotherTypeOrSize) {
    const int64_t hd = 8;
    struct bad_case {
        const char* what;
        int32_t mu_type;
        int64_t mu_n;
        int64_t sink;
    } cases[] = {{"half mean", VEK_TYPE_F16, hd, 4},
                 {"long mean", VEK_TYPE_F32, hd + 1, 4},
                 {"short mean", VEK_TYPE_F32, hd - 1, 4}};
    for (const bad_case& bc : cases) {
        gguf_writer w;
        // The key is needed because the default head size is 128, which these tables of 8 would
        // not match.
        w.set_u32("ogg.head_dim", uint32_t(hd));
        for (const char* side : {"k", "v"}) {
            // Only the v side's mean is spoiled. The k tables are well formed, so the error must
            // name the v table and not merely the first one read.
            const std::string p = std::string("ogg.0.0.") + side + ".";
            maker_add_fill(w, p + "enc", VEK_TYPE_F32, {hd, hd}, 0.0f);
            maker_add_fill(w, p + "dec", VEK_TYPE_F32, {hd, hd}, 0.0f);
            if (side[0] == 'v')
                maker_add_fill(w, p + "mu", bc.mu_type, {bc.mu_n}, 0.0f);
            else
                maker_add_fill(w, p + "mu", VEK_TYPE_F32, {hd}, 0.0f);
            maker_add_fill(w, p + "lam", VEK_TYPE_F32, {hd}, 1.0f);
        }
        const std::string path = temp_dir() + "/bad_type.gguf";
        std::string err;
        ASSERT_TRUE(w.write(path, err)) << err;
        vek_ogg g;
        EXPECT_FALSE(g.load(path)) << bc.what;
        EXPECT_NE(g.error.find("ogg.0.0.v.mu"), std::string::npos) << bc.what << ": " << g.error;
    }
}

}  // namespace
