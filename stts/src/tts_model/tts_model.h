// The voice model a synthesiser runs: the flow language model, the codec decoder, the optional speaker
// projection, the learnt prefix sinks and three generation settings; and the operations that prime a
// generation state (voice, text, the guidance branch's null prompts) and step it frame by frame.
// Loaded and adjusted by one owner, then shared read-only (by reference counting) with sessions and
// generation threads; every per-generation change lives in a TTSState or a MimiDecoderState.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "conditioners/conditioners.h"
#include "flow_lm/flow_lm.h"
#include "loader/voices.h"
#include "mimi/mimi.h"
#include "tensor/store.h"
#include "tensor/tensor.h"
#include "tok/tok.h"
#include "transformer/weight_type.h"
#include "tts_model/config.h"
#include "tts_model/state.h"

namespace stts {

// A conditioner's learnt one-position prefix, (1, 1, d_model), and its form for an empty prompt.
struct PrefixSink {
    tensor::Tensor sink;
    std::optional<tensor::Tensor> sink_dropped;
};

// The codec side's own copy of the latent normalisation. Nothing in this program makes one; with it,
// latents cross to the decoding side as plain values.
struct MimiOn {
    tensor::Tensor emb_std, emb_mean;
};

// A latent on its way from the language-model side of a generation to its decoding side: the tensor
// itself, its values with their shape, or the mark after a chunk's last latent.
struct Frame {
    struct Values {
        std::vector<float> values;
        tensor::Shape shape;
    };
    struct EndOfChunk {};
    std::variant<tensor::Tensor, Values, EndOfChunk> content;
};

class TTSModel {
public:
    // Reads the flow model under "flow_lm", the codec decoder under "mimi", the speaker projection and
    // the prefix sinks, in that order; the first failure ends the load.
    static TTSModel load(const tensor::WeightPath& root, std::unique_ptr<Tokenizer> tokenizer, const TTSConfig& config,
                         const ConditionValues& values, WeightType type = WeightType::F32);

    // ---- the codec side ----
    // Latents (B, frames, ldim) denormalised, projected and decoded; advances the decoder state.
    // `stop`: see MimiDecoder::decode_from_latent_step.
    tensor::Tensor decode_latent(const tensor::Tensor& latents, MimiDecoderState& state,
                                 const std::atomic<bool>* stop = nullptr) const;
    Frame latent_for_mimi(const tensor::Tensor& latent) const;
    // Not for the end-of-chunk mark.
    tensor::Tensor mimi_latent(const Frame& frame) const;
    // Int8 copies of the codec decoder's weights (before the model is shared).
    void quantize_mimi() { mimi.quantize_q8(); }
    void quantize_flow_head() { flow_lm.quantize_flow_head(); }

    // ---- prompting ----
    TTSState init_flow_lm_state(size_t batch, size_t budget) const { return flow_lm.init_state(batch, budget); }
    // voice (1, T, d_model), after the audio sink when the model has one.
    void prompt_audio(TTSState& state, const tensor::Tensor& voice) const;
    void prompt_no_voice(TTSState& state) const;
    void prompt_text(TTSState& state, std::span<const uint32_t> ids) const;
    void prompt_text_null(TTSState& state) const;
    // prefix (1, n, d_model) then input_linear(latents (1, t, ldim)) through the backbone; the output is
    // dropped and the state grows by n + t.
    void run_backbone_and_increment(TTSState& state, const tensor::Tensor& prefix, const tensor::Tensor& latents) const;

    // ---- generation steps ----
    std::pair<tensor::Tensor, bool> generate_step_cfg(TTSState& state, TTSState& null_state, float cfg_coef,
                                                      const StepInput& input, Rng& rng) const;
    std::pair<tensor::Tensor, tensor::Tensor> generate_step_parts(TTSState& state, const StepInput& input, Rng& rng) const;
    // The end-of-speech rule the unguided caller applies: the first logit strictly above the threshold.
    bool is_eos(const tensor::Tensor& logits) const;

    FlowLM flow_lm;
    MimiDecoder mimi;
    std::optional<loader::SpeakerProj> speaker_proj;
    std::optional<PrefixSink> audio_prefix_sink;
    std::optional<PrefixSink> text_prefix_sink;
    std::optional<MimiOn> mimi_on;
    uint64_t lsd_decode_steps = 0;
    float eos_threshold = 0.0f;
    bool cfg_null_text_empty = false;

private:
    tensor::Tensor empty_text() const;     // (1, 0, d_model)
    tensor::Tensor empty_latents() const;  // (1, 0, ldim)
    size_t d_model_ = 0;
};

}  // namespace stts
