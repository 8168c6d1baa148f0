/*
 * Loads a stack of pre-norm attention layers and runs new positions of a stream through it.
 * Loading picks one attention kind for the whole stack, and init_state gives each layer a matching
 * state entry. A pass pairs layer i with entry i, normalizes, attends (which grows the entry) and
 * leaves the residuals and feed-forward to finish. Weights are only read during a pass while the
 * state changes, so the rotary start and the mask are taken from the state before the first layer
 * runs.
 */
#include "transformer/transformer.h"

#include <cmath>

#include "log.h"

namespace stts {

using tensor::Shape;
using tensor::Tensor;
using tensor::TensorError;
using tensor::WeightPath;

namespace {
[[noreturn]] void fail(const std::string& why) { throw TensorError::message(why); }

constexpr std::string_view span_target = "stts::transformer";

Linear load_linear(const WeightPath& path, std::string_view name, size_t in, size_t out) {
    return Linear{path.pp(name).get("weight", {out, in}), std::nullopt};
}
}  // namespace

// ---- weighted linear ---------------------------------------------------------------------------------

WeightedLinear WeightedLinear::load(const WeightPath& path, std::string_view name, size_t in, size_t out, WeightType type) {
    WeightedLinear l;
    if (type == WeightType::Q8_0) {
        l.weight_ = path.pp(name).get_q8("weight", {out, in});
    } else if (type == WeightType::F32) {
        l.weight_ = load_linear(path, name, in, out);
    } else {
        fail("weight type " + std::string(weight_type_name(type)) + " is not supported by this engine (only f32 and q8_0)");
    }
    return l;
}

Tensor WeightedLinear::forward(const Tensor& x) const {
    if (const auto* f = std::get_if<Linear>(&weight_)) return f->forward(x);
    return std::get<tensor::Q8Matrix>(weight_).linear(x);
}

// ---- GELU --------------------------------------------------------------------------------------------

Tensor gelu_tanh(const Tensor& x) {
    // Since 0.5 * (1 + tanh(u)) equals sigmoid(2u), one sigmoid does the work of the tanh, the
    // shift and the halving. For x = 1 the inner sum is 1.667124, its sigmoid about 0.8412, and so
    // is the result.
    Tensor s = tensor::affine(tensor::sqr(x), 0.07135482f, 1.595769f);
    s = tensor::mul(s, x);
    s = tensor::sigmoid(s);
    return tensor::mul(s, x);
}

// ---- the flow model's attention ----------------------------------------------------------------------

Tensor StreamingMultiheadAttention::forward(const Tensor& h, const RotaryEmbedding& rope, StreamingMHAState& state,
                                           const std::optional<Tensor>& mask) const {
    return out_proj.forward(attend(in_proj.forward(h), rope, state, mask));
}

// Shares the projections over all streams but attends row by row, because each stream has its own
// filled count, and so its own number of keys and its own rotation. No mask is needed for a single
// new position.
Tensor StreamingMultiheadAttention::step_rows(const Tensor& h, std::span<const RotaryEmbedding> ropes,
                                              std::span<StreamingMHAState* const> states) const {
    const Tensor qkv = in_proj.forward(h);
    std::vector<Tensor> rows;
    for (size_t r = 0; r < states.size(); ++r)
        rows.push_back(attend(qkv.narrow(0, r, 1), ropes[r], *states[r], std::nullopt));
    return out_proj.forward(tensor::cat(rows, 0));
}

Tensor StreamingMultiheadAttention::attend(const Tensor& qkv, const RotaryEmbedding& rope, StreamingMHAState& state,
                                           const std::optional<Tensor>& mask) const {
    const size_t b = qkv.shape()[0], t = qkv.shape()[1];
    // For example, attn_dim 512 with 8 heads and 2 key/value heads gives hd 64, kv_width 128 and r
    // 4. Each position of qkv then holds 512 numbers for the query, 128 for the key and 128 for
    // the value, 768 in all, the width load asks of in_proj.
    const size_t hd = attn_dim / num_heads, kv_width = num_kv_heads * hd, r = num_heads / num_kv_heads;
    const Tensor q = qkv.narrow(2, 0, attn_dim).contiguous().reshape({b, t, num_heads, hd});
    // Repeats each key/value head r times side by side, so with r = 4 the query heads 0 to 3 share
    // head 0. This happens before the buffers are written, so they hold num_heads heads, as
    // init_state allocates them. With equal counts there is nothing to repeat.
    auto expand = [&](const Tensor& part) {
        if (num_kv_heads == num_heads) return part.contiguous().reshape({b, t, num_heads, hd});
        return part.contiguous()
            .reshape({b, t, num_kv_heads, 1, hd})
            .broadcast_as({b, t, num_kv_heads, r, hd})
            .contiguous()
            .reshape({b, t, num_heads, hd});
    };
    const Tensor k0 = expand(qkv.narrow(2, attn_dim, kv_width));
    const Tensor v = expand(qkv.narrow(2, attn_dim + kv_width, kv_width));
    const auto [qr, kr] = rope.forward(q, k0);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // The keys go in already rotated by their own positions, so later steps reuse them as they
    // are. K and V cover the older positions as well as the new t.
    const auto [K, V] = state.complete_kv(kr, v);
    // A lone position may attend to everything filled so far, so it needs no mask and passes its
    // tensors in (b, t, heads, hd) order, without the transposes below.
    if (t == 1) return tensor::decode_attention(qr, K, V, std::nullopt, scale);
    const Tensor Q = qr.transpose(1, 2), Kt = K.transpose(1, 2), Vt = V.transpose(1, 2);
    Tensor S = tensor::mul_scalar(tensor::matmul(Q, Kt, true), scale);
    // The scores are (b, heads, t, filled), with filled already grown; the mask was built as (t,
    // old filled + t), so the sizes meet and it spreads over batch and heads.
    if (mask) S = tensor::add(S, *mask);
    const Tensor P = tensor::softmax_last(S);
    return tensor::matmul(P, Vt).transpose(1, 2).reshape({b, t, attn_dim});
}

// ---- the codec's attention ---------------------------------------------------------------------------

MimiStreamingMultiheadAttention MimiStreamingMultiheadAttention::load(const WeightPath& path, size_t embed_dim,
                                                                      size_t num_heads, size_t context) {
    MimiStreamingMultiheadAttention a;
    a.in_proj = load_linear(path, "in_proj", embed_dim, 3 * embed_dim);
    a.out_proj = load_linear(path, "out_proj", embed_dim, embed_dim);
    a.embed_dim = embed_dim;
    a.num_heads = num_heads;
    a.context = context;
    return a;
}

Tensor MimiStreamingMultiheadAttention::forward(const Tensor& x, const RotaryEmbedding& rope, KvCache& cache,
                                                const std::optional<Tensor>& mask) const {
    const size_t b = x.shape()[0], t = x.shape()[1], d = embed_dim, h = num_heads, hd = d / h;
    const Tensor qkv = (in_proj_q8 ? in_proj_q8->forward(x) : in_proj.forward(x)).reshape({b, t, 3, h, hd});
    const Tensor q = qkv.select(2, 0).contiguous(), k = qkv.select(2, 1).contiguous(), v = qkv.select(2, 2).contiguous();
    const auto [qr, kr] = rope.forward(q, k);
    const Tensor Q = qr.transpose(1, 2).contiguous(), Kn = kr.transpose(1, 2).contiguous(), Vn = v.transpose(1, 2).contiguous();
    const auto [K, V] = cache.append(Kn, Vn);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    Tensor S = tensor::mul_scalar(tensor::matmul(Q, K, true), scale);
    if (mask) S = tensor::add(S, *mask);
    const Tensor out = tensor::matmul(tensor::softmax_last(S), V);
    // Trimming waits until the scores are used: with a context of 4, 3 cached and 2 new positions,
    // the first new one still needs key 0, which an earlier trim to 3 would have dropped. The 3
    // positions left afterwards plus a single new one fill the window exactly, so such a step
    // needs no mask.
    cache.trim();
    const Tensor o = out.transpose(1, 2).reshape({b, t, d});
    if (in_proj_q8 && out_proj_q8) return out_proj_q8->forward(o);
    return out_proj.forward(o);
}

// ---- layers ------------------------------------------------------------------------------------------

LayerAttentionState StreamingTransformerLayer::init_state(size_t batch, size_t budget) const {
    if (const auto* a = std::get_if<StreamingMultiheadAttention>(&self_attn)) {
        StreamingMHAState s;
        const size_t hd = a->attn_dim / a->num_heads;
        s.keys = Tensor::zeros({batch, budget, a->num_heads, hd});
        s.values = Tensor::zeros({batch, budget, a->num_heads, hd});
        return s;
    }
    // The cache kind starts empty and grows by appending, so batch and budget play no part; the
    // first append sets its batch size.
    KvCache c;
    c.context = std::get<MimiStreamingMultiheadAttention>(self_attn).context;
    return c;
}

// Builds int8 copies without touching the layer, which keeps its f32 weights; apply_q8 puts the
// copies in use later. Both feed-forward layers must hold f32 weights, because the copies are made
// from them.
LayerQ8 StreamingTransformerLayer::prepare_q8() const {
    const auto* a = std::get_if<MimiStreamingMultiheadAttention>(&self_attn);
    if (!a) fail("only a Mimi transformer can be quantized this way");
    if (!linear1.f32() || !linear2.f32()) fail("only an f32 transformer can be quantized this way");
    return LayerQ8{Q8Linear::from_linear(a->in_proj), Q8Linear::from_linear(a->out_proj),
                   Q8Linear::from_linear(*linear1.f32()), Q8Linear::from_linear(*linear2.f32())};
}

// The caller has already applied norm1 for the attention, so x is the unnormalized input that the
// residual needs. In the same way norm2 feeds only the feed-forward branch, while x1 passes by
// unchanged.
Tensor StreamingTransformerLayer::finish(const Tensor& x, Tensor a) const {
    if (layer_scale_1) a = tensor::mul(a, *layer_scale_1);
    const Tensor x1 = tensor::add(x, a);
    const Tensor h2 = norm2.forward(x1);
    Tensor f = linear1_q8 ? linear1_q8->forward(h2) : linear1.forward(h2);
    f = gelu == Gelu::Erf ? tensor::gelu_erf(f) : gelu_tanh(f);
    // linear1_q8 decides for both feed-forward layers, so the two copies must be set together, as
    // apply_q8 does.
    Tensor g = linear1_q8 ? linear2_q8->forward(f) : linear2.forward(f);
    if (layer_scale_2) g = tensor::mul(g, *layer_scale_2);
    return tensor::add(x1, g);
}

// ---- the stack ---------------------------------------------------------------------------------------

StreamingTransformer StreamingTransformer::load(const WeightPath& path, size_t d_model, size_t num_heads, size_t num_layers,
                                                std::optional<double> layer_scale, size_t dim_feedforward,
                                                std::optional<size_t> context, float max_period,
                                                std::optional<FlowAttention> flow, WeightType type) {
    // The flow kind may attend at a width other than d_model, which in_proj and out_proj convert
    // from and to; the codec kind uses d_model and one key/value head per query head.
    const size_t w = flow ? flow->attn_dim : d_model;
    const size_t k = flow ? flow->num_kv_heads : num_heads;
    if (num_heads == 0 || w % num_heads != 0)
        fail("the config's " + std::to_string(num_heads) + " attention heads do not divide its width " + std::to_string(w));
    if (k == 0 || num_heads % k != 0)
        fail("the config's " + std::to_string(k) + " key/value heads do not divide its " + std::to_string(num_heads) +
             " attention heads");
    const size_t ctx = context.value_or(250);
    // A codec window of 0 would mask every key, a position's own included, and leave softmax
    // nothing but -inf. The flow kind has no window and ignores the value.
    if (!flow && ctx == 0) fail("the codec transformer's context is 0; it must be at least 1");
    StreamingTransformer st;
    st.head_dim_ = w / num_heads;
    st.max_period_ = max_period;
    const WeightPath layers = path.pp("layers");
    for (size_t i = 0; i < num_layers; ++i) {
        const WeightPath lp = layers.pp(i);
        const WeightPath ap = lp.pp("self_attn");
        std::variant<StreamingMultiheadAttention, MimiStreamingMultiheadAttention> attn;
        if (flow) {
            StreamingMultiheadAttention a;
            a.in_proj = WeightedLinear::load(ap, "in_proj", d_model, w + (w / num_heads) * k * 2, type);
            a.out_proj = WeightedLinear::load(ap, "out_proj", w, d_model, type);
            a.num_heads = num_heads;
            a.attn_dim = w;
            a.num_kv_heads = k;
            attn = std::move(a);
        } else {
            attn = MimiStreamingMultiheadAttention::load(ap, d_model, num_heads, ctx);
        }
        StreamingTransformerLayer layer{
            LayerNorm{lp.pp("norm1").get("weight", {d_model}), lp.pp("norm1").get("bias", {d_model})},
            LayerNorm{lp.pp("norm2").get("weight", {d_model}), lp.pp("norm2").get("bias", {d_model})},
            WeightedLinear::load(lp, "linear1", d_model, dim_feedforward, type),
            WeightedLinear::load(lp, "linear2", dim_feedforward, d_model, type),
            std::move(attn),
            std::nullopt,
            std::nullopt,
            std::nullopt,
            std::nullopt,
            Gelu::Erf,
        };
        // The number in layer_scale is not used, only whether it is given: the scales themselves
        // are read from the weights, one per channel.
        if (layer_scale) {
            layer.layer_scale_1 = lp.pp("layer_scale_1").get("scale", {d_model});
            layer.layer_scale_2 = lp.pp("layer_scale_2").get("scale", {d_model});
        }
        st.layers_.push_back(std::move(layer));
    }
    return st;
}

// load leaves every layer on the erf form, so a model that needs the tanh form must get this call
// before its first pass.
void StreamingTransformer::set_gelu(Gelu form) {
    for (StreamingTransformerLayer& l : layers_) l.gelu = form;
}

StreamingTransformerState StreamingTransformer::init_state(size_t batch, size_t budget) const {
    StreamingTransformerState s;
    for (const StreamingTransformerLayer& l : layers_) s.layers.push_back(l.init_state(batch, budget));
    return s;
}

Tensor StreamingTransformer::forward(const Tensor& x_in, StreamingTransformerState& state) const {
    if (x_in.rank() != 3) fail("transformer: the input needs three axes, not " + tensor::shape_text(x_in.shape()));
    const size_t t = x_in.shape()[1];
    std::optional<Tensor> mask;
    // Built once from the first layer's entry and shared by all layers, which is right as long as
    // every entry has taken the same positions. It must come before the loop, since layer 0 grows
    // its entry. A single new position has no later key to hide, so it goes without.
    if (t != 1 && !state.layers.empty()) {
        if (const auto* mha = std::get_if<StreamingMHAState>(&state.layers[0])) {
            mask = mha->materialize_causal_mask(t);
        } else {
            const KvCache& c = std::get<KvCache>(state.layers[0]);
            mask = windowed_mask(t, c.cached(), c.context);
        }
    }
    // The start position is also read before a layer moves it: with 10 positions behind and t = 3,
    // all layers rotate by positions 10, 11 and 12.
    const RotaryEmbedding rope = RotaryEmbedding::make(head_dim_, state.position(), t, max_period_);
    Tensor x = x_in;
    const size_t steps = std::min(layers_.size(), state.layers.size());
    for (size_t i = 0; i < steps; ++i) {
        const log::Span span(span_target, "transformer-layer");
        const StreamingTransformerLayer& layer = layers_[i];
        const Tensor h = layer.norm1.forward(x);
        Tensor a;
        if (const auto* flow = std::get_if<StreamingMultiheadAttention>(&layer.self_attn)) {
            auto* s = std::get_if<StreamingMHAState>(&state.layers[i]);
            if (!s) fail("attention kind and state type mismatch");
            const log::Span attn(span_target, "attn");
            a = flow->forward(h, rope, *s, mask);
        } else {
            auto* c = std::get_if<KvCache>(&state.layers[i]);
            if (!c) fail("attention kind and state type mismatch");
            a = std::get<MimiStreamingMultiheadAttention>(layer.self_attn).forward(h, rope, *c, mask);
        }
        x = layer.finish(x, std::move(a));
    }
    return x;
}

// Tests what step_rows depends on without changing a state. Each layer's filled count must be
// below its budget, so that no write runs out of room halfway, with some streams already advanced.
bool StreamingTransformer::can_step_rows(std::span<StreamingTransformerState* const> states) const {
    for (const StreamingTransformerLayer& layer : layers_)
        if (!std::holds_alternative<StreamingMultiheadAttention>(layer.self_attn)) return false;
    for (size_t r = 0; r < states.size(); ++r) {
        if (states[r]->layers.size() != layers_.size()) return false;
        for (size_t i = 0; i < layers_.size(); ++i) {
            const auto* s = std::get_if<StreamingMHAState>(&states[r]->layers[i]);
            if (!s || s->keys.rank() != 4 || s->keys.shape()[0] != 1 || s->filled >= s->budget()) return false;
            // Compares each pair of streams once, at the same layer. Copied states share buffers,
            // and two with equal filled counts would write their new position to the same place.
            // The std::get finds its type because earlier streams have passed the check above.
            for (size_t o = 0; o < r; ++o) {
                const auto& other = std::get<StreamingMHAState>(states[o]->layers[i]);
                if (s->keys.shares_storage(other.keys) || s->values.shares_storage(other.values)) return false;
            }
        }
    }
    return true;
}

Tensor StreamingTransformer::step_rows(const Tensor& x, std::span<StreamingTransformerState* const> states) const {
    if (x.rank() != 3 || x.shape()[0] != states.size() || x.shape()[1] != 1)
        fail("transformer: " + std::to_string(states.size()) + " streams stepped with " +
             tensor::shape_text(x.shape()));
    if (!can_step_rows(states)) fail("transformer: these states cannot be stepped together");
    std::vector<RotaryEmbedding> ropes;
    // Each stream has its own position, read before layer 0 raises it; one may be at 5 while
    // another is at 40.
    for (const StreamingTransformerState* s : states)
        ropes.push_back(RotaryEmbedding::make(head_dim_, s->position(), 1, max_period_));
    std::vector<StreamingMHAState*> entries(states.size());
    Tensor y = x;
    for (size_t i = 0; i < layers_.size(); ++i) {
        const StreamingTransformerLayer& layer = layers_[i];
        for (size_t r = 0; r < states.size(); ++r) entries[r] = &std::get<StreamingMHAState>(states[r]->layers[i]);
        Tensor a =
            std::get<StreamingMultiheadAttention>(layer.self_attn).step_rows(layer.norm1.forward(y), ropes, entries);
        y = layer.finish(y, std::move(a));
    }
    return y;
}

std::vector<LayerQ8> StreamingTransformer::prepare_q8() const {
    std::vector<LayerQ8> out;
    for (const StreamingTransformerLayer& l : layers_) out.push_back(l.prepare_q8());
    return out;
}

void StreamingTransformer::apply_q8(std::vector<LayerQ8> copies) {
    const size_t n = std::min(copies.size(), layers_.size());
    for (size_t i = 0; i < n; ++i) {
        StreamingTransformerLayer& l = layers_[i];
        if (auto* a = std::get_if<MimiStreamingMultiheadAttention>(&l.self_attn)) {
            a->in_proj_q8 = std::move(copies[i].in_proj);
            a->out_proj_q8 = std::move(copies[i].out_proj);
        }
        l.linear1_q8 = std::move(copies[i].linear1);
        l.linear2_q8 = std::move(copies[i].linear2);
    }
}

// ---- projected transformer ---------------------------------------------------------------------------

ProjectedTransformer ProjectedTransformer::load(const WeightPath& path, size_t input_width,
                                                const std::vector<size_t>& output_widths, size_t d_model,
                                                size_t num_heads, size_t num_layers, std::optional<double> layer_scale,
                                                size_t context, float max_period, size_t dim_feedforward) {
    ProjectedTransformer p;
    p.transformer_ = StreamingTransformer::load(path.pp("transformer"), d_model, num_heads, num_layers, layer_scale,
                                                dim_feedforward, context, max_period, std::nullopt);
    if (input_width != d_model) p.input_proj_ = load_linear(path, "input_proj", input_width, d_model);
    for (size_t j = 0; j < output_widths.size(); ++j) {
        // The index counts all outputs, those without a projection too: with d_model 512 and
        // widths 512 and 256, the only weight is read from output_proj.1.
        if (output_widths[j] == d_model) p.output_projs_.emplace_back(std::nullopt);
        else p.output_projs_.emplace_back(load_linear(path.pp("output_proj"), std::to_string(j), d_model, output_widths[j]));
    }
    return p;
}

std::vector<Tensor> ProjectedTransformer::forward(const Tensor& x, StreamingTransformerState& state) const {
    const log::Span span(span_target, "transformer");
    // The stack wants positions on axis 1 and channels last, so the two axes are swapped on entry
    // and swapped back for each output. All outputs start from the same y.
    Tensor y = x.transpose(1, 2).contiguous();
    if (input_proj_) y = input_proj_->forward(y);
    y = transformer_.forward(y, state);
    std::vector<Tensor> out;
    for (const std::optional<Linear>& proj : output_projs_) {
        const Tensor z = proj ? proj->forward(y) : y;
        out.push_back(z.transpose(1, 2).contiguous());
    }
    return out;
}

}  // namespace stts
