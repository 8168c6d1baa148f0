/*
 * Turns named condition values, given as text, into one embedding. Loading builds an entry for
 * each configured conditioner, either a lookup table or a sinusoidal embedding with an optional
 * projection, and rejects configurations it does not support. Summing then takes the caller's
 * value or a default for each entry, embeds it at the model width and adds the results. Faults
 * found here, in the configuration or in a value, are thrown as TensorError.
 */
#include "conditioners/conditioners.h"

#include <math.h>

#include <cmath>
#include <limits>

#include "error.h"

namespace stts {

using tensor::Tensor;
using tensor::TensorError;
using tensor::WeightPath;

namespace {

Linear load_projection(const WeightPath& path, uint64_t in, uint64_t out) {
    return Linear{path.pp("output_proj").get("weight", {out, in}), std::nullopt};
}

// The value string of a name the caller gave no value for.
const char* default_value(std::string_view name) {
    if (name == "num_speakers") return "1";
    if (name == "padding_bonus" || name == "duration_delta") return "0.0";
    return nullptr;
}

}  // namespace

// Builds the table in its final form, so that a lookup is a plain row selection. Any projection is
// applied to all rows here, once, and not per token.
LUTConditioner LUTConditioner::load(const WeightPath& weights, uint64_t n_bins, std::unique_ptr<Tokenizer> tokenizer,
                                    uint64_t dim, uint64_t out_dim) {
    // The tokenizer is a unique_ptr: an exception below releases it with this frame.
    if (n_bins >= std::numeric_limits<uint32_t>::max())
        throw TensorError::message("a lookup table of " + std::to_string(n_bins) + " bins is too large");
    Tensor table = weights.get("embed.weight", {n_bins + 1, dim});
    std::optional<Tensor> padding;
    if (weights.stored("learnt_padding")) padding = weights.get("learnt_padding", {1, 1, out_dim});
    // The projection has to come before the padding row is appended, because that row is already
    // out_dim wide.
    if (weights.stored("output_proj.weight")) table = load_projection(weights, dim, out_dim).forward(table);
    LUTConditioner c;
    if (padding) {
        const Tensor rows[] = {table, padding->squeeze(0)};
        table = tensor::cat(rows, 0);
        // Ids are limited to the rows before the padding. With n_bins 4 the table has rows 0 to 4
        // and the padding is row 5, so id 5 is refused although the row exists.
        c.token_rows_ = static_cast<uint32_t>(n_bins) + 1;
    }
    c.table_ = std::move(table);
    c.learnt_padding_ = std::move(padding);
    c.tokenizer_ = std::move(tokenizer);
    c.dim_ = dim;
    c.out_dim_ = out_dim;
    return c;
}

Tensor LUTConditioner::embed_tokens(std::span<const uint32_t> ids) const {
    // No ids give a tensor with zero positions but the full width, so its shape still fits the
    // others.
    if (ids.empty()) return Tensor::zeros({1, 0, out_dim_});
    const uint64_t limit = token_rows_ ? *token_rows_ : table_.dim(0);
    // All ids are checked before the selection, so a tokenizer that does not match the table gets
    // a message naming the cause.
    for (const uint32_t id : ids) {
        if (id >= limit)
            throw TensorError::message("token id " + std::to_string(id) + " is past this checkpoint's " +
                                       std::to_string(limit) +
                                       "-entry embedding table: the tokenizer.json does not belong to this checkpoint");
    }
    const std::vector<int64_t> index(ids.begin(), ids.end());
    return tensor::index_select(table_, index, 0).reshape({1, ids.size(), out_dim_});
}

std::vector<uint32_t> LUTConditioner::tokenize(std::string_view text) const {
    // Conditioners::load passes no tokenizer, so the tables it builds end here; they are used
    // through embed_tokens with ready-made ids.
    if (!tokenizer_) throw TensorError::message("No tokenizer available for LUTConditioner");
    return tokenizer_->encode(text);
}

// The first half of the result holds cosines and the second half sines of the same phases, with
// periods growing from 1 to max_period times the base. For value 1, dim 4 and max_period 10000 the
// phases are 1 and 0.0001, giving cos 1, cos 0.0001, sin 1, sin 0.0001.
std::vector<float> sin_embedding(float value, uint64_t dim, float max_period) {
    // Dim 2 would make half 1 and `last` 0, and the exponent below would be 0 / 0.
    if (dim < 4 || dim % 2 != 0)
        throw TensorError::message("a sinusoidal embedding needs an even dim of at least 4, got " + std::to_string(dim));
    const uint64_t half = dim / 2;
    const float last = static_cast<float>(half - 1);
    std::vector<float> out(dim);
    for (uint64_t i = 0; i < half; ++i) {
        const float phase = value / ::powf(max_period, static_cast<float>(i) / last);
        out[i] = ::cosf(phase);
        out[half + i] = ::sinf(phase);
    }
    return out;
}

Conditioners Conditioners::load(const WeightPath& weights, const TTSConfig& config) {
    const uint64_t width = config.flow_lm.d_model;
    Conditioners result;
    result.entries_.reserve(config.conditioners.size());
    for (const ConditionerConfig& entry : config.conditioners) {
        // Without a fuser section every conditioner is accepted; with one, each name must appear
        // in its sum, because adding is the only way sum combines them.
        if (config.fuser) {
            bool admitted = false;
            for (const std::string& name : config.fuser->sum) admitted = admitted || name == entry.name;
            if (!admitted)
                throw TensorError::message("conditioner " + quoted(entry.name) +
                                           " is not in the fuser's sum, the only fusion supported");
        }
        const WeightPath q = weights.pp(entry.name);
        Condition condition;
        if (entry.kind == ConditionerConfig::Kind::Lut) {
            const LutConditionerConfig& lut = entry.lut;
            if (lut.tokenizer != "noop")
                throw TensorError::message("unsupported tokenizer " + quoted(lut.tokenizer) + " for a lut conditioner");
            if (!lut.possible_values)
                throw TensorError::message("a lut conditioner without possible_values is not supported");
            // The position of a string in possible_values is its row in the table, so the order in
            // the configuration matters.
            condition.lut = LutCondition{*lut.possible_values, LUTConditioner::load(q, lut.n_bins, nullptr, lut.dim, width)};
        } else {
            const ContinuousConditionerConfig& cc = entry.continuous;
            // Read (so it counts as used) and dropped: the continuous kind has no padding row.
            if (q.stored("learnt_padding")) (void)q.get("learnt_padding", {1, 1, width});
            ContinuousCondition& c = condition.continuous;
            if (q.stored("output_proj.weight")) {
                c.output_proj = load_projection(q, cc.dim, width);
            } else if (cc.dim != width) {
                // Embeddings are added together at the model width, so without a projection the
                // conditioner's own dim must already equal it.
                throw TensorError::message("conditioner of dim " + std::to_string(cc.dim) + " has no output_proj to " +
                                           std::to_string(width));
            }
            c.dim = cc.dim;
            c.scale_factor = cc.scale_factor;
            c.max_period = cc.max_period;
        }
        result.entries_.emplace_back(entry.name, std::move(condition));
    }
    return result;
}

// Yields one tensor of shape {1, 1, width}, or nothing when the checkpoint has no conditioners.
// Entries are added in configuration order, whatever the order of the given values.
std::optional<Tensor> Conditioners::sum(const ConditionValues& values) const {
    // Unknown names are refused before any work, so a misspelt condition fails and is not silently
    // replaced by a default.
    for (const auto& [key, value] : values) {
        bool known = false;
        for (const auto& entry : entries_) known = known || entry.first == key;
        if (!known) throw TensorError::message("no conditioner named " + quoted(key) + " in this checkpoint");
    }
    std::optional<Tensor> total;
    for (const auto& [name, condition] : entries_) {
        std::string value;
        if (const auto it = values.find(name); it != values.end()) {
            value = it->second;
        } else if (const char* fallback = default_value(name)) {
            value = fallback;
        } else {
            throw TensorError::message("conditioner " + quoted(name) + " has no default, a value has to be given for it");
        }
        Tensor embedding;
        if (condition.lut) {
            const auto& possible = condition.lut->possible_values;
            // The list's size serves as "not found", and the loop stops at the first match, so a
            // duplicate resolves to its lowest index. The comparison is on exact text: with values
            // "0", "1", "2", "1" gives 1 but "1.0" is refused.
            size_t id = possible.size();
            for (size_t i = 0; i < possible.size() && id == possible.size(); ++i)
                if (possible[i] == value) id = i;
            if (id == possible.size())
                throw TensorError::message(quoted(value) + " is not one of the conditioner's values " +
                                           quoted_list(possible));
            // An index too big for 32 bits is pinned to the maximum, since wrapping round could
            // select a wrong but valid row. The pinned id is at or above every possible row limit,
            // so embed_tokens refuses it.
            const uint32_t token = id > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                              : static_cast<uint32_t>(id);
            embedding = condition.lut->lut.embed_tokens(std::span(&token, 1));
        } else {
            const ContinuousCondition& c = condition.continuous;
            const std::optional<double> parsed = parse_number(value);
            if (!parsed) throw TensorError::message(quoted(value) + " is not a number");
            // Finiteness is tested after narrowing, because a number such as 1e39 fits a double
            // but not a float.
            const float number = static_cast<float>(*parsed);
            // A NaN or infinite condition would poison every frame of speech.
            if (!std::isfinite(number)) throw TensorError::message(quoted(value) + " is not a finite number");
            // Scaling can overflow even when the number is finite, for example 1e38 times 1000, so
            // the product gets its own check.
            const float scaled = number * c.scale_factor;
            if (!std::isfinite(scaled))
                throw TensorError::message(quoted(value) + " is out of range for this conditioner's scale");
            embedding = Tensor::from_vector(sin_embedding(scaled, c.dim, c.max_period), {1, 1, c.dim});
            if (c.output_proj) embedding = c.output_proj->forward(embedding);
        }
        // The first embedding starts the total, so no zero tensor of a known width is needed.
        total = total ? tensor::add(*total, embedding) : embedding;
    }
    return total;
}

// Loads the conditioners again on each call and discards them afterwards. For repeated sums over
// one checkpoint, keep a Conditioners and call its sum.
std::optional<Tensor> load_summed_conditions(const WeightPath& weights, const TTSConfig& config,
                                             const ConditionValues& values) {
    return Conditioners::load(weights, config).sum(values);
}

}  // namespace stts
