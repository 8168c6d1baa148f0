/*
 * Builds the two halves of an audio codec from a weight store and runs them. Decoding is
 * incremental: a latent passes through an optional upsampler, a transformer and a convolutional
 * decoder, each advancing its own part of a state that init_state must have made. Encoding takes a
 * whole clip the other way, with fresh states for each call. Both halves decide by the same
 * comparison of rates whether a resampling stage exists, so they agree on the latent frame rate.
 */
#include "mimi/mimi.h"

#include "stop.h"

#include <cmath>
#include <limits>

namespace stts {

using tensor::Tensor;
using tensor::TensorError;
using tensor::WeightPath;

namespace {

[[noreturn]] void fail(const std::string& why) { throw TensorError::message(why); }

// An empty list gives 1, so the encoder rate is then the sample rate itself.
uint64_t product(const std::vector<uint64_t>& ratios) {
    uint64_t p = 1;
    for (uint64_t r : ratios) p *= r;
    return p;
}

// Asks for a single output width, so forward returns a list whose element 0 is the one result;
// both callers rely on that.
ProjectedTransformer load_transformer(const WeightPath& path, const MimiConfig& c, size_t out_width) {
    ProjectedTransformer t = ProjectedTransformer::load(path, c.dimension, {out_width}, c.transformer_d_model,
                                                        c.transformer_num_heads, c.transformer_num_layers,
                                                        c.transformer_layer_scale, c.transformer_context,
                                                        c.transformer_max_period, c.transformer_dim_feedforward);
    t.transformer().set_gelu(c.gelu == Gelu::Tanh ? Gelu::Tanh : Gelu::Erf);
    return t;
}

}  // namespace

// With a sample rate of 24000, ratios whose product is 960 and a frame rate of 12.5, the encoder
// rate is 25 and the stride 2. With a frame rate of 25 no stage is needed.
std::optional<uint64_t> codec_upsample_stride(const MimiConfig& c) {
    const double encoder_rate = static_cast<double>(c.sample_rate) / static_cast<double>(product(c.ratios));
    // The rates are quotients in floating point, so they are compared with a tolerance instead of
    // for equality.
    if (std::fabs(encoder_rate - c.frame_rate) <= 0.01) return std::nullopt;
    return rate_stride(encoder_rate, c.frame_rate);
}

MimiDecoder MimiDecoder::load(const WeightPath& path, const MimiConfig& c) {
    if (c.channels != 1) fail("the codec makes " + std::to_string(c.channels) + " channels; only one is supported");
    MimiDecoder d;
    d.decoder_ = SEANetDecoder::load(path, c);
    d.quantizer_ = DummyQuantizer::load(path.pp("quantizer"), c.quantizer_dimension, c.quantizer_output_dimension);
    d.transformer_ = load_transformer(path.pp("decoder_transformer"), c, c.decoder_dimension.value_or(c.dimension));
    if (const auto s = codec_upsample_stride(c)) {
        // The stride is a truncated quotient, so a frame rate above the encoder rate yields 0,
        // which cannot serve as a stride.
        if (*s == 0 || c.dimension == 0) fail("the codec's sample and frame rates give no upsampling stride");
        d.upsample_ = ConvTrUpsample1d::load(path.pp("upsample"), c.dimension, *s);
    }
    d.sample_rate_ = c.sample_rate;
    d.frame_rate_ = c.frame_rate;
    return d;
}

MimiDecoderState MimiDecoder::init_state(size_t batch, size_t budget) const {
    MimiDecoderState s;
    // The upsampler's state exists exactly when the stage does; decode_from_latent_step tests both
    // before using it.
    if (upsample_) s.upsample = upsample_->convtr.init_state(batch);
    s.decoder = decoder_.init_state(batch);
    s.transformer = transformer_.init_state(batch, budget);
    return s;
}

Tensor MimiDecoder::decode_from_latent_step(const Tensor& x, MimiDecoderState& state,
                                            const std::atomic<bool>* stop) const {
    Tensor y = x;
    if (upsample_ && state.upsample) y = upsample_->convtr.forward(x, *state.upsample);
    // By now the upsampler has advanced its state but the transformer has not, which is why a
    // state cannot be continued after a stop here.
    stop_point(stop);
    y = transformer_.forward(y, state.transformer).at(0);
    return decoder_.forward(y, state.decoder, stop);
}

// The prepare calls come first because each may throw; the float layers are then still in use
// everywhere. Installing starts only once all the copies exist, so the model is never left half
// converted.
void MimiDecoder::quantize_q8() {
    std::vector<LayerQ8> layers = transformer_.transformer().prepare_q8();
    std::optional<Q8Linear> convtr;
    // A decoder without upsampling layers has no transposed convolution to convert, and layers[0]
    // would be out of range.
    if (!decoder_.layers.empty()) convtr = decoder_.layers[0].convtr.convtr.prepare_q8();
    Q8Linear first = decoder_.first.conv.prepare_q8();
    transformer_.transformer().apply_q8(std::move(layers));
    decoder_.first.conv.q8 = std::move(first);
    if (convtr) decoder_.layers[0].convtr.convtr.q8 = std::move(convtr);
}

MimiEncoder MimiEncoder::load(const WeightPath& path, const MimiConfig& c) {
    MimiEncoder e;
    e.encoder_ = SEANetEncoder::load(path, c);
    e.transformer_ = load_transformer(path.pp("encoder_transformer"), c, c.dimension);
    const double encoder_rate = static_cast<double>(c.sample_rate) / static_cast<double>(product(c.ratios));
    if (std::fabs(encoder_rate - c.frame_rate) > 0.01) {
        const uint64_t s = rate_stride(encoder_rate, c.frame_rate);
        if (s == 0) fail("the codec's rates give no downsampling stride");
        e.downsample_ = ConvDownsample1d::load(path.pp("downsample"), c.dimension, c.inner_dim.value_or(c.dimension), s,
                                               c.downsample_channel_wise);
    }
    // Samples per latent frame: 24000 / 12.5 gives 1920.
    const double fs = std::round(static_cast<double>(c.sample_rate) / c.frame_rate);
    // Converting a double outside the integer's range is undefined, so the value is clamped first.
    // A NaN from 0 / 0 becomes 0 and is refused below, while an infinite quotient becomes the
    // maximum.
    e.frame_size_ = fs <= 0 || std::isnan(fs) ? 0 : fs >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                                                   : static_cast<uint64_t>(fs);
    if (e.frame_size_ == 0) fail("the codec's frame size is 0");
    e.sample_rate_ = c.sample_rate;
    e.context_ = c.transformer_context;
    // Must match the width the last stage really produces, since an empty clip's result is built
    // from it without running any stage.
    e.out_width_ = e.downsample_ ? c.inner_dim.value_or(c.dimension) : c.dimension;
    return e;
}

Tensor MimiEncoder::encode_to_latent(const Tensor& audio) const {
    if (audio.rank() != 3) fail("encode: audio needs three axes, not " + tensor::shape_text(audio.shape()));
    // The limit is in seconds, so it scales with the rate: at 24000 it allows 7,200,000 samples.
    // It is tested before padding or any other allocation.
    if (static_cast<double>(audio.shape()[2]) > max_clip_seconds * static_cast<double>(sample_rate_))
        fail("a voice prompt of " + std::to_string(audio.shape()[2]) + " samples is longer than the " +
             std::to_string(static_cast<int>(max_clip_seconds)) + " s the encoder takes");
    const Tensor padded = pad_for_conv1d(audio, frame_size_, frame_size_);
    const size_t batch = padded.shape()[0];
    if (padded.shape()[2] == 0) return Tensor::zeros({batch, out_width_, 0});  // an empty clip has no frames
    SEANetEncoderState state = encoder_.init_state(batch);
    const Tensor frames = encoder_.forward(padded, state);
    // The transformer over the whole clip, a context window at a time: the same result as one pass (the
    // cache keeps what the window needs), with memory that grows with the clip only linearly.
    StreamingTransformerState ts = transformer_.init_state(batch, 8192);
    // A context of 0 would make the step 0 and the loop endless, hence the minimum of 1. With 600
    // frames and a context of 250 the pieces are 250, 250 and 100 frames; they must run in order
    // because they share ts.
    const size_t n = frames.shape()[2], band = std::max<size_t>(context_, 1);
    std::vector<Tensor> parts;
    for (size_t at = 0; at < n; at += band) parts.push_back(transformer_.forward(frames.narrow(2, at, std::min(band, n - at)), ts).at(0));
    Tensor y = parts.size() == 1 ? parts[0] : tensor::cat(parts, 2);
    // Runs on the joined frames, not piece by piece, so it needs no state across the seams.
    if (downsample_) y = downsample_->forward_no_state(y);
    return y;
}

}  // namespace stts
