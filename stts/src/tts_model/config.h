// The root record of config.json and its small records.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "conditioners/config.h"
#include "flow_lm/config.h"
#include "mimi/config.h"

namespace stts {

struct VoiceConfig {
    std::string name;
    std::map<std::string, std::string> conditions;
    std::string prefix;
};

struct PrefixSinkConfig {
    bool dropped_token = false;
};

struct ModelId {
    std::string sig;
    uint64_t epoch = 0;
};

struct SpeakerMimiConfig {
    std::string prefix;
    MimiConfig mimi;
};

struct TTSConfig {
    FlowLMConfig flow_lm;
    MimiConfig mimi;
    uint64_t lsd_decode_steps = 0;
    float eos_threshold = 0;
    std::optional<ModelId> model_id;
    float audio_prompt_min_duration = 10.0f;
    float audio_prompt_max_duration = 10.0f;
    bool cfg_null_audio_empty = false;
    bool cfg_null_text_empty = false;
    std::map<std::string, PrefixSinkConfig> prefix_sinks;  // ordered by name
    std::optional<SpeakerMimiConfig> speaker_mimi;
    std::vector<ConditionerConfig> conditioners;
    std::optional<FuserConfig> fuser;
    std::vector<VoiceConfig> voices;
    std::vector<std::string> languages;
    std::optional<std::vector<std::string>> embeddings_ext;
    uint64_t audio_delay = 0;

    // A copy of the codec section whose GELU is its own, else erf with a model identity, tanh without.
    MimiConfig mimi_with_gelu(const MimiConfig& section) const;
    // "sig@epoch", or nothing without a model identity.
    std::optional<std::string> model_ext() const;
};

}  // namespace stts
