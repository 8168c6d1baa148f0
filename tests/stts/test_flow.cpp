// The flow head, LSD decoding and the noise sources: the ChaCha block against RFC 7539's vector, the
// PCG32 key, the normal source's determinism, temperature and refusals, the flow head against a
// double-precision reference and its analytic cases.
#include "flow_lm/lsd.h"
#include "flow_lm/rng.h"
#include "mlp/mlp.h"
#include "stts_test.h"
#include "tensor/q8.h"

namespace {

using namespace stts_test;

// The block function is checked first against a published vector, then the key derivation, then
// the stream built on both, so the first failing check points at the layer that broke.
TEST(SttsNoise, ChaChaBlockAndKey) {
    // RFC 7539, 2.3.2: key 00..1f, counter 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00, 20 rounds.
    std::array<uint32_t, 8> key{};
    // Key bytes are packed little-endian, lowest byte first: for i = 0 the bytes 00 01 02 03 make
    // the word 0x03020100.
    for (uint32_t i = 0; i < 8; ++i) key[i] = (4 * i) | ((4 * i + 1) << 8) | ((4 * i + 2) << 16) | ((4 * i + 3) << 24);
    const std::array<uint32_t, 16> want = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                           0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                           0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    // The second argument is the last four words of the state, here the counter and then the nonce
    // in the same byte order, so the nonce bytes 00 00 00 09 appear as 0x09000000.
    EXPECT_EQ(chacha_block(key, {1, 0x09000000, 0x4a000000, 0}, 20), want);
    // The PCG32 key of seeds 0 and 1 (computed independently of this code).
    EXPECT_EQ(pcg32_key(0), (std::array<uint32_t, 8>{0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0,
                                                     0x67e71733, 0x72ea9bf2, 0xfe7d8ad7}));
    EXPECT_EQ(pcg32_key(1), (std::array<uint32_t, 8>{0x721dd8ea, 0x4e10265d, 0xf83b9c89, 0x2e78ce42, 0xda03d3ba,
                                                     0xc2d29799, 0xac560212, 0x1bfb6673}));
    // The stream: block 0 with 12 rounds, then block 1, four blocks to a buffer; 64-bit reads low word first.
    ChaCha12 s(7);
    // The first state word counts blocks. Block 4 is the first one of the second buffer, as a
    // buffer holds blocks 0 to 3.
    const auto b0 = chacha_block(pcg32_key(7), {0, 0, 0, 0}, 12), b4 = chacha_block(pcg32_key(7), {4, 0, 0, 0}, 12);
    EXPECT_EQ(s.next_u32(), b0[0]);
    EXPECT_EQ(s.next_u64(), (uint64_t(b0[2]) << 32) | b0[1]);
    // Three words are used up by now, one by the 32-bit read and two by the 64-bit one. These 61
    // reads finish the buffer of 4 * 16 = 64 words, so the next read must refill it and start at
    // block 4; a counter advanced wrongly on refill would show there.
    for (int i = 3; i < 64; ++i) s.next_u32();
    EXPECT_EQ(s.next_u32(), b4[0]);
}

TEST(SttsNoise, NormalSource) {
    // Each call builds a fresh source, so equal seeds start the same sequence again and runs can
    // be compared value by value.
    auto draws = [](float temperature, uint64_t seed, size_t n) {
        NormalRng r(temperature, seed);
        std::vector<float> v(n);
        for (float& x : v) x = r.sample();
        return v;
    };
    EXPECT_EQ(draws(1.0f, 42, 100), draws(1.0f, 42, 100));
    EXPECT_NE(draws(1.0f, 0, 10), draws(1.0f, 1, 10));
    const std::vector<float> one = draws(1.0f, 5, 1000), quarter = draws(0.25f, 5, 1000);
    // Temperature is a variance, so the values scale by its square root: sqrt(0.25) = 0.5. The
    // comparison can be exact because halving a float of this size loses no bits, and it also
    // needs both temperatures to use up the stream in the same way.
    for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(quarter[i], 0.5f * one[i]);
    for (float v : draws(0.0f, 5, 100)) EXPECT_EQ(v, 0.0f);
    // The refusal comes from the constructor, before a value is drawn, and a negative temperature
    // gets the same message as NaN and infinity.
    for (float t : {-1.0f, std::nanf(""), INFINITY})
        EXPECT_EQ(error_of([&] { NormalRng r(t, 1); }), "variation parameter is non-finite in (log)normal distribution");
    // A standard normal: mean near 0, variance near 1, tails in proportion.
    const std::vector<float> many = draws(1.0f, 9, 200000);
    double mean = 0, var = 0;
    size_t beyond2 = 0;
    for (float v : many) mean += v / double(many.size());
    // The variance needs the finished mean, hence a second pass over the values.
    for (float v : many) {
        var += (v - mean) * (v - mean) / double(many.size());
        beyond2 += std::fabs(v) > 2.0f;
    }
    // For 200000 draws the mean has a standard error of about 1 / sqrt(200000) = 0.0022, so 0.01
    // leaves more than four of them. A normal value lies beyond 2 deviations with probability
    // 0.0455. The seed is fixed, so the outcome does not vary from run to run.
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(var, 1.0, 0.02);
    EXPECT_NEAR(double(beyond2) / double(many.size()), 0.0455, 0.003);

    EXPECT_EQ(error_of([] { ReplayRng r({}); }), "ReplayRng needs at least one value");
    ReplayRng r({1.5f});
    EXPECT_EQ(r.sample(), 1.5f);
}

// ---- the flow head ---------------------------------------------------------------------------------

struct Head {
    // The source outlives make(), so a test can read the very weights the head was loaded with, or
    // load a second head from them.
    std::shared_ptr<WeightSource> source = std::make_shared<WeightSource>();
    // One generator with a fixed seed feeds every tensor in the order of the put calls. Adding or
    // moving a call changes all the weights written after it.
    std::mt19937 rng{3};
    // The spread of the linear weights; biases keep their own 0.1. A scale of 0 therefore leaves
    // layers that ignore their input and return their bias.
    float scale = 0.3f;
    // Zeroes the weight and bias of each block's modulation layer, which makes shift, scale and
    // gate all 0.
    bool zero_blocks = false;

