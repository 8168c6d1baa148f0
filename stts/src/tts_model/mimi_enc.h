// The speaker encoder: the codec's encoder followed by the speaker projection, turning the sound of a
// voice prompt into voice embeddings of the flow model's width. Always f32; read only after loading.
#pragma once
#include <string>

#include "mimi/mimi.h"
#include "q8.h"
#include "tensor/store.h"
#include "tensor/tensor.h"
#include "tts_model/config.h"

namespace stts {

class MimiEnc {
public:
    // Where the speaker codec's weights live: the speaker_mimi section's prefix, else "mimi".
    static std::string prefix(const TTSConfig& config);
    // The key whose presence says the weights hold a speaker encoder.
    static std::string probe_key(const TTSConfig& config) { return prefix(config) + ".encoder.model.0.conv.weight"; }

    // `weights` is the root path; the projection is "flow_lm.speaker_proj_weight" at the root.
    static MimiEnc load(const tensor::WeightPath& weights, const TTSConfig& config);
    // sound (B, 1, samples) at the codec's rate -> (B, frames, d_model).
    tensor::Tensor encode_audio(const tensor::Tensor& sound) const;

private:
    Linear speaker_proj_;
    MimiEncoder encoder_;
};

}  // namespace stts
