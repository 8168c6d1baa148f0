// The Mimi codec: the decoder that turns latent frames into sound frame by frame (streaming, with a
// cloneable state), and the encoder that turns a whole clip into latent frames.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "dummy_quantizer/dummy_quantizer.h"
#include "mimi/config.h"
#include "resample/resample.h"
#include "seanet/seanet.h"
#include "transformer/transformer.h"

namespace stts {

// The decoder's upsampling stride: nothing when sample_rate / product(ratios) is within 0.01 of the
// frame rate, else that quotient over the frame rate, truncated.
std::optional<uint64_t> codec_upsample_stride(const MimiConfig& config);

struct MimiDecoderState {
    SEANetDecoderState decoder;
    StreamingTransformerState transformer;
    std::optional<StreamingConvTr1dState> upsample;

    // A copy that continues on its own (tensors are shared; steps replace them, never write into them).
    MimiDecoderState clone() const { return *this; }
};

class MimiDecoder {
public:
    // Under the path ("mimi"): the SEANet decoder, the quantizer projection, the decoder transformer and
    // the upsampling stage when the rates differ by more than 0.01. The codec must make one channel.
    static MimiDecoder load(const tensor::WeightPath& path, const MimiConfig& config);
    MimiDecoderState init_state(size_t batch, size_t budget) const;
    // x (batch, dimension, T) -> (batch, channels, T * upsample stride * product of the ratios). With
    // `stop`, throws Stopped between stages once it is set (the state is then unusable).
    tensor::Tensor decode_from_latent_step(const tensor::Tensor& x, MimiDecoderState& state,
                                           const std::atomic<bool>* stop = nullptr) const;
    // Int8 copies of the transformer's layers, the first convolution and the first transposed
    // convolution, all prepared before any is installed.
    void quantize_q8();

    const DummyQuantizer& quantizer() const { return quantizer_; }
    uint64_t sample_rate() const { return sample_rate_; }
    double frame_rate() const { return frame_rate_; }
    bool has_upsample() const { return upsample_.has_value(); }
    size_t upsample_stride() const { return upsample_ ? upsample_->convtr.convtr.stride : 1; }
    SEANetDecoder& seanet() { return decoder_; }
    ProjectedTransformer& transformer() { return transformer_; }

private:
    SEANetDecoder decoder_;
    ProjectedTransformer transformer_;
    DummyQuantizer quantizer_;
    std::optional<ConvTrUpsample1d> upsample_;
    uint64_t sample_rate_ = 0;
    double frame_rate_ = 0;
};

class MimiEncoder {
public:
    // Clips longer than this many seconds are refused (the encoder holds the whole clip).
    static constexpr double max_clip_seconds = 300.0;

    static MimiEncoder load(const tensor::WeightPath& path, const MimiConfig& config);
    // audio (batch, channels, samples) -> (batch, latent width, frames).
    tensor::Tensor encode_to_latent(const tensor::Tensor& audio) const;
    uint64_t frame_size() const { return frame_size_; }
    bool has_downsample() const { return downsample_.has_value(); }

private:
    SEANetEncoder encoder_;
    ProjectedTransformer transformer_;
    std::optional<ConvDownsample1d> downsample_;
    uint64_t frame_size_ = 0;
    uint64_t sample_rate_ = 0;
    size_t context_ = 250;
    size_t out_width_ = 0;  // the latent width
};

}  // namespace stts
