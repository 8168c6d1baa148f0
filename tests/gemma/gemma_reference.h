// A plain double-precision Gemma 4 network written from its statement, for the tests: the model file's
// tables dequantised, products over inputs quantised the way the kernels quantise them, keys and values
// kept as halves; with a model given, its add-on, neuron overlays, steering and position mask as well.
#pragma once
#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gemma/gemma4.h"
#include "maker/maker.h"
#include "runtime/model.h"

namespace gemma_test {

// Computes the network one token at a time, so a test can hold its hidden vector and scores
// against those of the model it checks. The constructor copies shape and settings from a loaded
// model but reads the weights again from that model's file. A step turns the token into the vector
// x, and each layer adds its attention, feed-forward and per-layer input terms to it. K and V
// carry keys and values from one step to the next, so positions must be fed in order from 0. The
// helpers quantise, normalise and rotate along that path.
struct Reference {
    struct Layer {
        std::vector<float> attn_norm, post_attn, ffn_norm, post_ffn, q_norm, k_norm, post_norm;
        float out_scale = 1;
        std::vector<std::vector<float>> q, k, v, o, gate, up, down, inp_gate, proj;
        // A layer with `sliding` attends only to the last `window` positions; one without `own`
        // makes no keys or values and reads those of layer `source`.
        bool sliding = false, own = false;
        int d = 0, source = 0;
    };
    int n_embd, n_per, n_layers, heads, kv, window, n_words, n_own;
    float eps, softcap, base, base_swa;
    std::vector<std::vector<float>> words, plp, ple;
    std::vector<float> out_norm, pl_norm, freqs;
    std::vector<Layer> layers;
    // A row holds kv groups of d values one after another, so group k starts at k * d. Layers that
    // share another's memory keep theirs empty.
    std::vector<std::vector<std::vector<float>>> K, V;  // per layer with memory: [position][values]
    // Called in each layer of a step with the feed-forward activations (as made, and after the overlays)
    // and the down product, when set.
    std::function<void(int L, const std::vector<double>& act, const std::vector<double>& edited,
                       const std::vector<double>& down)>
        tap;

    // Rows are found by the tensor's byte stride and decoded by its type, so the result no longer
    // depends on the file staying open.
    static std::vector<std::vector<float>> rows(vek_file& f, const std::string& name) {
        vek_tensor* t = f.get(name, true);
        std::vector<std::vector<float>> out;
        for (int64_t r = 0; r < t->ne[1]; ++r)
            out.push_back(maker_dequantize(t->type, static_cast<const uint8_t*>(t->data) + r * t->nb[1], t->ne[0]));
        return out;
    }
    // Reads the bytes as 32-bit floats with no conversion, so it suits only tensors stored that
    // way; tables of other types go through rows().
    static std::vector<float> vec(vek_file& f, const std::string& name) {
        vek_tensor* t = f.get(name, true);
        const float* p = static_cast<const float*>(t->data);
        return std::vector<float>(p, p + t->nelements());
    }

