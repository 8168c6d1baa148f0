// The synthesiser: the shared voice model with its registered voices, default speech options,
// conditioners and the recent-voices cache, behind the SynthApi table; sessions made from it; and the
// builder that makes one from a model folder's files.
//
// Locks: the registry (voice map and conditioning) is guarded by a shared mutex: look-ups and priming
// take it shared for their whole call, registrations and set_conditions exclusively, so a voice
// registered during a priming can neither leave a dangling view nor let a stale primed state back into
// the cache. The cache has its own mutex, held only to look up, insert or forget.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "conditioners/conditioners.h"
#include "flow_lm/rng.h"
#include "plan.h"
#include "step_graph/step_graph.h"
#include "synth/generate.h"
#include "synth/recent.h"
#include "synth/stream.h"
#include "synth/synth_api.h"
#include "tts_model/mimi_enc.h"
#include "tts_model/tts_model.h"

namespace stts {

// The record one generation (or one kept session) speaks from.
struct SessionOf {
    using Guidance = stts::Guidance;
    std::shared_ptr<const TTSModel> model;
    TTSState state;
    std::optional<Guidance> guidance;
    std::vector<ModuleConfig> post;
    std::shared_ptr<std::atomic<bool>> in_flight;
    std::shared_ptr<GraphPool> graph_pool;
    preprocess::Normalize normalize;
    double frame_rate = 0;
    uint64_t seed = 0;
    uint64_t max_tokens = 0;
    size_t seq_budget = 0;
    size_t primed_len = 0;
    float temperature = 0;
    bool single_thread = false;

    uint32_t sample_rate() const { return static_cast<uint32_t>(model->mimi.sample_rate()); }
    // The token ids of the model's text conditioner's tokenizer.
    std::vector<uint32_t> tokenize(std::string_view text) const;

    // Starts one generation on this record's primed states (see `stts::stream_chunks`).
    SpeechStream stream_chunks(std::vector<Chunk> chunks, std::unique_ptr<Rng> rng) const;
    // The text planned into chunks that fit the positions the budget leaves free (at most 200 tokens
    // each), then spoken with the given noise.
    SpeechStream stream_with_rng(std::string_view text, std::unique_ptr<Rng> rng) const;
};

// The positions a request's session is sized for: max(512, the voice prompt's positions, sink included)
// plus the largest tokens + frame limit of one chunk; saturating.
uint64_t sequence_budget(std::optional<uint64_t> prompt_positions, std::span<const Chunk> chunks);

// The whole sound of a stream, pulled to its end (an error discards what came before it).
std::vector<float> collect(SpeechStream stream);

// A primed voice kept for many utterances.
class Session {
public:
    explicit Session(std::unique_ptr<SessionOf> record) : record_(std::move(record)) {}
    size_t seq_budget() const { return record_->seq_budget; }
    uint32_t sample_rate() const { return record_->sample_rate(); }
    preprocess::Normalize normalization() const { return record_->normalize; }
    std::vector<uint32_t> tokenize(std::string_view text) const { return record_->tokenize(text); }
    // Speech with the session's own seed, or with a given one; throw Error.
    std::vector<float> say(std::string_view text) const;
    SpeechStream stream(std::string_view text) const;
    SpeechStream stream_seeded(std::string_view text, uint64_t seed) const;
    std::vector<float> say_seeded(std::string_view text, uint64_t seed) const;
    // The caller's token ids as one chunk, with the caller's noise (no planning, no fitting).
    SpeechStream stream_tokens(std::vector<uint32_t> tokens, uint64_t frames_after_eos, std::unique_ptr<Rng> rng) const;
    const SessionOf& record() const { return *record_; }
    // "Session { sample_rate: 24000, seq_budget: 749 }"; the multi-line form puts each field on its own
    // line, indented by four spaces and followed by a comma.
    std::string debug(bool multiline = false) const;

private:
    std::unique_ptr<SessionOf> record_;
};

// A copy of the state in fresh buffers of `budget` positions (always new buffers); the conditioning is
// shared. Throws Error when the filled prefix does not fit or the buffers cannot be had.
TTSState grow(const TTSState& state, size_t budget);

class SynthOf final : public SynthApi {
public:
    struct Parts {
        TTSConfig config;
        Defaults defaults;
        Conditioners conditioners;
        std::optional<MimiEnc> speaker_encoder;
        preprocess::Normalize normalize;
        std::shared_ptr<const TTSModel> model;
        Quant quant = Quant::F32;
    };
    explicit SynthOf(Parts parts);

    // ---- SynthApi ----
    uint32_t sample_rate() const override;
    const TTSConfig& config() const override { return config_; }
    preprocess::Normalize normalization() const override { return normalize_; }
    std::string device_name() const override { return "cpu"; }
    std::vector<std::string> voices() const override;
    std::span<const std::string> languages() const override { return config_.languages; }
    std::optional<std::string> default_voice() const override;
    bool supports_voice_cloning() const override { return speaker_encoder_.has_value() && config_.voices.empty(); }
    uint32_t voice_prompt_sample_rate() const override;
    void add_voice_file(std::string_view name, const std::string& path) override;
    void add_voice_catalog(const std::string& path) override;
    void add_voice_from_pcm(std::string_view name, std::span<const float> samples) override;
    void add_voice_from_embedding(std::string_view name, std::span<const float> embedding, uint64_t frames, uint64_t width,
                                  std::optional<std::span<const float>> null_embedding) override;
    void add_voice_from_latents(std::string_view name, std::span<const float> latents, uint64_t channels,
                                uint64_t frames) override;
    void set_conditions(Conditions conditions) override;
    std::vector<float> say(std::string_view text) const override;
    std::vector<float> say_with(std::string_view text, const SpeechOptions& options) const override;
    SpeechStream stream(std::string_view text) const override;
    Session session_default(const SpeechOptions& options) const override;
    Session session(const SpeechOptions& options, size_t max_seq_len) const override;
    SpeechStream stream_with(std::string_view text, const SpeechOptions& options) const override;
    SpeechStream stream_with_rng(std::string_view text, const SpeechOptions& options,
                                 std::unique_ptr<Rng> rng) const override;
    Quant quant() const override { return quant_; }

