// What the flow model is conditioned on, as embeddings of the backbone's width: the text conditioner
// (a lookup table over token ids) and the named conditioners of config.json (lookup tables over fixed
// value strings, or continuous values through a sinusoidal embedding), summed into one vector.
// Everything is f32 whatever the model's weight type. Built once, then only read: any number of
// threads may call sum, embed_tokens and sin_embedding at once.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "q8.h"
#include "tensor/store.h"
#include "tensor/tensor.h"
#include "tok/tok.h"
#include "tts_model/config.h"

namespace stts {

// Condition values by conditioner name; iterated in sorted order, so the first unknown name reported
// is the same on every run.
using ConditionValues = std::map<std::string, std::string>;

class LUTConditioner {
public:
    // Rows from "embed.weight" (n_bins + 1, dim), projected once through "output_proj" when stored, with
    // "learnt_padding" appended as one more row that no id may address. The tokenizer belongs to the
    // conditioner (and is released at once when the load fails).
    static LUTConditioner load(const tensor::WeightPath& weights, uint64_t n_bins,
                               std::unique_ptr<Tokenizer> tokenizer, uint64_t dim, uint64_t out_dim);

    // (1, T, out_dim) rows for the ids; an id past the addressable rows is refused.
    tensor::Tensor embed_tokens(std::span<const uint32_t> ids) const;
    std::vector<uint32_t> tokenize(std::string_view text) const;
    // The model's tokenizer, when it was loaded with one.
    const Tokenizer* tokenizer() const { return tokenizer_.get(); }

    const tensor::Tensor& table() const { return table_; }
    const std::optional<tensor::Tensor>& learnt_padding() const { return learnt_padding_; }
    std::optional<uint32_t> token_rows() const { return token_rows_; }
    uint64_t dim() const { return dim_; }
    uint64_t out_dim() const { return out_dim_; }

private:
    tensor::Tensor table_;
    std::optional<tensor::Tensor> learnt_padding_;
    std::optional<uint32_t> token_rows_;
    std::unique_ptr<Tokenizer> tokenizer_;
    uint64_t dim_ = 0, out_dim_ = 0;
};

struct LutCondition {
    std::vector<std::string> possible_values;
    LUTConditioner lut;
};

struct ContinuousCondition {
    std::optional<Linear> output_proj;  // dim -> d_model, no bias
    uint64_t dim = 0;
    float scale_factor = 0.0f;
    float max_period = 0.0f;
};

struct Condition {
    std::optional<LutCondition> lut;  // set for a lookup conditioner
    ContinuousCondition continuous;   // used otherwise
    bool is_lut() const { return lut.has_value(); }
};

class Conditioners {
public:
    // `weights` is already at the conditioners' prefix.
    static Conditioners load(const tensor::WeightPath& weights, const TTSConfig& config);
    // The sum of every conditioner's embedding, (1, 1, d_model); nothing when there are no conditioners.
    // Names without a value take their built-in default ("num_speakers" "1", "padding_bonus" and
    // "duration_delta" "0.0").
    std::optional<tensor::Tensor> sum(const ConditionValues& values) const;

    const std::vector<std::pair<std::string, Condition>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, Condition>> entries_;
};

// Conditioners::load then sum; the conditioners are released afterwards.
std::optional<tensor::Tensor> load_summed_conditions(const tensor::WeightPath& weights, const TTSConfig& config,
                                                     const ConditionValues& values);

// cos of the dim/2 phases value / max_period^(i / (dim/2 - 1)), then their sin; dim even and at least 4.
std::vector<float> sin_embedding(float value, uint64_t dim, float max_period);

}  // namespace stts
