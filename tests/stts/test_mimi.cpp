// The Mimi codec: a residual block, the SEANet decoder and encoder stacks, the decoder's step and the
// encoder's call against a plain double-precision codec written here (on a small codec of the test's own
// whose every stage changes the sound); and on the maker's tiny model folder: sample counts, streaming
// (one call equals many), independent clones, all-or-nothing int8 preparation, the encoder's frame counts
// and downsampler, and the SEANet refusals.
#include "support/stts_folder.h"
#include "checkpoint/config.h"
#include "flow_lm/flow_lm.h"
#include "loader/weights.h"
#include "maker/sirel_maker.h"
#include "mimi/mimi.h"
#include "support/temp_dir.h"
#include "transformer_reference.h"

namespace {

using namespace stts_test;

Tensor random(const Shape& shape, uint32_t seed) { return morvel_test::stts_random(shape, seed); }

struct Folder : morvel_test::stts_tiny_folder {
    Folder() : stts_tiny_folder(11) {}
    MimiConfig mimi() const { return config.mimi_with_gelu(config.mimi); }
};

// ---- a small codec and its plain double-precision twin ----------------------------------------------

using Sig = std::vector<std::vector<double>>;  // [channel][time]

Sig sig_of(const Tensor& t) {  // (1, channels, time)
    Sig s(t.shape()[1], std::vector<double>(t.shape()[2]));
    for (size_t c = 0; c < s.size(); ++c)
        for (size_t i = 0; i < s[c].size(); ++i) s[c][i] = t.at({0, c, i});
    return s;
}

Sig elu(Sig x) {
    for (auto& ch : x)
        for (double& v : ch) v = v > 0 ? v : std::exp(v) - 1;
    return x;
}

Sig plus(Sig a, const Sig& b) {
    for (size_t c = 0; c < a.size(); ++c)
        for (size_t i = 0; i < a[c].size(); ++i) a[c][i] += b[c][i];
    return a;
}

// A causal convolution over the whole signal (one group): (kernel - 1) dilation + 1 - stride samples in
// front, zeros or copies of the first sample.
Sig conv(const Sig& x, const Tensor& w, const Tensor* bias, size_t stride, size_t dilation, bool replicate = false) {
    const size_t out = w.shape()[0], in = w.shape()[1], k = w.shape()[2], n = x[0].size();
    const size_t left = (k - 1) * dilation + 1 - stride, total = left + n;
    auto at = [&](size_t c, size_t i) { return i < left ? (replicate ? x[c][0] : 0.0) : x[c][i - left]; };
    const size_t frames = total < (k - 1) * dilation + 1 ? 0 : (total - (k - 1) * dilation - 1) / stride + 1;
    Sig y(out, std::vector<double>(frames));
    for (size_t o = 0; o < out; ++o)
        for (size_t f = 0; f < frames; ++f) {
            double v = bias ? bias->at({o}) : 0.0;
            for (size_t c = 0; c < in; ++c)
                for (size_t i = 0; i < k; ++i) v += double(w.at({o, c, i})) * at(c, f * stride + i * dilation);
            y[o][f] = v;
        }
    return y;
}

// A transposed convolution over the whole signal, its first (frames x stride) samples: weight (in,
// out / groups, kernel).
Sig conv_tr(const Sig& x, const Tensor& w, const Tensor* bias, size_t stride, size_t groups) {
    const size_t in = w.shape()[0], per = w.shape()[1], k = w.shape()[2], n = x[0].size(), out = per * groups;
    Sig y(out, std::vector<double>((n - 1) * stride + k, 0.0));
    for (size_t c = 0; c < in; ++c) {
        const size_t g = c / (in / groups);
        for (size_t o = 0; o < per; ++o)
            for (size_t j = 0; j < n; ++j)
                for (size_t i = 0; i < k; ++i) y[g * per + o][j * stride + i] += double(w.at({c, o, i})) * x[c][j];
    }
    for (size_t o = 0; o < out; ++o) {
        y[o].resize(n * stride);
        if (bias)
            for (double& v : y[o]) v += bias->at({o});
    }
    return y;
}

// A codec of 16 latent channels at 50 frames a second into 800 Hz sound: ratios (4, 2), an upsampling
// stride of 2, 4 filters, one residual block a layer, a transformer 24 wide (so both projections exist)
// with a context of 6 positions, layer scales around 0.5. Weights are stored under the loaders' keys.
struct Codec {
    MimiConfig c;
    std::shared_ptr<WeightSource> source = std::make_shared<WeightSource>();
    std::mt19937 rng{21};
    std::vector<stts_test::RefLayer> dec_layers, enc_layers;