    // ---- for the generation and the build ----
    const Defaults& defaults() const { return defaults_; }
    const std::shared_ptr<const TTSModel>& model() const { return model_; }
    // The named voice (or the default one when no name is given), as (registered name, voice); nothing
    // when no name is given and there is no voice; Error (UnknownVoice) for an unregistered name.
    std::optional<std::pair<std::string, Voice>> voice_for(std::optional<std::string_view> name) const;
    // A record whose states are primed with the effective options' voice in buffers of max_seq_len.
    std::unique_ptr<SessionOf> session_at(const Defaults& options, size_t max_seq_len) const;
    TTSState unprompted_state(size_t budget) const;
    void forget_primed(std::string_view name) const;
    // The baked-in voices go straight into the map (no refusal applies to them).
    void insert_baked_voice(std::string name, tensor::Tensor latents);
    const std::optional<tensor::Tensor>& conditioning() const { return conditioning_; }
    std::optional<tensor::Tensor> voice_conditioning(std::string_view name) const;
    size_t cached_entries() const;

private:
    // The refusal every registration starts with, and the store it ends with.
    void refuse_if_baked() const;
    void store_voice(std::string_view name, Voice voice);
    std::optional<std::string> default_voice_locked() const;
    std::vector<std::string> voice_names_locked() const;
    std::optional<std::pair<std::string, Voice>> voice_for_locked(std::optional<std::string_view> name) const;
    size_t prompt_length(const tensor::Tensor& latents) const;

    TTSConfig config_;
    Defaults defaults_;
    Conditioners conditioners_;
    std::optional<MimiEnc> speaker_encoder_;
    std::optional<tensor::Tensor> conditioning_;
    preprocess::Normalize normalize_;
    std::shared_ptr<const TTSModel> model_;
    std::shared_ptr<GraphPool> graph_pool_ = GraphPool::make();
    std::map<std::string, Voice> voices_;
    mutable std::mutex recent_mutex_;
    mutable Recent recent_;
    bool single_thread_ = false;
    Quant quant_ = Quant::F32;
    mutable std::shared_mutex registry_;
};

// The built synthesiser: one owned SynthApi object.
class Synth {
public:
    explicit Synth(std::unique_ptr<SynthApi> api) : api_(std::move(api)) {}
    SynthApi& api() { return *api_; }
    const SynthApi& api() const { return *api_; }
    SynthApi* operator->() { return api_.get(); }
    const SynthApi* operator->() const { return api_.get(); }
    // `Synth { device: "cpu", weights: "f32", sample_rate: 24000, voices: ["a", "b"] }`; the multi-line
    // form puts each field on its own line.
    std::string debug(bool multiline = false) const;

private:
    std::unique_ptr<SynthApi> api_;
};

class SynthBuilder {
public:
    SynthBuilder(TTSConfig config, std::string weights, preprocess::Normalize normalize)
        : config(std::move(config)), weights(std::move(weights)), normalize(normalize) {}

    SynthBuilder&& add_voice(std::string name, std::string path) && {
        voices.emplace_back(std::move(name), std::move(path));
        return std::move(*this);
    }
    SynthBuilder&& with_tokenizer_file(std::string path) && {
        tokenizer_file = std::move(path);
        return std::move(*this);
    }
    SynthBuilder&& with_tokenizer(std::unique_ptr<Tokenizer> t) && {
        tokenizer = std::move(t);
        return std::move(*this);
    }
    // The tokenizer object when there is one (the field is emptied), else the file opened; Error
    // (Unsupported) when there is neither.
    std::unique_ptr<Tokenizer> take_tokenizer();
    // The language warning, the device check, then the build on the processor.
    Synth build() &&;

    TTSConfig config;
    std::string weights;
    std::vector<ModuleConfig> post;
    std::vector<std::pair<std::string, std::string>> voices;
    std::optional<std::string> tokenizer_file;
    std::optional<std::string> voice;
    std::optional<float> cfg_coef;
    std::optional<float> eos_threshold;
    preprocess::Normalize normalize;
    Conditions conditions;
    std::unique_ptr<Tokenizer> tokenizer;
    uint64_t seed = 0x000F12765DF4C9B2ull;
    uint64_t max_tokens = 50;
    float temperature = 0.3f;
    bool quantize_mimi = false;
    // Int8 copies of the flow head's per-frame layers (off by default: the model defines the head as f32;
    // on, a frame reads about 26 MB less for the products' quantisation error).
    bool quantize_flow_head = false;
    DeviceKind device = DeviceKind::Auto;
    Quant quant = Quant::F32;

private:
    Synth build_cpu() &&;
};

// The builder's conditions completed with the first declared voice's (the builder's values win).
Conditions load_time_conditions(const Conditions& given, const TTSConfig& config);

}  // namespace stts
