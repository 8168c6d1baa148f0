/*
 * Keeps the registry of voices and makes the primed states that speech starts from. A call such as
 * say merges its options with the defaults, cuts the text into chunks, sizes a budget of
 * positions, gets a session primed with the voice and starts the workers on it. Primed states are
 * cached by voice name and guidance, so a voice used again only needs its buffers grown. Where
 * both locks are needed, registry_ is taken before recent_mutex_; keep that order, or two threads
 * could block each other. The builder loads the weights and fills the registry before it hands the
 * Synth out.
 */
#include "synth/synth.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <span>
#include <string_view>

#include "error.h"
#include "loader/catalog.h"
#include "loader/voices.h"
#include "loader/weights.h"
#include "log.h"
#include "os/cpus.h"
#include "os/paths.h"
#include "utils.h"

namespace stts {

using tensor::Tensor;
using tensor::TensorError;

namespace {

using DebugField = std::pair<const char*, std::string>;

// A record's debug text: `Name { a: 1, b: 2 }`, or each field on its own line, indented by four spaces and
// followed by a comma.
std::string debug_struct(std::string_view name, std::span<const DebugField> fields, bool multiline) {
    std::string out = std::string(name) + " {";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (multiline)
            out += "\n    " + std::string(fields[i].first) + ": " + fields[i].second + ",";
        else
            out += std::string(i ? ", " : " ") + fields[i].first + ": " + fields[i].second;
    }
    return out + (multiline ? "\n}" : " }");
}

// No chunk of a text is longer than this many tokens.
constexpr uint64_t max_chunk_tokens = 200;

constexpr const char* no_tokenizer_text =
    "this model was loaded without a tokenizer; pass one to SynthBuilder::tokenizer, or use the lower-level TTSModel "
    "API with pre-tokenized input";

// A float count rounded half away from zero into 0 ... max (NaN and negatives give 0).
uint64_t saturating_count(float x) {
    const float r = std::round(x);
    // The negated test also catches NaN, for which each comparison is false.
    if (!(r > 0.0f)) return 0;
    // The bound is 2^64, which a float holds exactly; casting a float that large to uint64_t is
    // undefined, so it is caught before the cast.
    if (r >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(r);
}

// Buffers of `budget` positions for every layer of the state must fit in this computer's memory.
void check_budget_fits(const TTSState& like, size_t budget) {
    uint64_t per_position = 0;
    for (const LayerAttentionState& layer : like.transformer_state.layers) {
        const auto* mha = std::get_if<StreamingMHAState>(&layer);
        if (!mha) continue;
        const tensor::Shape& s = mha->keys.shape();
        // Axis 1 is left out because it is the one that grows with the budget. A shape of (1, n,
        // 16, 64) adds 2 * 4 * 1 * 16 * 64 = 8192 bytes for each position.
        per_position = saturating_add(per_position, uint64_t(2) * 4 * s[0] * s[2] * s[3]);
    }
    const double bytes = os_memory_bytes();
    // When the memory size is not known the limit becomes the largest uint64_t, and only a product
    // that overflows is refused.
    const uint64_t memory = bytes > 0 ? uint64_t(bytes) : std::numeric_limits<uint64_t>::max();
    // Tested by division, because a wrapped product could look small and pass. At 8192 bytes a
    // position, a budget of 722 needs 5914624 bytes.
    const bool overflow = per_position != 0 && budget > std::numeric_limits<uint64_t>::max() / per_position;
    if (overflow || per_position * budget > memory)
        throw Error::invalid_argument("a KV budget of " + std::to_string(budget) +
                                      " positions does not fit in this computer's memory");
}

// values = a * b, refused when the product overflows.
bool product_is(uint64_t values, uint64_t a, uint64_t b) {
    // Without this test 2^32 x 2^32 would wrap to 0 and match an empty span.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return false;
    return values == a * b;
}

}  // namespace

// Takes each option that is set and the default for the rest. The checks run on the merged values,
// so a bad default is refused just like a bad option.
Defaults resolve(const Defaults& defaults, const SpeechOptions& options) {
    const float temperature = options.temperature ? *options.temperature : defaults.temperature;
    // Written as a negation so that NaN is refused as well; 0 is allowed.
    if (!(temperature >= 0.0f))
        throw Error::invalid_argument("temperature must be >= 0, got " + plain_decimal(temperature));
    Defaults r;
    r.voice = options.voice ? options.voice : defaults.voice;
    r.seed = options.seed ? *options.seed : defaults.seed;
    r.max_tokens = options.max_tokens ? *options.max_tokens : defaults.max_tokens;
    r.cfg_coef = options.cfg_coef ? options.cfg_coef : defaults.cfg_coef;
    // A NaN or infinite guidance coefficient would turn every latent into NaN.
    if (r.cfg_coef && !std::isfinite(*r.cfg_coef))
        throw Error::invalid_argument("cfg_coef must be a finite number, got " + plain_decimal(*r.cfg_coef));
    // A coefficient of exactly 1 means no guidance, so it is cleared and later code only asks
    // whether one is set. session_at then builds no null branch and uses the unguided cache key.
    if (r.cfg_coef && *r.cfg_coef == 1.0f) r.cfg_coef.reset();
    r.post = options.post ? *options.post : defaults.post;
    r.temperature = temperature;
    return r;
}

// ---- sessions ----

std::vector<uint32_t> SessionOf::tokenize(std::string_view text) const {
    return guarded([&] { return model->flow_lm.conditioner().tokenize(text); });
}

std::string Session::debug(bool multiline) const {
    const DebugField fields[] = {{"sample_rate", std::to_string(sample_rate())},
                                 {"seq_budget", std::to_string(seq_budget())}};
    return debug_struct("Session", fields, multiline);
}

// Gives a session buffers of its own with `budget` positions, since a cached state is shared and
// has room for the voice prompt only. The size is checked before anything is copied.
TTSState grow(const TTSState& state, size_t budget) {
    check_budget_fits(state, budget);
    return guarded([&] { return state.deep_copy(budget); });
}

// ---- the synthesiser ----

SynthOf::SynthOf(Parts parts)
    : config_(std::move(parts.config)),
      defaults_(std::move(parts.defaults)),
      conditioners_(std::move(parts.conditioners)),
      speaker_encoder_(std::move(parts.speaker_encoder)),
      normalize_(parts.normalize),
      model_(std::move(parts.model)),
      quant_(parts.quant) {}

uint32_t SynthOf::sample_rate() const { return static_cast<uint32_t>(model_->mimi.sample_rate()); }

uint32_t SynthOf::voice_prompt_sample_rate() const {
    // A separate speaker codec may run at another rate than the sound produced, so voice prompts
    // must be given at this rate and not at sample_rate().
    return static_cast<uint32_t>(config_.speaker_mimi ? config_.speaker_mimi->mimi.sample_rate : config_.mimi.sample_rate);
}

std::vector<std::string> SynthOf::voice_names_locked() const {
    std::vector<std::string> names;
    names.reserve(voices_.size());
    for (const auto& [name, voice] : voices_) names.push_back(name);
    return names;
}

std::vector<std::string> SynthOf::voices() const {
    std::shared_lock lock(registry_);
    return voice_names_locked();
}

// Call with registry_ held. The configured default is returned without looking it up, so an
// unregistered one is only reported by voice_for_locked. After it comes a voice named "default",
// then the first in the map's order.
std::optional<std::string> SynthOf::default_voice_locked() const {
    if (defaults_.voice) return defaults_.voice;
    if (voices_.count("default")) return std::string("default");
    if (!voices_.empty()) return voices_.begin()->first;
    return std::nullopt;
}

std::optional<std::string> SynthOf::default_voice() const {
    std::shared_lock lock(registry_);
    return default_voice_locked();
}

// Call with registry_ held. The result is empty only when no name is given and there is no
// default, which session_at takes as speech without a voice; an unregistered name is an Error that
// lists the known ones. The pair is a copy, so it can be used after the lock is gone.
std::optional<std::pair<std::string, Voice>> SynthOf::voice_for_locked(std::optional<std::string_view> name) const {
    std::optional<std::string> chosen;
    if (name) {
        chosen = std::string(*name);
    } else {
        chosen = default_voice_locked();
        if (!chosen) return std::nullopt;
    }
    const auto it = voices_.find(*chosen);
    if (it == voices_.end()) throw Error::unknown_voice(*chosen, voice_names_locked());
    return std::pair(it->first, it->second);
}

std::optional<std::pair<std::string, Voice>> SynthOf::voice_for(std::optional<std::string_view> name) const {
    std::shared_lock lock(registry_);
    return voice_for_locked(name);
}

void SynthOf::forget_primed(std::string_view name) const {
    std::lock_guard lock(recent_mutex_);
    recent_.forget(name);
}

size_t SynthOf::cached_entries() const {
    std::lock_guard lock(recent_mutex_);
    return recent_.size();
}

std::optional<Tensor> SynthOf::voice_conditioning(std::string_view name) const {
    std::shared_lock lock(registry_);
    const auto it = voices_.find(std::string(name));
    return it == voices_.end() ? std::nullopt : it->second.conditioning;
}

// The methods that add a single voice from outside call this first, before any loading or
// encoding. Baked-in voices enter through insert_baked_voice, which does not ask.
void SynthOf::refuse_if_baked() const {
    if (!config_.voices.empty()) throw Error::unsupported("this checkpoint has baked-in voices and supports no other voice");
}

void SynthOf::store_voice(std::string_view name, Voice voice) {
    std::unique_lock lock(registry_);
    // The exclusive lock keeps session_at out, which primes and caches under the shared one. So no
    // state of the old voice can get back into the cache after this.
    forget_primed(name);
    voices_.insert_or_assign(std::string(name), std::move(voice));
}

void SynthOf::insert_baked_voice(std::string name, Tensor latents) {
    std::unique_lock lock(registry_);
    voices_.insert_or_assign(std::move(name), Voice{std::move(latents), std::nullopt, std::nullopt});
}

void SynthOf::add_voice_file(std::string_view name, const std::string& path) {
    refuse_if_baked();
    Tensor latents = guarded([&] {
        return loader::load_voice_emb(path, config_.embeddings_ext,
                                      model_->speaker_proj ? std::optional(*model_->speaker_proj) : std::nullopt);
    });
    // Refused now, with the file's name, rather than by every utterance that primes it.
    loader::check_voice(latents, "voice file " + path, config_.flow_lm.d_model);
    store_voice(name, Voice{std::move(latents), std::nullopt, std::nullopt});
}

// Voices are stored one at a time, so when one fails those before it stay registered.
void SynthOf::add_voice_catalog(const std::string& path) {
    for (const auto& [name, file] : loader::read_voice_catalog(path)) add_voice_file(name, file);
}

void SynthOf::add_voice_from_pcm(std::string_view name, std::span<const float> samples) {
    refuse_if_baked();
    if (!speaker_encoder_) throw Error::unsupported("this checkpoint has no speaker encoder, so it cannot clone voices");
    const uint32_t rate = voice_prompt_sample_rate();
    const float rate_f = static_cast<float>(rate);
    // For example, a minimum of 0.5 s at 24000 Hz asks for 12000 samples, and 11999 are refused.
    const uint64_t min_samples = saturating_count(rate_f * config_.audio_prompt_min_duration);
    const uint64_t n = samples.size();
    if (n < min_samples) {
        char text[256];
        std::snprintf(text, sizeof text, "voice prompt is too short: got %llu samples (%.2fs at %uHz), need at least %llu (%.2fs)",
                      static_cast<unsigned long long>(n), double(static_cast<float>(n) / rate_f), rate,
                      static_cast<unsigned long long>(min_samples), double(config_.audio_prompt_min_duration));
        throw Error::invalid_argument(text);
    }
    const uint64_t max_samples = saturating_count(rate_f * config_.audio_prompt_max_duration);
    // Sound past the maximum is cut, not refused: with a limit of 30 s at 24000 Hz, a prompt of
    // 960000 samples keeps its first 720000.
    const size_t kept = static_cast<size_t>(std::min(n, max_samples));
    // The encoder cannot make a voice of nothing.
    if (kept == 0) throw Error::invalid_argument("voice prompt is empty: no samples are kept");
    std::vector<float> buffer(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(kept));
    // Runs on the copy, so the caller's samples stay as they are, and after the cut, so the
    // dropped part has no say in the level.
    normalize_loudness(buffer, rate);
    Voice voice = guarded([&] {
        const Tensor sound = Tensor::from_vector(std::move(buffer), {1, 1, kept});
        Voice v{speaker_encoder_->encode_audio(sound), std::nullopt, std::nullopt};
        // The silence is encoded now, at the same number of samples, because the source sound is
        // not kept. It is left out when the null branch is primed without audio.
        if (!config_.cfg_null_audio_empty) v.null_latents = speaker_encoder_->encode_audio(Tensor::zeros({1, 1, kept}));
        return v;
    });
    store_voice(name, std::move(voice));
}

void SynthOf::add_voice_from_embedding(std::string_view name, std::span<const float> embedding, uint64_t frames,
                                       uint64_t width, std::optional<std::span<const float>> null_embedding) {
    refuse_if_baked();
    // The sizes come from the caller, so they must account for every value before they are used as
    // a tensor shape.
    if (!product_is(embedding.size(), frames, width))
        throw Error::invalid_argument("embedding has " + std::to_string(embedding.size()) + " values, expected " +
                                      std::to_string(frames) + " x " + std::to_string(width));
    Voice voice{Tensor::from_vector(std::vector<float>(embedding.begin(), embedding.end()), {1, frames, width}),
                std::nullopt, std::nullopt};
    // This is what lets a voice without source audio be used with guidance when the null branch
    // needs audio. It takes the same frames x width shape, hence the equal size.
    if (null_embedding) {
        if (null_embedding->size() != embedding.size())
            throw Error::invalid_argument("null embedding has " + std::to_string(null_embedding->size()) +
                                          " values, expected " + std::to_string(frames) + " x " + std::to_string(width));
        voice.null_latents =
            Tensor::from_vector(std::vector<float>(null_embedding->begin(), null_embedding->end()), {1, frames, width});
    }
    store_voice(name, std::move(voice));
}

void SynthOf::add_voice_from_latents(std::string_view name, std::span<const float> latents, uint64_t channels,
                                     uint64_t frames) {
    refuse_if_baked();
    // Channels come before frames here, the other way round from add_voice_from_embedding. The
    // size check cannot tell the two apart: 32 x 100 and 100 x 32 are both 3200 values.
    if (!product_is(latents.size(), channels, frames))
        throw Error::invalid_argument("latents have " + std::to_string(latents.size()) + " values, expected " +
                                      std::to_string(channels) + " x " + std::to_string(frames));
    const Tensor raw = Tensor::from_vector(std::vector<float>(latents.begin(), latents.end()), {1, channels, frames});
    Tensor projected = guarded([&] {
        return loader::project_latents(raw, "the voice latents",
                                       model_->speaker_proj ? std::optional(*model_->speaker_proj) : std::nullopt);
    });
    store_voice(name, Voice{std::move(projected), std::nullopt, std::nullopt});
}

Conditions load_time_conditions(const Conditions& given, const TTSConfig& config) {
    Conditions d = given;
    // Only the first configured voice fills the gaps. Given {a: 1} and a first voice with {a: 2,
    // b: 3}, the result is {a: 1, b: 3}.
    if (!config.voices.empty())
        for (const auto& [k, v] : config.voices.front().conditions) d.emplace(k, v);  // the given value stays
    return d;
}

void SynthOf::set_conditions(Conditions conditions) {
    std::unique_lock lock(registry_);
    // Every sum first; nothing is stored until all have succeeded.
    std::optional<Tensor> fallback = guarded([&] { return conditioners_.sum(load_time_conditions(conditions, config_)); });
    std::vector<std::pair<std::string, std::optional<Tensor>>> declared;
    for (const VoiceConfig& v : config_.voices) {
        Conditions m = conditions;
        // Here the voice's own value wins, the reverse of load_time_conditions: {a: 1} given and
        // {a: 2, b: 3} in the voice make {a: 2, b: 3}.
        for (const auto& [k, value] : v.conditions) m.insert_or_assign(k, value);
        declared.emplace_back(v.name, guarded([&] { return conditioners_.sum(m); }));
    }
    for (auto& [name, embedding] : declared) {
        // Only voices already registered can receive their sum, so a configured name without an
        // entry is passed over.
        const auto it = voices_.find(name);
        if (it != voices_.end()) it->second.conditioning = std::move(embedding);
    }
    conditioning_ = std::move(fallback);
    std::lock_guard cache(recent_mutex_);
    // A primed state carries the conditioning it was primed with, so each cached one is out of
    // date now, whatever its voice.
    recent_.clear();
}

size_t SynthOf::prompt_length(const Tensor& latents) const {
    if (latents.rank() < 2)
        throw Error::from(TensorError::message("a voice's latents need at least two axes, not " +
                                               tensor::shape_text(latents.shape())));
    // The positions a voice takes up: its frames, plus one if the model puts a sink before them.
    // With the sink, 125 frames take 126 positions.
    return saturating_add(latents.dim(1), model_->audio_prefix_sink ? 1 : 0);
}

TTSState SynthOf::unprompted_state(size_t budget) const {
    return guarded([&] {
        // A state of 0 positions is enough to show the layer shapes, so a budget that is too large
        // is refused before its buffers are made.
        check_budget_fits(model_->init_flow_lm_state(1, 0), budget);
        TTSState s = model_->init_flow_lm_state(1, budget);
        model_->prompt_no_voice(s);
        return s;
    });
}

// Expects options that went through resolve, so a coefficient that is set means guided. The shared
// lock is held to the end: sessions can be built side by side, but no voice or conditioning can
// change between the lookup, the priming and the caching.
std::unique_ptr<SessionOf> SynthOf::session_at(const Defaults& options, size_t max_seq_len) const {
    std::shared_lock registry(registry_);
    const bool guided = options.cfg_coef.has_value();
    auto record = std::make_unique<SessionOf>();
    const auto voice = voice_for_locked(options.voice ? std::optional<std::string_view>(*options.voice) : std::nullopt);
    if (!voice) {
        record->state = unprompted_state(max_seq_len);
        record->state.conditioning = conditioning_;
        if (guided) {
            // A second state rather than a copy of the first, because the two branches are
            // advanced separately and each needs its own buffers.
            TTSState null = unprompted_state(max_seq_len);
            null.conditioning = conditioning_;
            record->guidance = SessionOf::Guidance{*options.cfg_coef, std::move(null)};
        }
    } else {
        const std::string& name = voice->first;
        const Voice& v = voice->second;
        const size_t p = prompt_length(v.latents);
        // Equality is refused too, so at least one position is left after the voice.
        if (p >= max_seq_len) throw Error::voice_prompt_too_long(p, max_seq_len);
        std::optional<Primed> primed;
        {
            // The cache lock is not held during the slow priming below. Two callers may miss the
            // same key and both prime it; insert replaces the entry, so the cache still holds one.
            std::lock_guard lock(recent_mutex_);
            primed = recent_.get(name, guided);
        }
        if (!primed) {
            primed = guarded([&] {
                // The voice's own sum goes before the general one. It is set before the prompt
                // runs and stays in the cached state, which is why set_conditions has to clear the
                // cache.
                const std::optional<Tensor>& conditioning = v.conditioning ? v.conditioning : conditioning_;
                // Exactly p positions, which keeps cached entries small; the session's room comes
                // from grow.
                Primed fresh{model_->init_flow_lm_state(1, p), std::nullopt};
                fresh.state.conditioning = conditioning;
                model_->prompt_audio(fresh.state, v.latents);
                if (guided) {
                    const bool silence = v.null_latents && !config_.cfg_null_audio_empty;
                    // Silence is measured by its own latents; the other cases take the voice's
                    // length.
                    const size_t q = silence ? prompt_length(*v.null_latents) : p;
                    TTSState null = model_->init_flow_lm_state(1, q);
                    null.conditioning = conditioning;
                    if (config_.cfg_null_audio_empty) {
                        model_->prompt_no_voice(null);
                    } else if (!v.null_latents) {
                        throw Error::unsupported(
                            !config_.voices.empty()
                                ? "this checkpoint has baked-in voices, which do not support CFG: disable it (cfg_coef of 1.0 or unset)"
                                : "this model conditions its CFG null branch on silence (cfg_null_audio_empty=false), which "
                                  "needs the voice's source audio. Register the voice with add_voice_from_pcm instead of a "
                                  "precomputed embedding, or disable CFG.");
                    } else {
                        model_->prompt_audio(null, *v.null_latents);
                    }
                    fresh.null_state = std::move(null);
                }
                return fresh;
            });
            // The cache gets a clone and this call keeps its own handle, so an eviction by another
            // caller cannot take the state away before it is grown.
            Primed copy = primed->clone();
            std::lock_guard lock(recent_mutex_);
            recent_.insert(name, guided, std::move(copy));
        }
        record->state = grow(primed->state, max_seq_len);
        if (guided) {
            // The guided flag is part of the cache key, and guided priming either sets null_state
            // or throws, so a missing one means that this rule was broken.
            if (!primed->null_state)
                throw Error::from(TensorError::message("internal: a primed entry keyed with guidance has no null branch"));
            record->guidance = SessionOf::Guidance{*options.cfg_coef, grow(*primed->null_state, max_seq_len)};
        }
    }
    record->model = model_;
    record->post = options.post;
    // A new flag for each session, so a running generation makes only its own session busy. The
    // graph pool, in contrast, is shared by all sessions of this synthesiser.
    record->in_flight = std::make_shared<std::atomic<bool>>(false);
    record->graph_pool = graph_pool_;
    record->normalize = normalize_;
    record->frame_rate = config_.mimi.frame_rate;
    record->seed = options.seed;
    record->max_tokens = options.max_tokens;
    record->seq_budget = max_seq_len;
    // Read after the state is in place, so it counts the positions the prompt really filled.
    // SessionOf::stream_with_rng takes it off the budget to find the room left.
    record->primed_len = record->state.filled();
    record->temperature = options.temperature;
    record->single_thread = single_thread_;
    return record;
}

Session SynthOf::session(const SpeechOptions& options, size_t max_seq_len) const {
    return Session(session_at(resolve(defaults_, options), max_seq_len));
}

Session SynthOf::session_default(const SpeechOptions& options) const {
    const Defaults effective = resolve(defaults_, options);
    // The lock is dropped after this lookup and session_at looks the voice up again. If a longer
    // voice replaced it in between, the length check there refuses it when it does not fit.
    const auto voice = voice_for(effective.voice ? std::optional<std::string_view>(*effective.voice) : std::nullopt);
    // The prompt's positions include the voice sink, so a long voice still leaves the chunk its room.
    const uint64_t base = voice ? std::max<uint64_t>(512, prompt_length(voice->second.latents)) : 512;
    // No chunk exceeds max_chunk_tokens, so a larger max_tokens needs no more room: 1000 counts as
    // 200.
    const uint64_t tokens = std::min<uint64_t>(effective.max_tokens, max_chunk_tokens);
    const uint64_t budget = saturating_add(saturating_add(base, tokens), plan::frames_for(tokens, config_.mimi.frame_rate));
    return Session(session_at(effective, static_cast<size_t>(budget)));
}

// ---- speech ----

uint64_t sequence_budget(std::optional<uint64_t> prompt_positions, std::span<const Chunk> chunks) {
    // Each chunk starts again from the primed state, so the largest chunk counts and not the sum.
    // A prompt of 126 positions with chunks of 40 tokens + 100 frames and 60 + 150 gives 512 + 210
    // = 722; a prompt of 700 gives 910.
    const uint64_t base = std::max<uint64_t>(512, prompt_positions.value_or(0));
    uint64_t need = 0;
    for (const Chunk& c : chunks) need = std::max(need, saturating_add(c.tokens.size(), c.max_frames));
    return saturating_add(base, need);
}

std::vector<float> collect(SpeechStream stream) {
    // The stream is held by value, so if next() throws, the sound gathered so far is dropped and
    // the stream is closed and joined on the way out.
    std::vector<float> all;
    while (std::optional<std::vector<float>> chunk = stream.next()) all.insert(all.end(), chunk->begin(), chunk->end());
    return all;
}

std::vector<float> SynthOf::say(std::string_view text) const { return say_with(text, SpeechOptions{}); }

std::vector<float> SynthOf::say_with(std::string_view text, const SpeechOptions& options) const {
    return collect(stream_with(text, options));
}

SpeechStream SynthOf::stream(std::string_view text) const { return stream_with(text, SpeechOptions{}); }

SpeechStream SynthOf::stream_with(std::string_view text, const SpeechOptions& options) const {
    const Defaults effective = resolve(defaults_, options);
    // The noise source needs the merged temperature and seed, so the options are resolved here as
    // well as in stream_with_rng, which receives them unmerged.
    auto rng = guarded([&] { return std::make_unique<NormalRng>(effective.temperature, effective.seed); });
    return stream_with_rng(text, options, std::move(rng));
}

SpeechStream SynthOf::stream_with_rng(std::string_view text, const SpeechOptions& options, std::unique_ptr<Rng> rng) const {
    const Defaults effective = resolve(defaults_, options);
    const Tokenizer* tokenizer = model_->flow_lm.conditioner().tokenizer();
    if (!tokenizer) throw Error::unsupported(no_tokenizer_text);
    const double frame_rate = config_.mimi.frame_rate;
    std::vector<Chunk> chunks = plan::chunks(*tokenizer, text, normalize_, effective.max_tokens, frame_rate);
    // Fitting comes before the budget, because the budget is measured on the final token and frame
    // counts of the chunks.
    chunks = plan::fit_or_error(std::move(chunks), max_chunk_tokens, *tokenizer, frame_rate);
    const auto voice = voice_for(effective.voice ? std::optional<std::string_view>(*effective.voice) : std::nullopt);
    // The prompt's positions include the voice sink: a chunk of a long voice must still fit after it.
    const uint64_t budget =
        sequence_budget(voice ? std::optional(prompt_length(voice->second.latents)) : std::nullopt, chunks);
    const std::unique_ptr<SessionOf> session = session_at(effective, static_cast<size_t>(budget));
    return session->stream_chunks(std::move(chunks), std::move(rng));
}

SpeechStream SessionOf::stream_chunks(std::vector<Chunk> chunks, std::unique_ptr<Rng> rng) const {
    // The state, guidance and post settings are passed by reference, and a session made for one
    // call is destroyed while its stream still runs. The workers must therefore not keep these
    // references; the model, flag and pool are held by shared pointers.
    const GenerationSource source{std::make_shared<ModelSpeech>(model), state, guidance, post, in_flight, graph_pool,
                                  seq_budget, primed_len, single_thread};
    return stts::stream_chunks(source, std::move(chunks), std::move(rng));
}

SpeechStream SessionOf::stream_with_rng(std::string_view text, std::unique_ptr<Rng> rng) const {
    // Keeps the unsigned subtraction from wrapping: a full session has 0 free positions, and one
    // with 126 of 722 filled has 596.
    const size_t free = primed_len < seq_budget ? seq_budget - primed_len : 0;
    // This session's buffers are fixed, so the text is cut to suit them, whereas
    // SynthOf::stream_with_rng sizes the buffers to suit the text. The limit leaves room for a
    // chunk's frames as well as its tokens.
    const size_t limit = plan::max_tokens_for(free, frame_rate);
    const Tokenizer* tokenizer = model->flow_lm.conditioner().tokenizer();
    if (!tokenizer) throw Error::unsupported(no_tokenizer_text);
    std::vector<Chunk> chunks = plan::chunks(*tokenizer, text, normalize, max_tokens, frame_rate);
    // With no room for a single token the plan goes on as it is, and the budget check refuses it.
    if (limit > 0)
        chunks = plan::fit_or_error(std::move(chunks), std::min<size_t>(limit, max_chunk_tokens), *tokenizer, frame_rate);
    return stream_chunks(std::move(chunks), std::move(rng));
}

// Starts a new noise source from the session's seed on each call, so repeated calls draw the same
// noise; use stream_seeded to vary it.
SpeechStream Session::stream(std::string_view text) const { return stream_seeded(text, record_->seed); }

SpeechStream Session::stream_seeded(std::string_view text, uint64_t seed) const {
    auto rng = guarded([&] { return std::make_unique<NormalRng>(record_->temperature, seed); });
    return record_->stream_with_rng(text, std::move(rng));
}

std::vector<float> Session::say(std::string_view text) const { return collect(stream(text)); }

std::vector<float> Session::say_seeded(std::string_view text, uint64_t seed) const {
    return collect(stream_seeded(text, seed));
}

SpeechStream Session::stream_tokens(std::vector<uint32_t> tokens, uint64_t frames_after_eos,
                                    std::unique_ptr<Rng> rng) const {
    // The tokens become one chunk and are not split, so a list too long for this session is left
    // for the budget check to refuse.
    if (tokens.empty()) throw Error::invalid_argument("nothing to synthesize: no tokens");
    Chunk chunk;
    // The size must be read before the next line moves the tokens away.
    chunk.max_frames = plan::frames_for(tokens.size(), record_->frame_rate);
    chunk.tokens = std::move(tokens);
    chunk.frames_after_eos = frames_after_eos;
    std::vector<Chunk> chunks;
    chunks.push_back(std::move(chunk));
    return record_->stream_chunks(std::move(chunks), std::move(rng));
}

std::string Synth::debug(bool multiline) const {
    const std::string voices = quoted_list(api_->voices());
    const DebugField fields[] = {
        {"device", stts::quoted(api_->device_name())},
        {"weights", stts::quoted(quant_name(api_->quant()))},
        {"sample_rate", std::to_string(api_->sample_rate())},
        {"voices", voices},
    };
    return debug_struct("Synth", fields, multiline);
}

// ---- the builder ----

std::unique_ptr<Tokenizer> SynthBuilder::take_tokenizer() {
    // A tokenizer passed in goes before a file. It is moved out, so this can serve one build only.
    if (tokenizer) return std::move(tokenizer);
    if (!tokenizer_file)
        throw Error::unsupported("no tokenizer available: no `tokenizer.json` was found beside the checkpoint, and none "
                                 "was passed to SynthBuilder::tokenizer or SynthBuilder::tokenizer_file.");
    return guarded([&] { return std::make_unique<Tok>(Tok::open(*tokenizer_file)); });
}

Synth SynthBuilder::build() && {
    if (const auto warning = normalize.language_warning(config.languages)) log::warn("stts::synth", *warning);
    // Comes before build_cpu, so a pair that cannot run is refused before any file is read. A
    // language mismatch only logs a warning.
    check_device(quant, device == DeviceKind::Auto ? DeviceKind::Cpu : device);
    return std::move(*this).build_cpu();
}

Synth SynthBuilder::build_cpu() && {
    std::error_code ec;
    // With the error code passed in, a path that cannot be examined gives false instead of
    // throwing, and ends in the same "not found" error.
    if (!std::filesystem::is_regular_file(os_path(weights), ec)) throw Error::not_found("weights file not found: " + weights);
    TTSConfig cfg = config;
    std::unique_ptr<Tokenizer> tok = take_tokenizer();
    const tensor::WeightPath root = guarded([&] { return loader::load_weights(weights); });
    // Only the model load takes the merged conditions; set_conditions is given the unmerged ones
    // further down, since it merges them differently for each voice.
    const Conditions at_load = load_time_conditions(conditions, cfg);
    auto model = std::make_shared<TTSModel>(
        guarded([&] { return TTSModel::load(root, std::move(tok), cfg, at_load, weight_type_of(quant)); }));
    if (eos_threshold) model->eos_threshold = *eos_threshold;
    if (quantize_mimi) guarded([&] { model->quantize_mimi(); });
    if (quantize_flow_head) guarded([&] { model->quantize_flow_head(); });
    std::optional<MimiEnc> encoder;
    // The encoder is optional: when its probe key is not stored it stays empty, and
    // add_voice_from_pcm refuses to clone.
    if (root.stored(MimiEnc::probe_key(cfg))) encoder = guarded([&] { return MimiEnc::load(root, cfg); });
    auto baked = guarded([&] { return loader::load_config_voices(root, cfg, model->speaker_proj); });
    for (const auto& [name, latents] : baked)
        loader::check_voice(latents, "baked-in voice " + stts::quoted(name), cfg.flow_lm.d_model);
    Conditioners conditioners = guarded([&] {
        return Conditioners::load(root.pp("flow_lm").pp("condition_provider").pp("conditioners"), cfg);
    });
    // Must follow the loads above, or weights that they had yet to read would count as unused.
    guarded([&] { loader::check_weights_used(*root.source()); });

    // The config and the model are moved away here, so whatever reads them has to come earlier.
    auto synth = std::make_unique<SynthOf>(SynthOf::Parts{
        std::move(cfg), Defaults{post, voice, cfg_coef, seed, max_tokens, temperature}, std::move(conditioners),
        std::move(encoder), normalize, std::move(model), quant});
    for (auto& [name, latents] : baked) synth->insert_baked_voice(std::move(name), std::move(latents));
    // Runs after the baked-in voices are inserted, because it gives sums only to registered
    // voices. Voices added from files afterwards have none of their own and fall back to the
    // general one.
    synth->set_conditions(conditions);
    for (const auto& [name, path] : voices) synth->add_voice_file(name, path);
    // Checked last, when baked-in and file voices are both registered, so an unknown default fails
    // the build and not the first utterance.
    if (voice) {
        const std::vector<std::string> names = synth->voices();
        if (std::find(names.begin(), names.end(), *voice) == names.end()) throw Error::unknown_voice(*voice, names);
    }
    return Synth(std::move(synth));
}

}  // namespace stts
