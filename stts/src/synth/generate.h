// One generation of speech: the text chunks stepped frame by frame through the flow model, the latents
// decoded into sound, and the sound sent to the caller's SpeechStream.
//
// Two modes. Two threads: a language-model thread steps the frames and sends each latent to a decoder
// thread, which decodes what has arrived (up to 16 latents at a time), runs the finishing chain and
// sends the sound; after the first latent the language-model thread waits until the first sound has
// been handed over. One thread: steps, decodes and sends frame by frame. A worker reports a failure as
// one error item on the audio channel and ends; a closed channel ends it quietly.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "comp/comp.h"
#include "flow_lm/flow_lm.h"
#include "flow_lm/rng.h"
#include "mimi/mimi.h"
#include "plan.h"
#include "step_graph/step_graph.h"
#include "synth/stream.h"
#include "tensor/tensor.h"
#include "tts_model/state.h"
#include "tts_model/tts_model.h"

namespace stts {

// What a generation asks of the voice model. Failures are thrown as tensor errors (or engine Errors).
class SpeechModel {
public:
    virtual ~SpeechModel() = default;
    virtual uint32_t sample_rate() const = 0;
    virtual float eos_threshold() const = 0;
    virtual void prompt_text(TTSState& state, std::span<const uint32_t> ids) const = 0;
    virtual void prompt_text_null(TTSState& state) const = 0;
    virtual std::pair<tensor::Tensor, bool> generate_step_cfg(TTSState& state, TTSState& null_state, float cfg_coef,
                                                              const StepInput& input, Rng& rng) const = 0;
    virtual std::pair<tensor::Tensor, tensor::Tensor> generate_step_parts(TTSState& state, const StepInput& input,
                                                                          Rng& rng) const = 0;
    virtual Frame latent_for_mimi(const tensor::Tensor& latent) const = 0;
    virtual tensor::Tensor mimi_latent(const Frame& frame) const = 0;
    // latents (1, frames, ldim) -> sound (1, channels, samples); advances the decoder state. With `stop`,
    // may throw Stopped part-way once it is set (stop.h).
    virtual tensor::Tensor decode_latent(const tensor::Tensor& latents, MimiDecoderState& state,
                                         const std::atomic<bool>* stop = nullptr) const = 0;
    // A fresh decoder state for one sequence.
    virtual MimiDecoderState init_decoder_state() const = 0;
};

// The voice model itself, held by reference count for as long as a generation runs.
class ModelSpeech final : public SpeechModel {
public:
    explicit ModelSpeech(std::shared_ptr<const TTSModel> model) : model_(std::move(model)) {}
    uint32_t sample_rate() const override { return static_cast<uint32_t>(model_->mimi.sample_rate()); }
    float eos_threshold() const override { return model_->eos_threshold; }
    void prompt_text(TTSState& state, std::span<const uint32_t> ids) const override { model_->prompt_text(state, ids); }
    void prompt_text_null(TTSState& state) const override { model_->prompt_text_null(state); }
    std::pair<tensor::Tensor, bool> generate_step_cfg(TTSState& state, TTSState& null_state, float cfg_coef,
                                                      const StepInput& input, Rng& rng) const override {
        return model_->generate_step_cfg(state, null_state, cfg_coef, input, rng);
    }
    std::pair<tensor::Tensor, tensor::Tensor> generate_step_parts(TTSState& state, const StepInput& input,
                                                                  Rng& rng) const override {
        return model_->generate_step_parts(state, input, rng);
    }
    Frame latent_for_mimi(const tensor::Tensor& latent) const override { return model_->latent_for_mimi(latent); }
    tensor::Tensor mimi_latent(const Frame& frame) const override { return model_->mimi_latent(frame); }
    tensor::Tensor decode_latent(const tensor::Tensor& latents, MimiDecoderState& state,
                                 const std::atomic<bool>* stop = nullptr) const override {
        return model_->decode_latent(latents, state, stop);
    }
    MimiDecoderState init_decoder_state() const override { return model_->mimi.init_state(1, 0); }

private:
    std::shared_ptr<const TTSModel> model_;
};

// The guidance of a generation: the coefficient and the null branch's state.
struct Guidance {
    float cfg_coef = 1.0f;
    TTSState null_state;
};

// A frame's end-of-speech verdict: decided already (guided steps) or a logit still to compare.
class FrameEos {
public:
    static FrameEos ready(bool ends) { return FrameEos(ends); }
    static FrameEos logit(tensor::Tensor logits) { return FrameEos(std::move(logits)); }
    // True when the speech ends with this frame: the flag, or the first logit strictly above the
    // threshold (a NaN or missing logit never ends it).
    bool resolve(float threshold) &&;

private:
    explicit FrameEos(std::variant<bool, tensor::Tensor> v) : v_(std::move(v)) {}
    std::variant<bool, tensor::Tensor> v_;
};

// One chunk's states: copies of the generation's primed states (sharing their buffers), prompted with
// the chunk's text, then advanced one position per frame.
struct Flow {
    TTSState cond_state;
    std::optional<Guidance> guidance;

    // Throws Error. Once `stop` is set (the stream is gone) the prompt's remaining step is left out.
    static Flow start(const SpeechModel& model, const TTSState& cond_state, const std::optional<Guidance>& guidance,
                      std::span<const uint32_t> ids, const std::atomic<bool>* stop = nullptr);
    // One frame: the latent (1, 1, ldim) and its verdict. `previous` is the latent of the step before
    // (none at the chunk's first frame). Throws Error.
    std::pair<tensor::Tensor, FrameEos> step(const SpeechModel& model, const tensor::Tensor* previous, Rng& rng);
};

// The end of a chunk: once a frame reports the end of speech, the chunk's frames after it follow, and
// the chunk ends after the last of them. Later verdicts change nothing.
class Tail {
public:
    // Whether the chunk ends after this frame.
    bool ends_after(bool eos, uint64_t frames_after_eos);

private:
    bool active_ = false;
    uint64_t count_ = 0;
};

// What one generation starts from (a session's record, or a test's stand-in).
struct GenerationSource {
    std::shared_ptr<const SpeechModel> model;
    const TTSState& cond_state;
    const std::optional<Guidance>& guidance;
    const std::vector<ModuleConfig>& post;
    std::shared_ptr<std::atomic<bool>> in_flight;
    std::shared_ptr<GraphPool> graph_pool;
    uint64_t seq_budget = 0;
    uint64_t primed_len = 0;
    bool single_thread = false;
};

inline constexpr const char* busy_text =
    "a generation is already in flight on this session; finish or drop that SpeechStream first, or build a second "
    "session";

// Checks the budget (the largest of primed + tokens + frame limit over the chunks) and the in-flight
// flag, then starts the workers and gives the stream. The chunks and the noise source are consumed
// whatever the outcome. Throws Error; a thread that cannot start is a fault (std::runtime_error), and
// whatever had started is closed and joined first.
SpeechStream stream_chunks(const GenerationSource& source, std::vector<Chunk> chunks, std::unique_ptr<Rng> rng);

}  // namespace stts