    // Stores normal values of deviation s around add. Gains are written with add = 1 so that they
    // stay near 1 and do not wipe out the signal they multiply.
    void put(const std::string& key, const Shape& shape, float s, float add = 0.0f) {
        std::normal_distribution<float> n(0.0f, s);
        size_t count = 1;
        for (size_t d : shape) count *= d;
        std::vector<float> v(count);
        for (float& x : v) x = n(rng) + add;
        source->insert(key, Tensor::from_vector(std::move(v), shape));
    }
    // The weight's shape is {out, in}, one row per output, which is how the reference's lin reads
    // it back.
    void linear(const std::string& p, size_t in, size_t out, bool zero = false) {
        put(p + ".weight", {out, in}, zero ? 0.0f : scale);
        put(p + ".bias", {out}, zero ? 0.0f : 0.1f);
    }
    // Writes the weights first and loads the head last, since load reads its tensors from the
    // source by these keys. With n_t = 0 no time embedder is written, and such a head is called
    // without a time embedding.
    SimpleMLPAdaLN make(size_t in, size_t w, size_t out, size_t cond, size_t depth, size_t n_t, TimeRmsNorm norm) {
        for (size_t i = 0; i < n_t; ++i) {
            const std::string p = "time_embed." + std::to_string(i);
            // The input width of 256 is fixed by the 128 frequencies below, each giving one cosine
            // and one sine.
            linear(p + ".mlp.0", 256, w);
            linear(p + ".mlp.2", w, w);
            put(p + ".mlp.3.alpha", {w}, 0.1f, 1.0f);
            put(p + ".freqs", {128}, 1.0f);
        }
        linear("cond_embed", cond, w);
        linear("input_proj", in, w);
        for (size_t j = 0; j < depth; ++j) {
            const std::string p = "res_blocks." + std::to_string(j);
            put(p + ".in_ln.weight", {w}, 0.1f, 1.0f);
            put(p + ".in_ln.bias", {w}, 0.1f);
            linear(p + ".mlp.0", w, w);
            linear(p + ".mlp.2", w, w);
            // Three values per channel: shift, scale and gate. The final layer has no residual to
            // gate and so gets two, 2 * w.
            linear(p + ".adaLN_modulation.1", w, 3 * w, zero_blocks);
        }
        linear("final_layer.linear", w, out);
        linear("final_layer.adaLN_modulation.1", w, 2 * w);
        return SimpleMLPAdaLN::load(WeightPath(source), in, w, out, cond, depth, n_t, norm);
    }
};

std::vector<double> row(const Tensor& t, size_t r) {
    const std::vector<float> v = t.select(0, r).to_vector();
    return std::vector<double>(v.begin(), v.end());
}

// The head's result is recomputed in double, row by row, from the same stored weights. The
// reference spells out each formula instead of calling the head's layers, so the two share weights
// but no arithmetic.
TEST(SttsFlowHead, MatchesTheReference) {
    Head h;
    const size_t in = 8, w = 16, out = 8, cond = 12;
    const SimpleMLPAdaLN head = h.make(in, w, out, cond, 2, 2, TimeRmsNorm::RmsVar);
    auto get = [&](const std::string& k) { return h.source->get_any(k); };
    auto lin = [&](const std::string& p, const std::vector<double>& x) {
        const Tensor W = get(p + ".weight"), b = get(p + ".bias");
        std::vector<double> y(W.shape()[0]);
        for (size_t o = 0; o < y.size(); ++o) {
            y[o] = b.at({o});
            for (size_t i = 0; i < x.size(); ++i) y[o] += double(W.at({o, i})) * x[i];
        }
        return y;
    };
    auto silu = [](std::vector<double> v) {
        for (double& x : v) x = x / (1 + std::exp(-x));
        return v;
    };
    // The variance here divides by n and has 1e-6 under the root. The time embedder's norm below
    // divides by n - 1 and uses 1e-5; swapping the two would change the results.
    auto ln = [](const std::vector<double>& x, const std::vector<double>& g, const std::vector<double>& b) {
        double mean = 0, var = 0;
        for (double v : x) mean += v / double(x.size());
        for (double v : x) var += (v - mean) * (v - mean) / double(x.size());
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-6) * g[i] + b[i];
        return y;
    };
    auto embed = [&](size_t i, double t) {
        const std::string p = "time_embed." + std::to_string(i);
        const Tensor f = get(p + ".freqs");
        std::vector<double> e(256);
        for (size_t k = 0; k < 128; ++k) {
            // All cosines come first and all sines after them; the following linear layer's
            // weights are tied to that order.
            e[k] = std::cos(t * f.at({k}));
            e[128 + k] = std::sin(t * f.at({k}));
        }
        std::vector<double> hv = lin(p + ".mlp.2", silu(lin(p + ".mlp.0", e)));
        double mu = 0, v = 0;
        for (double x : hv) mu += x / double(hv.size());
        for (double x : hv) v += (x - mu) * (x - mu) / double(hv.size() - 1);
        const Tensor alpha = get(p + ".mlp.3.alpha");
        // The mean serves only to compute the variance. It is not subtracted from the values,
        // unlike in a layer norm.
        for (size_t k = 0; k < hv.size(); ++k) hv[k] = hv[k] / std::sqrt(v + 1e-5) * alpha.at({k});
        return hv;
    };
    const Tensor c = Tensor::from_vector(std::vector<float>(2 * cond, 0.3f), {2, cond});
    std::vector<float> xv(2 * in);
    // The two input rows differ while the conditioning rows are equal, so a mix-up of batch rows
    // would show in the output.
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = std::sin(float(i));
    const Tensor x = Tensor::from_vector(xv, {2, in});
    // The embedding has a single row, which the forward pass applies to both rows of the batch.
    const Tensor te = head.time_embedding({Tensor::full({1, 1}, 0.25f), Tensor::full({1, 1}, 0.5f)});
    const Tensor got = head.forward(c, te, x);
    const std::vector<double> e0 = embed(0, 0.25), e1 = embed(1, 0.5);
    for (size_t r = 0; r < 2; ++r) {
        std::vector<double> xr = lin("input_proj", row(x, r)), cr = lin("cond_embed", row(c, r));
        // The embedders' outputs are averaged, not summed, before they join the conditioning.
        for (size_t k = 0; k < w; ++k) cr[k] += (e0[k] + e1[k]) * 0.5;
        const std::vector<double> y = silu(cr);
        for (size_t j = 0; j < 2; ++j) {
            const std::string p = "res_blocks." + std::to_string(j);
            // The modulation is laid out as shift, scale, gate, each w wide: with w = 16, entries
            // 0 to 15, 16 to 31 and 32 to 47.
            const std::vector<double> m = lin(p + ".adaLN_modulation.1", y);
            const Tensor g = get(p + ".in_ln.weight"), b = get(p + ".in_ln.bias");
            std::vector<double> gv(w), bv(w);
            for (size_t k = 0; k < w; ++k) gv[k] = g.at({k}), bv[k] = b.at({k});
            std::vector<double> hv = ln(xr, gv, bv);
            for (size_t k = 0; k < w; ++k) hv[k] = hv[k] * (1 + m[w + k]) + m[k];
            hv = lin(p + ".mlp.2", silu(lin(p + ".mlp.0", hv)));
            // The gated output is added to the input as it was before the norm; the normalised
            // copy is used only inside the block.
            for (size_t k = 0; k < w; ++k) xr[k] += m[2 * w + k] * hv[k];
        }
        const std::vector<double> m = lin("final_layer.adaLN_modulation.1", y);
        // The final norm has no stored gain or bias, so the reference passes ones and zeros.
        std::vector<double> hv = ln(xr, std::vector<double>(w, 1.0), std::vector<double>(w, 0.0));
        for (size_t k = 0; k < w; ++k) hv[k] = hv[k] * (1 + m[w + k]) + m[k];
        const std::vector<double> want = lin("final_layer.linear", hv);
        for (size_t k = 0; k < out; ++k) EXPECT_NEAR(got.at({r, k}), want[k], 1e-4) << r << " " << k;
    }
    // Three times with two embedders: the first two, still divided by two.
    const Tensor three = head.time_embedding({Tensor::full({1, 1}, 0.25f), Tensor::full({1, 1}, 0.5f), Tensor::full({1, 1}, 9.0f)});
    EXPECT_EQ(three.to_vector(), te.to_vector());
}