    explicit Reference(const vek_gemma4& m) {
        vek_file f;
        if (!f.load(m.path, false, false)) throw std::runtime_error("cannot read " + m.path);
        n_embd = m.n_embd, n_per = m.n_per_layer, n_layers = m.n_layers, heads = m.n_heads, kv = m.n_kv_heads;
        window = m.window, n_words = m.n_words, n_own = m.n_own, eps = m.rms_eps, softcap = m.softcap;
        base = m.rope_base, base_swa = m.rope_base_swa;
        words = rows(f, "token_embd.weight");
        plp = rows(f, "per_layer_model_proj.weight");
        ple = rows(f, "per_layer_token_embd.weight");
        out_norm = vec(f, "output_norm.weight");
        pl_norm = vec(f, "per_layer_proj_norm.weight");
        freqs = vec(f, "rope_freqs.weight");
        for (int i = 0; i < n_layers; ++i) {
            const std::string p = "blk." + std::to_string(i) + ".";
            Layer l;
            l.sliding = m.layers[size_t(i)].sliding;
            l.own = i < n_own;
            l.d = m.layers[size_t(i)].head_width;
            // Sharing layers read the last two owning layers, which must be a sliding one followed
            // by a full one. With n_own 2, sliding layer 2 reads layer 0 and full layer 3 reads
            // layer 1.
            l.source = l.own ? i : (l.sliding ? n_own - 2 : n_own - 1);
            l.attn_norm = vec(f, p + "attn_norm.weight"), l.post_attn = vec(f, p + "post_attention_norm.weight");
            l.ffn_norm = vec(f, p + "ffn_norm.weight"), l.post_ffn = vec(f, p + "post_ffw_norm.weight");
            l.q_norm = vec(f, p + "attn_q_norm.weight"), l.post_norm = vec(f, p + "post_norm.weight");
            l.out_scale = vec(f, p + "layer_output_scale.weight")[0];
            l.q = rows(f, p + "attn_q.weight");
            if (l.own) {
                l.k_norm = vec(f, p + "attn_k_norm.weight");
                l.k = rows(f, p + "attn_k.weight");
                l.v = rows(f, p + "attn_v.weight");
            }
            l.o = rows(f, p + "attn_output.weight");
            l.gate = rows(f, p + "ffn_gate.weight"), l.up = rows(f, p + "ffn_up.weight");
            l.down = rows(f, p + "ffn_down.weight");
            l.inp_gate = rows(f, p + "inp_gate.weight"), l.proj = rows(f, p + "proj.weight");
            layers.push_back(std::move(l));
        }
        K.resize(size_t(n_layers));
        V.resize(size_t(n_layers));
    }

    // The input as the kernels see it: 8-bit codes times block scales.
    static std::vector<double> quantised(const std::vector<double>& x) {
        std::vector<float> f(x.begin(), x.end());
        vek_q8 q;
        q.from(f.data(), int32_t(f.size()));
        std::vector<double> out(x.size());
        // Each block of 32 values shares one scale: value 40 is code 40 times scale 1.
        for (size_t i = 0; i < x.size(); ++i) out[i] = double(q.d[i / 32]) * double(q.q[i]);
        return out;
    }
    static std::vector<double> product(const std::vector<std::vector<float>>& w, const std::vector<double>& x,
                                       bool two_term = false) {
        std::vector<double> q = quantised(x);
        // The second term quantises what the first rounding left over, on scales of its own, and
        // adds it back. An input of 4.3 that came out as 4 gets most of the missing 0.3 returned.
        if (two_term) {
            std::vector<double> rest(x.size());
            for (size_t i = 0; i < x.size(); ++i) rest[i] = x[i] - q[i];
            const std::vector<double> qr = quantised(rest);
            for (size_t i = 0; i < x.size(); ++i) q[i] += qr[i];
        }
        std::vector<double> out(w.size());
        for (size_t r = 0; r < w.size(); ++r) {
            double s = 0;
            for (size_t i = 0; i < q.size(); ++i) s += double(w[r][i]) * q[i];
            out[r] = s;
        }
        return out;
    }
    std::vector<double> norm(const std::vector<double>& v, const std::vector<float>* w) const {
        double ss = 0;
        for (double x : v) ss += x * x;
        // Divides by the root mean square: {3, 4} has mean square 12.5 and becomes about {0.85,
        // 1.13} before the weights. eps keeps an all-zero vector from dividing by zero.
        const double s = 1.0 / std::sqrt(ss / double(v.size()) + double(eps));
        std::vector<double> out(v.size());
        for (size_t i = 0; i < v.size(); ++i) out[i] = s * v[i] * (w ? double((*w)[i]) : 1.0);
        return out;
    }
    // The tanh form of GELU: 0 gives 0, 1 gives about 0.8412, and large negative inputs go to 0.
    static double gelu(double g) {
        return 0.5 * g * (1.0 + std::tanh(0.7978845834732056 * (g + 0.044715 * g * g * g)));
    }
    // Pairs value i with value i + h, not with its neighbour: for d = 4 the pairs are 0 with 2 and
    // 1 with 3. Position 0 leaves the vector as it was.
    void rotate(std::vector<double>& v, int p, bool sliding) const {
        const int d = int(v.size()), h = d / 2;
        for (int i = 0; i < h; ++i) {
            double theta = double(p) * std::pow(double(sliding ? base_swa : base), -2.0 * i / d);
            // Only full layers divide the angle by the file's factors, so freqs needs at least
            // half a full layer's head width of entries.
            if (!sliding) theta /= double(freqs[size_t(i)]);
            // Both values are copied first, because the next line overwrites one that the line
            // after still needs.
            const double a = v[size_t(i)], b = v[size_t(h + i)];
            v[size_t(i)] = a * std::cos(theta) - b * std::sin(theta);
            v[size_t(h + i)] = a * std::sin(theta) + b * std::cos(theta);
        }
    }
    // A round trip through a 16-bit float, which gives stored keys and values the rounding of a
    // memory kept in halves.
    static double half(double x) { return double(vek_h2f(vek_f2h(float(x)))); }

