// The synthesiser's object interface. `SynthVoices` is the part the voice catalog needs (the names and
// registering a voice file); `SynthApi` is the whole table the synthesiser offers (the speech
// operations join it with the generation code).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comp/comp.h"
#include "flow_lm/rng.h"
#include "preprocess/normalize.h"
#include "synth/quant.h"
#include "tts_model/config.h"

namespace stts {

class SynthVoices {
public:
    virtual ~SynthVoices() = default;
    // The registered voice names, in name order.
    virtual std::vector<std::string> voices() const = 0;
    // Loads a voice file and registers it under the name (replacing one of that name); throws Error.
    virtual void add_voice_file(std::string_view name, const std::string& path) = 0;
};

// One request's speech options; every setting may be absent (then the synthesiser's default holds).
struct SpeechOptions {
    std::optional<uint64_t> seed;
    std::optional<uint64_t> max_tokens;
    std::optional<std::string> voice;
    std::optional<std::vector<ModuleConfig>> post;
    std::optional<float> temperature;
    std::optional<float> cfg_coef;
};

// The synthesiser's defaults, and the effective options of one request (the same shape).
struct Defaults {
    std::vector<ModuleConfig> post;
    std::optional<std::string> voice;
    std::optional<float> cfg_coef;  // a request is guided when its effective cfg_coef is present
    uint64_t seed = 0x000F12765DF4C9B2ull;
    uint64_t max_tokens = 50;
    float temperature = 0.3f;
};

// The options over the defaults: refuses a temperature that is not >= 0 and a guidance coefficient
// that is not finite; a coefficient of exactly 1.0 means no guidance.
Defaults resolve(const Defaults& defaults, const SpeechOptions& options);

using Conditions = std::map<std::string, std::string>;

class Session;
class SpeechStream;

class SynthApi : public SynthVoices {
public:
    virtual uint32_t sample_rate() const = 0;
    virtual const TTSConfig& config() const = 0;
    virtual preprocess::Normalize normalization() const = 0;
    virtual std::string device_name() const = 0;
    virtual std::span<const std::string> languages() const = 0;
    virtual std::optional<std::string> default_voice() const = 0;
    virtual bool supports_voice_cloning() const = 0;
    virtual uint32_t voice_prompt_sample_rate() const = 0;
    virtual void add_voice_catalog(const std::string& path) = 0;
    virtual void add_voice_from_pcm(std::string_view name, std::span<const float> samples) = 0;
    virtual void add_voice_from_embedding(std::string_view name, std::span<const float> embedding, uint64_t frames,
                                          uint64_t width, std::optional<std::span<const float>> null_embedding) = 0;
    virtual void add_voice_from_latents(std::string_view name, std::span<const float> latents, uint64_t channels,
                                        uint64_t frames) = 0;
    virtual void set_conditions(Conditions conditions) = 0;
    // Speech of one text: the whole sound, or a stream of chunks; the options over the defaults. Throw
    // Error.
    virtual std::vector<float> say(std::string_view text) const = 0;
    virtual std::vector<float> say_with(std::string_view text, const SpeechOptions& options) const = 0;
    virtual SpeechStream stream(std::string_view text) const = 0;
    virtual Session session_default(const SpeechOptions& options) const = 0;
    virtual Session session(const SpeechOptions& options, size_t max_seq_len) const = 0;
    virtual SpeechStream stream_with(std::string_view text, const SpeechOptions& options) const = 0;
    // As stream_with, with the caller's noise source (consumed whatever the outcome).
    virtual SpeechStream stream_with_rng(std::string_view text, const SpeechOptions& options,
                                         std::unique_ptr<Rng> rng) const = 0;
    virtual Quant quant() const = 0;
};

}  // namespace stts
