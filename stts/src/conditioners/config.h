// The `conditioners` and `fuser` sections of config.json: the flow model's named conditioners.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stts {

struct LutConditionerConfig {
    uint64_t n_bins = 0;
    uint64_t dim = 0;
    std::string tokenizer;
    std::optional<std::vector<std::string>> possible_values;
};

struct ContinuousConditionerConfig {
    float scale_factor = 0;
    uint64_t dim = 0;
    float max_period = 10000.0f;
};

struct ConditionerConfig {
    enum class Kind { Lut, Continuous } kind = Kind::Lut;
    std::string name;
    LutConditionerConfig lut;                // Kind::Lut
    ContinuousConditionerConfig continuous;  // Kind::Continuous
};

struct FuserConfig {
    std::vector<std::string> sum;
};

}  // namespace stts