// The INFO spans of the flow head: "mlp-adaln" around each forward pass, "resblock" inside it around each
// residual block, "ts-embedder" around each time embedder's call.
TEST(SttsFlowHead, Spans) {
    Head h;
    const SimpleMLPAdaLN head = h.make(8, 16, 8, 12, 3, 2, TimeRmsNorm::Rms);
    const Tensor c = Tensor::full({1, 12}, 0.3f), x = Tensor::full({1, 8}, 0.1f);
    const std::vector<std::string> lines = morvel_test::stts_span_lines([&] {
        const Tensor te = head.time_embedding({Tensor::full({1, 1}, 0.0f), Tensor::full({1, 1}, 0.5f)});
        head.forward(c, te, x);
    });
    // Lines are written when a span closes, so the three blocks come before the pass that contains
    // them. The embedder lines carry no "mlp-adaln" prefix because the time embedding is computed
    // outside the forward call.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"ts-embedder: stts::mlp: close", "ts-embedder: stts::mlp: close",
                                        "mlp-adaln:resblock: stts::mlp: close", "mlp-adaln:resblock: stts::mlp: close",
                                        "mlp-adaln:resblock: stts::mlp: close", "mlp-adaln: stts::mlp: close"}));
}

// The int8 copies (an option): the head then computes what a float head with the copies' dequantised
// weights computes, up to the inputs' quantisation (8 bits per 32 values), and no longer the float
// head's exact values. A width that is not a multiple of 32 is refused and changes nothing.
TEST(SttsFlowHead, Int8Copies) {
    const size_t in = 32, w = 64, out = 32, cond = 64;
    Head h;
    SimpleMLPAdaLN head = h.make(in, w, out, cond, 2, 2, TimeRmsNorm::RmsVar);
    // Loaded separately from the same source, this head stays in float after the first one is
    // converted.
    const SimpleMLPAdaLN f32 = SimpleMLPAdaLN::load(WeightPath(h.source), in, w, out, cond, 2, 2, TimeRmsNorm::RmsVar);
    // The same head with each per-frame layer's weight replaced by its dequantised Q8_0 copy.
    auto dequantised = std::make_shared<WeightSource>();
    for (const std::string& key : h.source->keys()) {
        const Tensor t = h.source->get_any(key);
        // What remains is cond_embed, the blocks' two linear layers and modulation, and the two
        // final layers. Biases, norms, the time embedders and input_proj stay in float, so this
        // filter must match the layers quantize_q8 converts.
        const bool per_frame = key.ends_with(".weight") && !key.starts_with("time_embed") &&
                               !key.starts_with("input_proj") && !key.ends_with("in_ln.weight");
        dequantised->insert(key, per_frame ? tensor::Q8Matrix::quantize(t).dequantize() : t);
    }
    const SimpleMLPAdaLN reference =
        SimpleMLPAdaLN::load(WeightPath(dequantised), in, w, out, cond, 2, 2, TimeRmsNorm::RmsVar);
    EXPECT_FALSE(head.quantized());
    head.quantize_q8();
    EXPECT_TRUE(head.quantized());
    const Tensor c = morvel_test::stts_random({2, cond}, 5), x = morvel_test::stts_random({2, in}, 6);
    // One embedding, computed by the float head, goes to all three heads, so differences can come
    // only from the forward pass.
    const Tensor te = f32.time_embedding({Tensor::full({1, 1}, 0.0f), Tensor::full({1, 1}, 1.0f)});
    const std::vector<float> got = head.forward(c, te, x).to_vector(), want = reference.forward(c, te, x).to_vector(),
                             plain = f32.forward(c, te, x).to_vector();
    double largest = 0, off_plain = 0;
    for (float v : want) largest = std::max(largest, double(std::fabs(v)));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 0.02 * largest) << i;
        off_plain = std::max(off_plain, double(std::fabs(got[i] - plain[i])));
    }
    // Without this check a quantize_q8 that set the flag but kept computing in float could still
    // pass the tolerance above.
    EXPECT_GT(off_plain, 0.0);
    // One step of LSD through the copies is the same head call.
    const std::vector<Tensor> emb{te};
    const std::vector<float> stepped = lsd_decode(head, c, x, emb, 1).to_vector(), xs = x.to_vector();
    // A single step covers the whole interval from 0 to 1, so the head's output is added to x with
    // a step size of 1.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(stepped[i], xs[i] + got[i]);

    Head narrow;
    SimpleMLPAdaLN small = narrow.make(8, 16, 8, 12, 1, 2, TimeRmsNorm::Rms);
    const Tensor cs = Tensor::full({1, 12}, 0.3f), xsmall = Tensor::full({1, 8}, 0.1f);
    const std::vector<float> before = small.forward(cs, std::nullopt, xsmall).to_vector();
    EXPECT_NE(error_of([&] { small.quantize_q8(); }).find("not a multiple of 32"), std::string::npos);
    EXPECT_FALSE(small.quantized());
    // Exact equality shows that the refusal came before any layer was changed; a head converted
    // halfway would give other values.
    EXPECT_EQ(small.forward(cs, std::nullopt, xsmall).to_vector(), before);
}