    Codec() {
        c.channels = 1;
        c.sample_rate = 800;
        c.frame_rate = 50.0;
        c.dimension = 16;
        c.quantizer_dimension = 8;
        c.quantizer_output_dimension = 16;
        c.n_filters = 4;
        c.n_residual_layers = 1;
        c.ratios = {4, 2};
        c.kernel_size = 5;
        c.last_kernel_size = 3;
        c.residual_kernel_size = 3;
        c.dilation_base = 2;
        c.compress = 2;
        c.transformer_d_model = 24;
        c.transformer_num_heads = 2;
        c.transformer_num_layers = 2;
        c.transformer_layer_scale = 0.01;
        c.transformer_context = 6;
        c.transformer_max_period = 10000.0f;
        c.transformer_dim_feedforward = 32;
        c.gelu = Gelu::Erf;
        const size_t D = c.dimension, F = c.n_filters, d = c.transformer_d_model;
        // The SEANet stacks.
        put_conv("decoder.model.0.conv", 4 * F, D, 5);
        put("decoder.model.2.convtr.weight", {4 * F, 2 * F, 8}, 1.0f / std::sqrt(4.0f * F));
        put("decoder.model.2.convtr.bias", {2 * F}, 0.1f);
        put_block("decoder.model.3", 2 * F);
        put("decoder.model.5.convtr.weight", {2 * F, F, 4}, 1.0f / std::sqrt(2.0f * F));
        put("decoder.model.5.convtr.bias", {F}, 0.1f);
        put_block("decoder.model.6", F);
        put_conv("decoder.model.8.conv", 1, F, 3);
        put_conv("encoder.model.0.conv", F, 1, 5);
        put_block("encoder.model.1", F);
        put_conv("encoder.model.3.conv", 2 * F, F, 4);  // the last ratio (2) first
        put_block("encoder.model.4", 2 * F);
        put_conv("encoder.model.6.conv", 4 * F, 2 * F, 8);
        put_conv("encoder.model.8.conv", D, 4 * F, 3);
        // The transformers, their projections, the rate changers and the quantizer projection.
        dec_layers = stts_test::make_weights(*source, "decoder_transformer.transformer.", 2, d, 3 * d, 32, true, rng);
        enc_layers = stts_test::make_weights(*source, "encoder_transformer.transformer.", 2, d, 3 * d, 32, true, rng);
        for (const char* t : {"decoder_transformer", "encoder_transformer"}) {
            put(std::string(t) + ".input_proj.weight", {d, D}, 1.0f / std::sqrt(float(D)));
            put(std::string(t) + ".output_proj.0.weight", {D, d}, 1.0f / std::sqrt(float(d)));
        }
        put("upsample.convtr.convtr.weight", {D, 1, 4}, 0.5f);
        put("downsample.conv.conv.weight", {D, D, 4}, 1.0f / std::sqrt(4.0f * D));
        put("quantizer.output_proj.weight", {D, c.quantizer_dimension, 1}, 0.3f);
    }
    WeightPath path() const { return WeightPath(source); }
    Tensor w(const std::string& key) const { return source->get_any(key); }

    void put(const std::string& key, const Shape& shape, float scale, float add = 0.0f) {
        Tensor t = stts_test::random(shape, rng, scale);
        if (add != 0.0f) t = tensor::add_scalar(t, add);
        source->insert(key, t);
    }
    void put_conv(const std::string& p, size_t out, size_t in, size_t k) {
        put(p + ".weight", {out, in, k}, 1.0f / std::sqrt(float(in * k)));
        put(p + ".bias", {out}, 0.1f);
    }
    void put_block(const std::string& p, size_t width) {
        put_conv(p + ".block.1.conv", width / 2, width, 3);
        put_conv(p + ".block.3.conv", width, width / 2, 1);
    }

