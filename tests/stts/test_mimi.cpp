// The Mimi codec on the maker's tiny model folder: sample counts, streaming (one call equals many),
// independent clones, all-or-nothing int8 preparation, the encoder's frame counts and downsampler, and the
// SEANet refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "support/stts_folder.h"
#include "checkpoint/config.h"
#include "flow_lm/flow_lm.h"
#include "loader/weights.h"
#include "maker/sirel_maker.h"
#include "mimi/mimi.h"
#include "support/temp_dir.h"

namespace {

using namespace stts;
using tensor::Shape;
using tensor::Tensor;
using tensor::TensorError;

constexpr auto& error_of = morvel_test::stts_error_of;

Tensor random(const Shape& shape, uint32_t seed) { return morvel_test::stts_random(shape, seed); }

struct Folder : morvel_test::stts_tiny_folder {
    Folder() : stts_tiny_folder(11) {}
    MimiConfig mimi() const { return config.mimi_with_gelu(config.mimi); }
};

constexpr auto& expect_close = morvel_test::stts_expect_close;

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