TEST(SttsFlowHead, AnalyticCasesAndLsd) {
    // Blocks whose modulation is all zero (gate 0) add nothing: the same output as the head without them.
    const Tensor xin = Tensor::from_vector({0.1f, -0.2f, 0.3f, 0.9f}, {1, 4});
    const Tensor cin = Tensor::full({1, 6}, 0.2f);
    Head c;
    c.zero_blocks = true;
    const SimpleMLPAdaLN gated = c.make(4, 8, 4, 6, 2, 0, TimeRmsNorm::Rms);
    // Loaded with depth 0 from the same source, this head leaves the block weights unread and
    // shares all the rest. A gate of 0 gives x + 0 * h = x, so the outputs can be compared
    // exactly.
    const SimpleMLPAdaLN plain = SimpleMLPAdaLN::load(WeightPath(c.source), 4, 8, 4, 6, 0, 0, TimeRmsNorm::Rms);
    EXPECT_EQ(gated.forward(cin, std::nullopt, xin).to_vector(), plain.forward(cin, std::nullopt, xin).to_vector());

    // rms and rms_var on a hand vector: they differ when the mean is not zero; a constant vector under
    // rms_var is scaled by 1 / sqrt(1e-5).
    TimestepEmbedder e;
    e.alpha = Tensor::full({4}, 1.0f);
    e.norm = TimeRmsNorm::Rms;
    const Tensor hv = Tensor::from_vector({1, 2, 3, 4}, {1, 4});
    // Rms takes the mean square about zero: 30 / 4 = 7.5, so the last value 4 becomes about 1.46.
    const double rms = 1.0 / std::sqrt((1 + 4 + 9 + 16) / 4.0 + 1e-5);
    EXPECT_NEAR(e.normalize(hv).at({0, 3}), 4 * rms, 1e-5);
    e.norm = TimeRmsNorm::RmsVar;
    // RmsVar measures around the mean 2.5 and divides by n - 1: 5 / 3 = 1.667, so the same 4
    // becomes about 3.10.
    const double var = 1.0 / std::sqrt((2.25 + 0.25 + 0.25 + 2.25) / 3.0 + 1e-5);
    EXPECT_NEAR(e.normalize(hv).at({0, 3}), 4 * var, 1e-5);
    // A constant vector has variance 0, and the 1e-5 alone keeps the division finite: 2 /
    // sqrt(1e-5) is about 632, hence the wider tolerance.
    EXPECT_NEAR(e.normalize(Tensor::full({1, 4}, 2.0f)).at({0, 0}), 2.0 / std::sqrt(1e-5), 1e-1);

    // LSD: with a head whose output is a constant c, n steps move x0 by c; n = 0 gives x0 itself.
    Head d;
    // With all linear weights 0 the last layer returns its bias whatever x, the time or the
    // conditioning are, which makes the head's output constant.
    d.scale = 0.0f;
    const SimpleMLPAdaLN constant = d.make(4, 8, 4, 6, 1, 2, TimeRmsNorm::RmsVar);
    const Tensor c_out = constant.forward(cin, std::nullopt, xin);
    // One embedding per step for the longest run; the shorter runs get the same list. Their values
    // do not matter to a constant head.
    const std::vector<Tensor> emb(4, Tensor::zeros({1, 8}));
    const Tensor x0 = Tensor::from_vector({1, 2, 3, 4}, {1, 4});
    // Zero steps must hand back x0's own storage, not an equal copy.
    EXPECT_TRUE(lsd_decode(constant, cin, x0, emb, 0).shares_storage(x0));
    const Tensor x4 = lsd_decode(constant, cin, x0, emb, 4);
    // Each of the four steps adds a quarter of the constant, 4 * (c / 4) = c; steps that were not
    // scaled would add 4c.
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(x4.at({0, k}), x0.at({0, k}) + c_out.at({0, k}), 1e-5);
    const Tensor x1 = lsd_decode(constant, cin, x0, emb, 1);
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(x1.at({0, k}), x0.at({0, k}) + c_out.at({0, k}), 1e-6);
}

}  // namespace
