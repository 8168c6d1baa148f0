/*
 * Grows a stream's attention state and builds the masks that fit it. Both state kinds put new keys
 * and values after the ones already held and give back the whole run to attend over; the buffer
 * kind writes in place, while the cache kind builds new tensors and is cut back afterwards by a
 * separate call. A mask has to be built before that growth, since its width adds the new positions
 * to the old count.
 */
#include "transformer/state.h"

#include <cmath>

namespace stts {

using tensor::Tensor;
using tensor::TensorError;

std::pair<Tensor, Tensor> StreamingMHAState::complete_kv(const Tensor& k, const Tensor& v) {
    const size_t n = k.shape()[1];
    // The first test guards the second, whose unsigned subtraction would wrap if filled exceeded
    // the budget. With a budget of 8 and 6 filled, 2 positions fit and 3 throw.
    if (filled > budget() || n > budget() - filled)
        throw TensorError::message("slice_set: " + std::to_string(n) + " positions at " + std::to_string(filled) +
                                   " do not fit axis 1 of " + tensor::shape_text(keys.shape()));
    keys.slice_set(k, 1, filled);
    values.slice_set(v, 1, filled);
    filled += n;
    return {keys.narrow(1, 0, filled), values.narrow(1, 0, filled)};
}

Tensor StreamingMHAState::materialize_causal_mask(size_t t) const {
    const size_t cols = filled + t;
    std::vector<float> m(t * cols);
    for (size_t i = 0; i < t; ++i)
        for (size_t j = 0; j < cols; ++j) m[i * cols + j] = j <= filled + i ? 0.0f : -INFINITY;
    return Tensor::from_vector(std::move(m), {t, cols});
}

std::pair<Tensor, Tensor> KvCache::append(const Tensor& k, const Tensor& v) {
    Tensor nk = k, nv = v;
    if (keys && values) {
        nk = tensor::cat(std::vector<Tensor>{*keys, k}, 2);
        nv = tensor::cat(std::vector<Tensor>{*values, v}, 2);
    }
    // offset counts every appended position and trim leaves it alone, so rotary positions keep
    // rising after old keys are dropped.
    offset += k.shape()[2];
    keys = nk;
    values = nv;
    return {nk, nv};
}

void KvCache::trim() {
    if (!keys || !values) return;
    const size_t n = keys->shape()[2];
    // One place in the window is left for the next position: a context of 250 keeps 249. The zero
    // case stops the unsigned subtraction from wrapping.
    const size_t keep = context == 0 ? 0 : context - 1;
    if (n <= keep) return;
    // Views of the last positions: the next append copies them into its new tensors anyway, so a copy
    // here would only copy the window twice a step.
    keys = keys->narrow(2, n - keep, keep);
    values = values->narrow(2, n - keep, keep);
}

StreamingTransformerState StreamingTransformerState::with_seq_budget(size_t budget) const {
    StreamingTransformerState out;
    out.layers.reserve(layers.size());
    for (const LayerAttentionState& layer : layers) {
        if (const auto* mha = std::get_if<StreamingMHAState>(&layer)) {
            if (mha->filled > budget)
                throw TensorError::message("cannot fit " + std::to_string(mha->filled) + " filled KV positions into a budget of " +
                                           std::to_string(budget));
            const auto& s = mha->keys.shape();
            // Only the filled prefix is ever read (the rest is written before it is), so the new buffers
            // are not zeroed: zeroing two per layer on every new utterance was a tenth of its first sound.
            StreamingMHAState fresh;
            fresh.keys = Tensor::uninitialized({s[0], budget, s[2], s[3]});
            fresh.values = Tensor::uninitialized({s[0], budget, s[2], s[3]});
            if (mha->filled > 0) {
                fresh.keys.slice_set(mha->keys.narrow(1, 0, mha->filled).contiguous(), 1, 0);
                fresh.values.slice_set(mha->values.narrow(1, 0, mha->filled).contiguous(), 1, 0);
            }
            fresh.filled = mha->filled;
            out.layers.emplace_back(std::move(fresh));
        } else {
            out.layers.push_back(layer);
        }
    }
    return out;
}

size_t StreamingTransformerState::position() const {
    if (layers.empty()) return 0;
    if (const auto* mha = std::get_if<StreamingMHAState>(&layers[0])) return mha->filled;
    return std::get<KvCache>(layers[0]).offset;
}

// With 2 cached, 2 new and a context of 3, the first row sees keys 0 to 2 and the second keys 1 to
// 3. The window test adds context to j instead of subtracting it, so the unsigned values cannot
// wrap below zero.
Tensor windowed_mask(size_t t, size_t cached, size_t context) {
    const size_t cols = cached + t;
    std::vector<float> m(t * cols);
    for (size_t i = 0; i < t; ++i)
        for (size_t j = 0; j < cols; ++j)
            m[i * cols + j] = j <= cached + i && cached + i < j + context ? 0.0f : -INFINITY;
    return Tensor::from_vector(std::move(m), {1, 1, t, cols});
}

}  // namespace stts