    // y gains the add-on part's terms for input x (part absent: nothing).
    static void addon(const vek_gemma4* m, int L, int part, const std::vector<double>& x, std::vector<double>& y,
                      size_t first = 0) {
        // Parts as step() numbers them: 0 query, 1 key, 2 value, 3 attention output, 4 gate, 5 up,
        // 6 down.
        const vek_gemma4::lora& a = m->addons[size_t(L)][size_t(part)];
        if (!a.in) return;
        const int rank = m->addon_rank;
        std::vector<double> t(static_cast<size_t>(rank));
        // The first table brings x down to `rank` sums and the second brings those up to the
        // outputs. Here x is used as it is, without the 8-bit rounding of product().
        for (int r = 0; r < rank; ++r)
            for (int i = 0; i < a.in; ++i) t[size_t(r)] += double(vek_h2f(a.a[size_t(r * a.in + i)])) * x[size_t(i)];
        for (int o = 0; o < a.out; ++o) {
            double s = 0;
            for (int r = 0; r < rank; ++r) s += double(vek_h2f(a.b[size_t(o * rank + r)])) * t[size_t(r)];
            y[first + size_t(o)] += double(m->addon_scale) * s;
        }
    }
    // The overlays on one layer's activations.
    static void overlays(const vek_gemma4* m, int L, int p, std::vector<double>& act) {
        // The order matters: zero, scale, add, then transplant. An activation of 2 with scale 3
        // and addend 1 becomes 7, and a zeroed one can still be raised by an addend.
        if (!m->overlay_on) return;
        const size_t l = size_t(L);
        if (l < m->zero_lists.size())
            for (int j : m->zero_lists[l]) act[size_t(j)] = 0;
        if (l < m->scale_lists.size())
            for (auto [j, f] : m->scale_lists[l]) act[size_t(j)] *= double(f);
        if (l < m->add_lists.size())
            for (auto [j, v] : m->add_lists[l]) act[size_t(j)] += double(v);
        if (l >= m->transplants.size() || m->transplants[l].rank == 0) return;
        // This holds back the transplant alone; the three lists above have already been applied at
        // any position. A negative answers_from holds it back everywhere.
        if (m->answers_only && (m->answers_from < 0 || p < m->answers_from)) return;
        const vek_gemma4::transplant& t = m->transplants[l];
        const size_t F = act.size();
        // The whole code is summed before any activation changes, so the additions below cannot
        // feed back into it.
        std::vector<double> code(static_cast<size_t>(t.rank));
        for (size_t o = 0; o < code.size(); ++o)
            for (size_t j = 0; j < F; ++j) code[o] += double(t.ta[o * F + j]) * act[j];
        for (size_t j = 0; j < F; ++j) {
            double y = t.tc[j];
            for (size_t o = 0; o < code.size(); ++o) y += code[o] * double(t.tb[o * F + j]);
            // Beyond the limit td only the excess is divided by the gain, and the sign is kept: y
            // = -5 with limit 3 and gain 2 gives -4. Without limits y is added unchanged.
            if (!t.td.empty() && std::fabs(y) > double(t.td[j]))
                y = (y < 0 ? -1 : 1) *
                    ((std::fabs(y) - double(t.td[j])) / double(m->transplant_gain) + double(t.td[j]));
            act[j] += y;
        }
    }

