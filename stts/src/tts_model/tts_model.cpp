/*
 * Assembles the voice model from its weights and carries out the prompting, stepping and decoding
 * of a generation. Prompting methods build a prefix of embeddings and pass it to
 * run_backbone_and_increment, which advances the given state under its writer mark. Steps hand the
 * sampling to the flow model, and the resulting latents go through decode_latent to become sound.
 * The methods after loading are const: what changes is the state passed in by the caller.
 */
#include "tts_model/tts_model.h"

#include "error.h"

namespace stts {

using tensor::Tensor;
using tensor::TensorError;
using tensor::WeightPath;

namespace {

// Axis 1 is time in the (batch, positions, width) layout, so parts may differ in length but not in
// width.
Tensor cat_time(std::initializer_list<Tensor> parts) {
    return tensor::cat(std::span(parts.begin(), parts.size()), 1);
}

}  // namespace

TTSModel TTSModel::load(const WeightPath& root, std::unique_ptr<Tokenizer> tokenizer, const TTSConfig& config,
                        const ConditionValues& values, WeightType type) {
    require_supported(type);
    FlowLM flow = FlowLM::load(root.pp("flow_lm"), std::move(tokenizer), config, values, type);
    MimiDecoder decoder = MimiDecoder::load(root.pp("mimi"), config.mimi_with_gelu(config.mimi));
    std::optional<loader::SpeakerProj> proj;
    // The projection loader reports failures as Error, which is converted before it leaves this
    // function.
    try {
        proj = loader::load_speaker_proj(root, config);
    } catch (const Error& e) {
        throw e.to_tensor();
    }
    const uint64_t d = config.flow_lm.d_model;
    std::optional<PrefixSink> audio, text;
    // Each known name selects both a weight prefix and the local to fill. An unknown sink stops
    // the load instead of being ignored.
    for (const auto& [name, sink_config] : config.prefix_sinks) {  // a std::map: ascending byte order
        std::string prefix;
        std::optional<PrefixSink>* field = nullptr;
        if (name == "speaker_wavs") {
            prefix = "flow_lm.condition_provider.conditioners.speaker_wavs";
            field = &audio;
        } else if (name == "transcript_in_segment") {
            prefix = "flow_lm.conditioner";
            field = &text;
        } else {
            throw TensorError::message("unsupported prefix sink " + quoted(name));
        }
        PrefixSink sink{root.get(prefix + ".sink", {1, 1, d}), std::nullopt};
        // The form for an empty prompt is read only when the config announces it; otherwise the
        // ordinary sink serves empty prompts as well.
        if (sink_config.dropped_token) sink.sink_dropped = root.get(prefix + ".sink_dropped", {1, 1, d});
        *field = std::move(sink);
    }
    // The flag is checked here and not kept in the model, because prompt_no_voice decides by the
    // presence of the audio sink alone.
    if (!config.prefix_sinks.empty() && !config.cfg_null_audio_empty)
        throw TensorError::message("a checkpoint with prefix_sinks needs cfg_null_audio_empty: true");
    TTSModel m;
    m.flow_lm = std::move(flow);
    m.mimi = std::move(decoder);
    m.speaker_proj = std::move(proj);
    m.audio_prefix_sink = std::move(audio);
    m.text_prefix_sink = std::move(text);
    m.lsd_decode_steps = config.lsd_decode_steps;
    m.eos_threshold = config.eos_threshold;
    m.cfg_null_text_empty = config.cfg_null_text_empty;
    m.d_model_ = d;
    return m;
}

// Zero-length tensors let callers with nothing to add on one side use the same concatenation and
// backbone path.
Tensor TTSModel::empty_text() const { return Tensor::zeros({1, 0, d_model_}); }
Tensor TTSModel::empty_latents() const { return Tensor::zeros({1, 0, flow_lm.ldim()}); }

Tensor TTSModel::decode_latent(const Tensor& latents, MimiDecoderState& state, const std::atomic<bool>* stop) const {
    const Tensor& std_dev = mimi_on ? mimi_on->emb_std : flow_lm.emb_std();
    const Tensor& mean = mimi_on ? mimi_on->emb_mean : flow_lm.emb_mean();
    // Undoes the normalisation as latent * std + mean, then moves the latent width ahead of the
    // frames for the quantizer.
    const Tensor x = tensor::add(tensor::mul(latents, std_dev), mean).transpose(1, 2).contiguous();
    return mimi.decode_from_latent_step(mimi.quantizer().forward(x), state, stop);
}

// With separate codec statistics the latent crosses as plain numbers and a shape, from which
// mimi_latent rebuilds a tensor; otherwise the tensor itself crosses.
Frame TTSModel::latent_for_mimi(const Tensor& latent) const {
    if (!mimi_on) return Frame{latent};
    return Frame{Frame::Values{latent.to_vector(), latent.shape()}};
}

Tensor TTSModel::mimi_latent(const Frame& frame) const {
    if (const Tensor* t = std::get_if<Tensor>(&frame.content)) return *t;
    if (const Frame::Values* v = std::get_if<Frame::Values>(&frame.content)) return Tensor::from_vector(v->values, v->shape);
    throw TensorError::message("the end-of-chunk mark carries no latent");
}

void TTSModel::run_backbone_and_increment(TTSState& state, const Tensor& prefix, const Tensor& latents) const {
    const Tensor x = flow_lm.input_linear().forward(latents);
    const Tensor sequence = cat_time({prefix, x});
    // Taken once the input is ready and held until the function returns, so the mark covers the
    // whole forward pass and is released even if that throws.
    const TTSState::Writing writing(state);
    (void)flow_lm.transformer().forward(sequence, state.transformer_state);
}

// With a text sink the state grows by one position more than the number of ids: 7 ids add 8
// positions. An empty prompt still adds the sink's single position, using its dropped form if
// there is one.
void TTSModel::prompt_text(TTSState& state, std::span<const uint32_t> ids) const {
    const Tensor emb = flow_lm.conditioner().embed_tokens(ids);
    Tensor prefix = emb;
    if (text_prefix_sink) {
        const Tensor& chosen = ids.empty() && text_prefix_sink->sink_dropped ? *text_prefix_sink->sink_dropped
                                                                            : text_prefix_sink->sink;
        prefix = cat_time({chosen, emb});
    }
    run_backbone_and_increment(state, prefix, empty_latents());
}

void TTSModel::prompt_audio(TTSState& state, const Tensor& voice) const {
    Tensor prefix;
    if (!audio_prefix_sink) {
        prefix = cat_time({empty_text(), voice});
    } else {
        // The rank is checked before the frame count on axis 1 is read to choose the sink.
        if (voice.rank() != 3)
            throw TensorError::message("a voice embedding has three axes (1, frames, width), not " +
                                       tensor::shape_text(voice.shape()));
        const Tensor& chosen = voice.dim(1) == 0 && audio_prefix_sink->sink_dropped ? *audio_prefix_sink->sink_dropped
                                                                                   : audio_prefix_sink->sink;
        prefix = cat_time({empty_text(), chosen, voice});
    }
    run_backbone_and_increment(state, prefix, empty_latents());
}

// Without an audio sink the state is left untouched. With one, a voice of zero frames goes through
// prompt_audio, which prefers the dropped form and adds exactly one position.
void TTSModel::prompt_no_voice(TTSState& state) const {
    if (audio_prefix_sink) prompt_audio(state, empty_text());
}

// The order of the cases matters: a text sink wins even when cfg_null_text_empty is set, that flag
// wins over learnt padding, and a model with none of the three cannot prompt null text.
void TTSModel::prompt_text_null(TTSState& state) const {
    if (text_prefix_sink) {
        run_backbone_and_increment(state, text_prefix_sink->sink_dropped ? *text_prefix_sink->sink_dropped : text_prefix_sink->sink,
                                   empty_latents());
    } else if (cfg_null_text_empty) {
        return;
    } else if (const auto& padding = flow_lm.conditioner().learnt_padding()) {
        run_backbone_and_increment(state, *padding, empty_latents());
    } else {
        throw TensorError::message("Model does not support null text prompt");
    }
}

// The threshold goes in with the call, so the end-of-speech decision comes back as the bool. The
// unguided generate_step_parts takes no threshold and leaves that test to is_eos.
std::pair<Tensor, bool> TTSModel::generate_step_cfg(TTSState& state, TTSState& null_state, float cfg_coef,
                                                    const StepInput& input, Rng& rng) const {
    return flow_lm.sample_next_latent_cfg(input, empty_text(), state, null_state, cfg_coef, lsd_decode_steps, rng,
                                          eos_threshold);
}

std::pair<Tensor, Tensor> TTSModel::generate_step_parts(TTSState& state, const StepInput& input, Rng& rng) const {
    return flow_lm.sample_next_latent_parts(input, empty_text(), state, lsd_decode_steps, rng);
}

bool TTSModel::is_eos(const Tensor& logits) const { return first_logit_above(logits, eos_threshold); }

}  // namespace stts
