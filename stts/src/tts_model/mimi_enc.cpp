/*
 * Builds a speaker encoder from stored weights and runs it on a voice prompt's sound. Loading
 * picks the codec section and weight prefix together, so a speaker-specific codec is never paired
 * with the main codec's weights. Encoding passes the codec encoder's latent through the loaded
 * projection.
 */
#include "tts_model/mimi_enc.h"

namespace stts {

using tensor::Tensor;

namespace {
constexpr const char* speaker_proj_key = "flow_lm.speaker_proj_weight";
}

std::string MimiEnc::prefix(const TTSConfig& config) {
    return config.speaker_mimi ? config.speaker_mimi->prefix : std::string("mimi");
}

MimiEnc MimiEnc::load(const tensor::WeightPath& weights, const TTSConfig& config) {
    const MimiConfig codec = config.mimi_with_gelu(config.speaker_mimi ? config.speaker_mimi->mimi : config.mimi);
    const std::string where = prefix(config);
    MimiEnc m;
    m.encoder_ = MimiEncoder::load(weights.pp(where), codec);
    if (!weights.stored(speaker_proj_key))
        throw tensor::TensorError::message(
            "checkpoint has a speaker encoder under `" + where + "` but no speaker projection (`" + speaker_proj_key +
            "`), which voice cloning needs. A GGUF written by an older `quantize --no-mimi-encoder` dropped it: "
            "regenerate the GGUF from the safetensors checkpoint.");
    // The projection's input width must equal the latent's channel count: the codec's inner
    // dimension when it has one, else its plain dimension.
    const uint64_t width = codec.inner_dim ? *codec.inner_dim : codec.dimension;
    m.speaker_proj_ = Linear{weights.get(speaker_proj_key, {config.flow_lm.d_model, width}), std::nullopt};
    return m;
}

Tensor MimiEnc::encode_audio(const Tensor& sound) const {
    const Tensor latent = encoder_.encode_to_latent(sound);
    // The projection works on the last axis, so channels and frames trade places first.
    return speaker_proj_.forward(latent.transpose(1, 2).contiguous());
}

}  // namespace stts