    // Feeds a token at position p; gives the final hidden vector and the scores. With a model, its
    // armed add-on, overlays, steering and position mask change the network as they change its passes.
    std::pair<std::vector<double>, std::vector<double>> step(int token, int p, const vek_gemma4* hooks = nullptr) {
        // Positions before addon_from run without the add-on, so the keys and values they store
        // lack its terms too.
        const bool with_addon = hooks && hooks->addon_on && !hooks->addons.empty() && p >= hooks->addon_from;
        // Positions past the end of the mask count as unmasked.
        auto masked = [&](int j) { return hooks && size_t(j) < hooks->pos_mask.size() && hooks->pos_mask[size_t(j)]; };
        std::vector<double> x(words[size_t(token)].begin(), words[size_t(token)].end());
        for (double& v : x) v *= std::sqrt(double(n_embd));
        // Made once from the scaled embedding, before any layer changes x; layer L's share starts
        // at L * n_per.
        const std::vector<double> P = product(plp, x);
        std::vector<std::vector<double>> pl_in(static_cast<size_t>(n_layers));
        for (int L = 0; L < n_layers; ++L) {
            std::vector<double> v(static_cast<size_t>(n_per));
            for (int j = 0; j < n_per; ++j) v[size_t(j)] = P[size_t(L * n_per + j)] / std::sqrt(double(n_embd));
            const std::vector<double> m = norm(v, &pl_norm);
            // The token's own table row and the normalised projection are summed, and the sum is
            // divided by the root of 2.
            for (int j = 0; j < n_per; ++j)
                pl_in[size_t(L)].push_back(
                    (double(ple[size_t(token)][size_t(L * n_per + j)]) * std::sqrt(double(n_per)) + m[size_t(j)]) /
                    std::sqrt(2.0));
        }
        for (int L = 0; L < n_layers; ++L) {
            Layer& l = layers[size_t(L)];
            const int d = l.d;
            const std::vector<double> a = norm(x, &l.attn_norm);
            std::vector<double> Q = product(l.q, a);
            if (with_addon) addon(hooks, L, 0, a, Q);
            if (l.own) {
                std::vector<double> Kr = product(l.k, a), Vr = product(l.v, a);
                if (with_addon) {
                    addon(hooks, L, 1, a, Kr);
                    addon(hooks, L, 2, a, Vr);
                }
                std::vector<float> krow, vrow;
                for (int h = 0; h < kv; ++h) {
                    std::vector<double> k(Kr.begin() + h * d, Kr.begin() + (h + 1) * d);
                    std::vector<double> v(Vr.begin() + h * d, Vr.begin() + (h + 1) * d);
                    // Keys are normalised with weights, rotated, then rounded to halves; values
                    // are normalised without weights and never rotated.
                    k = norm(k, &l.k_norm);
                    rotate(k, p, l.sliding);
                    v = norm(v, nullptr);
                    for (double e : k) krow.push_back(float(half(e)));
                    for (double e : v) vrow.push_back(float(half(e)));
                }
                // Stored before attention runs, so a position can attend to itself. Feeding an
                // earlier position again drops the rows after it, while skipping ahead would leave
                // empty rows that the loops below may read.
                K[size_t(L)].resize(size_t(p) + 1);
                V[size_t(L)].resize(size_t(p) + 1);
                K[size_t(L)][size_t(p)] = krow;
                V[size_t(L)][size_t(p)] = vrow;
            }
            // A sharing layer finds this position's row already there, because its source is an
            // earlier layer of the same step.
            const auto& Km = K[size_t(l.source)];
            const auto& Vm = V[size_t(l.source)];
            std::vector<double> att(size_t(heads * d));
            // With window 4 at position 10 this is 7, so positions 7 to 10 are attended.
            const int first = l.sliding ? std::max(0, p - window + 1) : 0;
            for (int h = 0; h < heads; ++h) {
                // Neighbouring query heads share a key/value group: with 8 heads and 2 groups,
                // heads 0 to 3 read group 0 and 4 to 7 group 1.
                const int k = h / (heads / kv);
                std::vector<double> q(Q.begin() + h * d, Q.begin() + (h + 1) * d);
                q = norm(q, &l.q_norm);
                rotate(q, p, l.sliding);
                std::vector<double> s;
                double mx = -1e300;
                for (int j = first; j <= p; ++j) {
                    double dot = 0;
                    for (int i = 0; i < d; ++i) dot += q[size_t(i)] * double(Km[size_t(j)][size_t(k * d + i)]);
                    s.push_back(dot);
                    // Subtracting the largest score keeps exp() at 1 or less. Masked positions
                    // stay out of it, or a high masked score could push the allowed ones down to
                    // zero.
                    if (!masked(j)) mx = std::max(mx, dot);
                }
                double total = 0;
                for (int j = first; j <= p; ++j) {
                    double& e = s[size_t(j - first)];
                    total += (e = masked(j) ? 0.0 : std::exp(e - mx));
                }
                // When every position in reach is masked, total is 0 and the head's output stays
                // zero instead of dividing by it.
                for (int j = first; j <= p && total > 0; ++j)
                    for (int i = 0; i < d; ++i)
                        att[size_t(h * d + i)] +=
                            s[size_t(j - first)] / total * double(Vm[size_t(j)][size_t(k * d + i)]);
            }
            // Normalises a block's output and adds it to x at once, so the order of the calls
            // matters: each later block reads the updated x.
            auto add = [&](const std::vector<double>& v, const std::vector<float>& w) {
                const std::vector<double> n = norm(v, &w);
                for (size_t i = 0; i < x.size(); ++i) x[i] += n[i];
            };
            std::vector<double> o = product(l.o, att);
            if (with_addon) addon(hooks, L, 3, att, o);
            add(o, l.post_attn);
            const std::vector<double> f = norm(x, &l.ffn_norm);
            std::vector<double> g = product(l.gate, f), u = product(l.up, f);
            if (with_addon) {
                addon(hooks, L, 4, f, g);
                addon(hooks, L, 5, f, u);
            }
            std::vector<double> act(g.size());
            for (size_t i = 0; i < g.size(); ++i) act[i] = gelu(g[i]) * u[i];
            // The copy is taken before the overlays edit act, and only when a tap will receive it.
            const std::vector<double> made = tap ? act : std::vector<double>();
            if (hooks) overlays(hooks, L, p, act);
            std::vector<double> down = product(l.down, act);
            if (with_addon) addon(hooks, L, 6, act, down);
            if (tap) tap(L, made, act, down);
            add(down, l.post_ffn);
            // Reads x after the attention and feed-forward terms have gone in.
            const std::vector<double> gate = product(l.inp_gate, x, true);
            std::vector<double> b(gate.size());
            for (size_t j = 0; j < b.size(); ++j) b[j] = gelu(gate[j]) * pl_in[size_t(L)][j];
            add(product(l.proj, b, true), l.post_norm);
            // Scales the whole running vector, not just this layer's additions. Steering comes
            // after it, so this layer's scale does not touch the steering values.
            for (double& e : x) e *= double(l.out_scale);
            if (hooks && hooks->steering_from >= 0 && p >= hooks->steering_from && size_t(L) < hooks->steering.size() &&
                hooks->steering[size_t(L)].size() == x.size())
                for (size_t i = 0; i < x.size(); ++i) x[i] += double(hooks->steering[size_t(L)][i]);
        }
        const std::vector<double> hn = norm(x, &out_norm);
        // The table that embeds tokens also scores them, one score a word.
        std::vector<double> scores = product(words, hn);
        // Bounds scores smoothly without changing their order: with a cap of 30, a score of 30
        // becomes about 22.8. A cap of 0 or less leaves them alone.
        if (softcap > 0)
            for (double& s : scores) s = double(softcap) * std::tanh(s / double(softcap));
        return {hn, scores};
    }
};

}  // namespace gemma_test