    // ---- the reference ----
    Sig conv_at(const std::string& p, const Sig& x, size_t stride = 1, size_t dilation = 1) const {
        const Tensor b = w(p + ".bias");
        return conv(x, w(p + ".weight"), &b, stride, dilation);
    }
    // x + the block's two convolutions, each after an ELU; the first dilated by `dilation`.
    Sig block(const std::string& p, const Sig& x, size_t dilation = 1) const {
        return plus(x, conv_at(p + ".block.3.conv", elu(conv_at(p + ".block.1.conv", elu(x), 1, dilation))));
    }
    Sig decoder_stack(const Sig& x) const {
        Sig y = conv_at("decoder.model.0.conv", x);
        for (const auto& [at, r] : {std::pair<int, size_t>{2, 4}, {5, 2}}) {
            const std::string p = "decoder.model." + std::to_string(at);
            const Tensor b = w(p + ".convtr.bias");
            y = conv_tr(elu(y), w(p + ".convtr.weight"), &b, r, 1);
            y = block("decoder.model." + std::to_string(at + 1), y);
        }
        return conv_at("decoder.model.8.conv", elu(y));
    }
    Sig encoder_stack(const Sig& x) const {
        Sig y = conv_at("encoder.model.0.conv", x);
        for (const auto& [at, r] : {std::pair<int, size_t>{1, 2}, {4, 4}}) {
            y = block("encoder.model." + std::to_string(at), y);
            y = conv_at("encoder.model." + std::to_string(at + 2) + ".conv", elu(y), r);
        }
        return conv_at("encoder.model.8.conv", elu(y));
    }
    // The projected transformer over the whole signal, every position attending the last `context`.
    Sig transformer(const std::string& p, const std::vector<stts_test::RefLayer>& layers, const Sig& x) const {
        const size_t D = c.dimension, d = c.transformer_d_model, n = x[0].size();
        const std::vector<double> in = stts_test::vec(w(p + ".input_proj.weight")),
                                  out = stts_test::vec(w(p + ".output_proj.0.weight"));
        stts_test::Mat rows(n);
        for (size_t t = 0; t < n; ++t) {
            std::vector<double> col(D);
            for (size_t ch = 0; ch < D; ++ch) col[ch] = x[ch][t];
            rows[t] = stts_test::matvec(in, d, D, col);
        }
        const stts_test::Mat y =
            stts_test::reference(rows, layers, d, c.transformer_num_heads, c.transformer_num_heads,
                                 c.transformer_dim_feedforward, c.transformer_context, false, true);
        Sig s(D, std::vector<double>(n));
        for (size_t t = 0; t < n; ++t) {
            const std::vector<double> o = stts_test::matvec(out, D, d, y[t]);
            for (size_t ch = 0; ch < D; ++ch) s[ch][t] = o[ch];
        }
        return s;
    }
    // Latent frames (already projected) to sound: upsampling, the decoder transformer, the SEANet decoder.
    Sig decode(const Sig& latents) const {
        const Sig up = conv_tr(latents, w("upsample.convtr.convtr.weight"), nullptr, 2, c.dimension);
        return decoder_stack(transformer("decoder_transformer", dec_layers, up));
    }
    // Sound to latent frames: padded to whole frames of 16 samples, the SEANet encoder, the encoder
    // transformer, the downsampling convolution (the first frame repeated in front).
    Sig encode(Sig audio) const {
        audio[0].resize((audio[0].size() + 15) / 16 * 16, 0.0);
        const Sig y = transformer("encoder_transformer", enc_layers, encoder_stack(audio));
        return conv(y, w("downsample.conv.conv.weight"), nullptr, 2, 1, true);
    }
};

// Sample by sample within 1e-4 of the reference's largest magnitude.
void expect_sig(const Tensor& got, const Sig& want, const std::string& what) {
    ASSERT_EQ(got.shape(), (Shape{1, want.size(), want.empty() ? 0 : want[0].size()})) << what;
    double top = 1e-6;
    for (const auto& ch : want)
        for (double v : ch) top = std::max(top, std::fabs(v));
    const Sig g = sig_of(got);
    double worst = 0;
    for (size_t ch = 0; ch < want.size(); ++ch)
        for (size_t i = 0; i < want[ch].size(); ++i) worst = std::max(worst, std::fabs(g[ch][i] - want[ch][i]));
    EXPECT_LE(worst, 1e-4 * top) << what << ": the largest difference, of samples up to " << top;
}

// The outputs of chunks of the given lengths, one after another through one state, joined.
template <class Step>
Tensor in_chunks(const Tensor& x, const std::vector<size_t>& lengths, Step step) {
    std::vector<Tensor> parts;
    size_t at = 0;
    for (size_t n : lengths) {
        parts.push_back(step(x.narrow(2, at, n)));
        at += n;
    }
    return tensor::cat(parts, 2);
}

TEST(SttsCodecReference, ResidualBlock) {
    const Codec k;
    // Dilation 2: the first convolution reaches 4 samples back; chunks of any length continue one signal.
    const SEANetResnetBlock b = SEANetResnetBlock::load(k.path().pp("decoder").pp("model").pp(3), 8, {3, 1}, {2, 1}, 2);
    std::mt19937 rng(3);
    const Tensor x = stts_test::random({1, 8, 13}, rng, 1.0f);
    const Sig want = k.block("decoder.model.3", sig_of(x), 2);
    SEANetResnetBlockState whole = b.init_state(1);
    expect_sig(b.forward(x, whole), want, "one call");
    SEANetResnetBlockState s = b.init_state(1);
    expect_sig(in_chunks(x, {5, 7, 1}, [&](const Tensor& c) { return b.forward(c, s); }), want, "three calls");
}

TEST(SttsCodecReference, SEANetStacks) {
    const Codec k;
    std::mt19937 rng(4);
    // The decoder: 5 frames of 16 channels into 40 samples, whole and in two calls.
    const SEANetDecoder dec = SEANetDecoder::load(k.path(), k.c);
    const Tensor frames = stts_test::random({1, 16, 5}, rng, 1.0f);
    const Sig want = k.decoder_stack(sig_of(frames));
    SEANetDecoderState ds = dec.init_state(1);
    expect_sig(dec.forward(frames, ds), want, "decoder");
    SEANetDecoderState dc = dec.init_state(1);
    expect_sig(in_chunks(frames, {2, 3}, [&](const Tensor& c) { return dec.forward(c, dc); }), want,
               "decoder in calls");
    // The encoder: 40 samples into 5 frames, whole and in calls of whole strides.
    const SEANetEncoder enc = SEANetEncoder::load(k.path(), k.c);
    const Tensor sound = stts_test::random({1, 1, 40}, rng, 0.5f);
    const Sig back = k.encoder_stack(sig_of(sound));
    SEANetEncoderState es = enc.init_state(1);
    expect_sig(enc.forward(sound, es), back, "encoder");
    SEANetEncoderState ec = enc.init_state(1);
    expect_sig(in_chunks(sound, {16, 24}, [&](const Tensor& c) { return enc.forward(c, ec); }), back,
               "encoder in calls");
}

TEST(SttsCodecReference, DecoderStepAndEncoderCall) {
    const Codec k;
    std::mt19937 rng(5);
    // Six frames (twelve transformer positions, twice the context): whole, and frame by frame in calls
    // of 1, 3 and 2 frames through one state.
    const MimiDecoder dec = MimiDecoder::load(k.path(), k.c);
    ASSERT_EQ(dec.upsample_stride(), 2u);
    const Tensor latents = dec.quantizer().forward(stts_test::random({1, 8, 6}, rng, 1.0f));
    const Sig want = k.decode(sig_of(latents));
    MimiDecoderState whole = dec.init_state(1, 0);
    expect_sig(dec.decode_from_latent_step(latents, whole), want, "one step");
    MimiDecoderState calls = dec.init_state(1, 0);
    expect_sig(in_chunks(latents, {1, 3, 2}, [&](const Tensor& c) { return dec.decode_from_latent_step(c, calls); }),
               want, "three steps");
    // An encoder call: 53 samples are padded to 64 and give 4 frames.
    const MimiEncoder enc = MimiEncoder::load(k.path(), k.c);
    ASSERT_EQ(enc.frame_size(), 16u);
    const Tensor sound = stts_test::random({1, 1, 53}, rng, 0.5f);
    const Tensor frames = enc.encode_to_latent(sound);
    EXPECT_EQ(frames.shape(), (Shape{1, 16, 4}));
    expect_sig(frames, k.encode(sig_of(sound)), "encoder call");
}

TEST(SttsMimi, UpsamplingDecision) {
    MimiConfig c;
    c.sample_rate = 24000;
    c.ratios = {8, 6, 5, 4};
    const std::pair<double, std::optional<uint64_t>> cases[] = {
        {12.5, 2}, {25.0, std::nullopt}, {25.005, std::nullopt}, {24.995, std::nullopt}, {12.0, 2}, {24.98, 1}, {6.25, 4},
    };
    for (const auto& [rate, stride] : cases) {
        c.frame_rate = rate;
        EXPECT_EQ(codec_upsample_stride(c), stride) << rate;
    }
    EXPECT_EQ(rate_stride(2.999, 1.0), 2u);
    EXPECT_EQ(rate_stride(-1.0, 1.0), 0u);
}

TEST(SttsMimi, DecoderStreamsFrameByFrame) {
    const Folder f;
    const MimiConfig c = f.mimi();
    const MimiDecoder dec = MimiDecoder::load(f.weights.pp("mimi"), c);
    ASSERT_TRUE(dec.has_upsample());
    const size_t per_frame = dec.upsample_stride() * 8;  // ratios (4, 2)
    EXPECT_EQ(per_frame, 1920u);
    const Tensor latents = dec.quantizer().forward(random({1, c.quantizer_dimension, 6}, 1));
    EXPECT_EQ(latents.shape(), (Shape{1, c.dimension, 6}));

    const MimiDecoderState fresh = dec.init_state(1, 0);
    MimiDecoderState one = fresh.clone();
    const Tensor whole = dec.decode_from_latent_step(latents, one);
    EXPECT_EQ(whole.shape(), (Shape{1, 1, 6 * per_frame}));
    // The same frames in three calls.
    MimiDecoderState many = fresh.clone();
    std::vector<Tensor> parts;
    for (const auto& [at, n] : {std::pair<size_t, size_t>{0, 1}, {1, 3}, {4, 2}})
        parts.push_back(dec.decode_from_latent_step(latents.narrow(2, at, n), many));
    expect_close(tensor::cat(parts, 2), whole, 1e-4);
    // Two clones of one fresh state decode identically and independently; stepping one leaves the fresh one fresh.
    MimiDecoderState a = fresh.clone(), b = fresh.clone();
    const Tensor from_a = dec.decode_from_latent_step(latents.narrow(2, 0, 2), a);
    MimiDecoderState again = fresh.clone();
    EXPECT_EQ(dec.decode_from_latent_step(latents.narrow(2, 0, 2), again).to_vector(), from_a.to_vector());
    EXPECT_EQ(dec.decode_from_latent_step(latents.narrow(2, 0, 2), b).to_vector(), from_a.to_vector());
    EXPECT_EQ(std::get<KvCache>(fresh.transformer.layers[0]).offset, 0u);
    for (float v : whole.to_vector()) ASSERT_TRUE(std::isfinite(v));
}

TEST(SttsMimi, Int8PreparationIsAllOrNothing) {
    const Folder f;
    const MimiConfig c = f.mimi();
    MimiDecoder dec = MimiDecoder::load(f.weights.pp("mimi"), c);
    const Tensor latents = random({1, c.dimension, 4}, 2);
    MimiDecoderState s = dec.init_state(1, 0);
    const Tensor plain = dec.decode_from_latent_step(latents, s);

    MimiDecoder broken = dec;
    broken.seanet().first.conv.groups = 2;  // the first convolution now refuses int8
    EXPECT_EQ(error_of([&] { broken.quantize_q8(); }), "cannot quantize a conv with stride 1, 2 groups and 224 inputs per output");
    EXPECT_FALSE(broken.transformer().transformer().layers()[0].linear1_q8.has_value());
    EXPECT_FALSE(broken.seanet().layers[0].convtr.convtr.q8.has_value());

    dec.quantize_q8();
    EXPECT_TRUE(dec.transformer().transformer().layers()[0].linear1_q8.has_value());
    EXPECT_TRUE(dec.seanet().first.conv.q8.has_value());
    EXPECT_TRUE(dec.seanet().layers[0].convtr.convtr.q8.has_value());
    MimiDecoderState s8 = dec.init_state(1, 0);
    const Tensor q8 = dec.decode_from_latent_step(latents, s8);
    ASSERT_EQ(q8.shape(), plain.shape());
    double top = 0, worst = 0;
    const std::vector<float> x = q8.to_vector(), y = plain.to_vector();
    for (size_t i = 0; i < x.size(); ++i) {
        top = std::max(top, double(std::fabs(y[i])));
        worst = std::max(worst, double(std::fabs(x[i] - y[i])));
    }
    EXPECT_LE(worst, 0.05 * top + 1e-3);  // 8-bit weights and inputs through the codec
}

TEST(SttsMimi, EncoderFramesAndDownsampler) {
    const Folder f;
    const MimiConfig c = f.mimi();
    const MimiEncoder enc = MimiEncoder::load(f.weights.pp("mimi"), c);
    const size_t fs = enc.frame_size();
    EXPECT_EQ(fs, 1920u);
    ASSERT_TRUE(enc.has_downsample());
    EXPECT_EQ(enc.encode_to_latent(random({1, 1, 3 * fs}, 3)).shape(), (Shape{1, c.dimension, 3}));
    EXPECT_EQ(enc.encode_to_latent(random({1, 1, 3 * fs + 1}, 4)).shape(), (Shape{1, c.dimension, 4}));
    EXPECT_EQ(enc.encode_to_latent(Tensor::zeros({1, 1, 0})).shape(), (Shape{1, c.dimension, 0}));
    EXPECT_NE(error_of([&] { enc.encode_to_latent(Tensor::zeros({1, 1, size_t(301 * 24000)})); }).find("longer than the 300 s"),
              std::string::npos);
    // The downsampler: t frames give t / s; a constant input gives equal frames (the first one sees the
    // first frame repeated).
    const auto down = ConvDownsample1d::load(f.weights.pp("mimi").pp("downsample"), c.dimension, c.dimension, 240, false);
    EXPECT_EQ(down.forward_no_state(random({1, c.dimension, 960}, 5)).shape(), (Shape{1, c.dimension, 4}));
    const Tensor flat = down.forward_no_state(Tensor::full({1, c.dimension, 720}, 0.5f));
    for (size_t ch = 0; ch < c.dimension; ++ch)
        for (size_t t = 1; t < 3; ++t) EXPECT_NEAR(flat.at({0, ch, t}), flat.at({0, ch, 0}), 1e-4);
}

TEST(SttsMimi, SEANetRefusalsAndKeys) {
    const Folder f;
    MimiConfig c = f.mimi();
    c.compress = 17;  // the decoder's first block is 16 wide
    EXPECT_EQ(error_of([&] { SEANetDecoder::load(f.weights.pp("mimi"), c); }),
              "the config's SEANet compress is 17; it must be from 1 to 16");
    c.compress = 9;  // the encoder's first block is 8 wide
    EXPECT_EQ(error_of([&] { SEANetEncoder::load(f.weights.pp("mimi"), c); }),
              "the config's SEANet compress is 9; it must be from 1 to 8");
    c.compress = 0;
    EXPECT_EQ(error_of([&] { SEANetEncoder::load(f.weights.pp("mimi"), c); }),
              "the config's SEANet compress is 0; it must be from 1 to 8");
    c = f.mimi();
    c.channels = 2;
    EXPECT_EQ(error_of([&] { MimiDecoder::load(f.weights.pp("mimi"), c); }), "the codec makes 2 channels; only one is supported");

    // The keys: decoder, flow model and speaker projection read, the encoder's allowed unread.
    auto source = f.weights.source();
    MimiDecoder::load(f.weights.pp("mimi"), f.mimi());
    FlowLM::load(f.weights.pp("flow_lm"), nullptr, f.config, {});
    f.weights.get_any("flow_lm.speaker_proj_weight");
    EXPECT_NO_THROW(loader::check_weights_used(*source));
    for (const char* key : {"mimi.decoder.model.0.conv.weight", "mimi.decoder.model.2.convtr.weight",
                            "mimi.decoder.model.3.block.1.conv.weight", "mimi.decoder.model.8.conv.bias",
                            "mimi.upsample.convtr.convtr.weight", "mimi.quantizer.output_proj.weight"})
        EXPECT_TRUE(source->used().count(key)) << key;
}

}  // namespace
