// A plain double-precision Orsek language model written from the model's formulas, for the tests: the
// model file's tables dequantised; word pieces or rows of sound in, the hidden vector and the word scores
// out; with `mimic`, table inputs rounded to 8 bits and the caches to halves as the passes do them; with a
// pass's captured layer outputs, each layer compared on its own.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "maker/maker.h"
#include "runtime/gguf.h"
#include "support/read_file.h"

namespace orsek_test {

using vec = std::vector<double>;

// Largest difference relative to the reference's root mean square.
inline double rel_err(const std::vector<float>& got, const vec& want) {
    // Divides the worst single difference by the root mean square of the expected values, so one
    // bad entry can't hide in an average. With want {3, 4} and got {3, 4.5} the mean square is
    // 12.5, the root 3.54 and the result 0.14. got needs at least as many values as want, and want
    // must hold something other than zeros for the quotient to be finite.
    double ss = 0, most = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        ss += want[i] * want[i];
        most = std::max(most, std::fabs(double(got[i]) - want[i]));
    }
    return most / std::sqrt(ss / double(want.size()));
}
inline double rel_err(const std::vector<float>& got, const std::vector<float>& want) {
    return rel_err(got, vec(want.begin(), want.end()));
}

struct ref_table {
    int64_t cols = 0, rows = 0;
    vec w;  // row-major
    // y is cleared and resized before x is read, so the two must be different vectors; x needs at
    // least cols values.
    void times(const vec& x, vec& y) const {
        y.assign(size_t(rows), 0.0);
        for (int64_t r = 0; r < rows; ++r) {
            double s = 0;
            for (int64_t c = 0; c < cols; ++c) s += w[size_t(r * cols + c)] * x[size_t(c)];
            y[size_t(r)] = s;
        }
    }
};

// load fills the tables once, fresh makes an empty state for one stream, and step moves that state
// on by one position. step is const and keeps all that changes in the state, so several streams
// can share one model.
struct ref_model {
    int E = 0, V = 0, H = 0, KV = 0, HD = 0, FF = 0, taps = 0, window = 0;
    double eps = 0, base = 0, base_swa = 0;
    vec freqs;
    ref_table embed;
    vec out_norm;
    struct layer {
        bool conv = false, sliding = false;
        vec an, pan, fn, pfn, qn, kn, conv_w;  // conv_w as stored: channel j, tap t at j x taps + t
        ref_table in, out, q, k, v, gate, o, ffg, ffu, ffd;
    };
    std::vector<layer> layers;
    // Round table inputs to 8 bits per 32 (256 for the word scores) and the caches to halves, as the
    // passes do, so that what is left to compare is the arithmetic itself.
    bool mimic = false;

    // The descriptors in g say where each tensor lies, and bytes holds the whole file they point
    // into. Pointers returned by table go into g and end with it.
    std::unique_ptr<gguf_context> g;
    std::vector<uint8_t> bytes;

    const vek_tensor* table(const std::string& name) const {
        int64_t t = gguf_find_tensor(*g, name);
        return t < 0 ? nullptr : &g->tensors[size_t(t)];
    }
    // A missing tensor marks the test as failed but gives an empty vector, so loading goes on. The
    // shape comes from ne[0] as columns and all other dimensions together as rows.
    vec values(const std::string& name, int64_t* cols = nullptr, int64_t* rows = nullptr) const {
        const vek_tensor* t = table(name);
        EXPECT_NE(t, nullptr) << name;
        if (!t) return {};
        const uint8_t* p = bytes.data() + g->data_offset + t->offset;
        std::vector<float> f = maker_dequantize(t->type, p, t->nelements());
        if (cols) *cols = t->ne[0];
        if (rows) *rows = t->nelements() / t->ne[0];
        return vec(f.begin(), f.end());
    }
    ref_table mat(const std::string& name) const {
        ref_table m;
        m.w = values(name, &m.cols, &m.rows);
        return m;
    }
    int64_t key(const char* k, int64_t def) const {
        int64_t id = gguf_find_key(*g, k);
        return id < 0 ? def : int64_t(gguf_get_val_u32(*g, id));
    }
    double keyf(const char* k, double def) const {
        int64_t id = gguf_find_key(*g, k);
        return id < 0 ? def : double(gguf_get_val_f32(*g, id));
    }

    // The ASSERT returns from this function only, so a caller that must stop on an unreadable file
    // has to check for the failure itself.
    void load(const std::string& path) {
        std::string err;
        g = gguf_init_from_file(path, err);
        ASSERT_TRUE(g) << err;
        const std::string file = morvel_test::read_file(path);
        bytes.assign(file.begin(), file.end());
        embed = mat("token_embd.weight");
        E = int(embed.cols);
        V = int(embed.rows);
        out_norm = values("output_norm.weight");
        // The table is looked up first because values would count its absence as a test failure.
        // Without it freqs stays empty and rotate skips the division.
        if (table("rope_freqs.weight")) freqs = values("rope_freqs.weight");
        H = int(key("orsek.attention.head_count", 16));
        HD = int(key("orsek.attention.key_length", 128));
        window = int(key("orsek.attention.sliding_window", 0));
        taps = int(key("orsek.shortconv.l_cache", 7));
        eps = keyf("orsek.attention.layer_norm_rms_epsilon", 1e-5);
        base = keyf("orsek.rope.freq_base", 1e6);
        base_swa = keyf("orsek.rope.freq_base_swa", 1e4);
        int n = int(key("orsek.block_count", 0));
        int64_t pat = gguf_find_key(*g, "orsek.attention.sliding_window_pattern");
        const uint8_t* bits = pat < 0 ? nullptr : static_cast<const uint8_t*>(gguf_get_arr_data(*g, pat));
        layers.resize(size_t(n));
        for (int i = 0; i < n; ++i) {
            layer& L = layers[size_t(i)];
            std::string p = "blk." + std::to_string(i) + ".";
            L.an = values(p + "attn_norm.weight");
            L.pan = values(p + "post_attention_norm.weight");
            L.fn = values(p + "ffn_norm.weight");
            L.pfn = values(p + "post_ffw_norm.weight");
            // A layer's kind is not stored as a key: it is a convolution layer exactly when its
            // convolution tensor exists.
            L.conv = table(p + "shortconv.conv.weight") != nullptr;
            if (L.conv) {
                L.conv_w = values(p + "shortconv.conv.weight");
                L.in = mat(p + "shortconv.in_proj.weight");
                L.out = mat(p + "shortconv.out_proj.weight");
            } else {
                // With no pattern in the file, or one shorter than the layer count, the layers not
                // covered attend over the full past.
                L.sliding = bits && uint64_t(i) < gguf_get_arr_n(*g, pat) && bits[i];
                L.q = mat(p + "attn_q.weight");
                L.k = mat(p + "attn_k.weight");
                L.v = mat(p + "attn_v.weight");
                L.gate = mat(p + "attn_gate.weight");
                L.o = mat(p + "attn_output.weight");
                L.qn = values(p + "attn_q_norm.weight");
                L.kn = values(p + "attn_k_norm.weight");
                // Taken from the key table's height, for example 512 rows at a head width of 128
                // give 4 key-value heads. One number serves the whole model, so attention layers
                // have to agree on it.
                KV = int(L.k.rows / HD);
            }
            L.ffg = mat(p + "ffn_gate.weight");
            L.ffu = mat(p + "ffn_up.weight");
            L.ffd = mat(p + "ffn_down.weight");
            FF = int(L.ffg.rows);
        }
    }

    struct state {
        std::vector<std::vector<vec>> K, Vv;  // per layer (attention), per row: KV x HD
        std::vector<vec> conv;                // per layer: taps-1 rows of E, oldest first
        int pos = 0;
        vec hidden, logits;
    };
    // Convolution layers start with taps - 1 rows of zeros, as if silence came before the first
    // position; attention layers start with no rows, so that row r of a cache is position r.
    state fresh() const {
        state s;
        s.K.resize(layers.size());
        s.Vv.resize(layers.size());
        s.conv.resize(layers.size());
        for (size_t i = 0; i < layers.size(); ++i)
            if (layers[i].conv) s.conv[i].assign(size_t((taps - 1) * E), 0.0);
        return s;
    }

    // Scales a slice to a root mean square of about 1, then weights it. off moves only the reading
    // of x, not of w, so all heads of a layer use the same n weights. eps inside the root keeps an
    // all-zero slice at zero instead of dividing by zero.
    vec norm(const vec& x, const double* w, size_t off, size_t n) const {
        double ss = 0;
        for (size_t i = 0; i < n; ++i) ss += x[off + i] * x[off + i];
        double inv = 1.0 / std::sqrt(ss / double(n) + eps);
        vec y(n);
        for (size_t i = 0; i < n; ++i) y[i] = x[off + i] * inv * w[i];
        return y;
    }
    // Value i turns together with value i + half, not with its neighbour. The angle grows with the
    // position and shrinks with i, and position 0 changes nothing.
    void rotate(vec& x, int p, bool sliding) const {
        const int half = HD / 2;
        for (int i = 0; i < half; ++i) {
            double th = double(p) * std::pow(sliding ? base_swa : base, -2.0 * i / HD);
            // Only layers with full attention use the stored frequency factors; sliding layers
            // have their own base and no factors.
            if (!sliding && !freqs.empty()) th /= freqs[size_t(i)];
            double c = std::cos(th), s = std::sin(th), a = x[size_t(i)], b = x[size_t(i + half)];
            x[size_t(i)] = a * c - b * s;
            x[size_t(i + half)] = a * s + b * c;
        }
    }
    static double sigmoid(double a) { return 1.0 / (1.0 + std::exp(-a)); }
    // Each block of `block` values becomes d x round(x / d), d = largest magnitude / 127.
    vec cut(vec x, size_t block) const {
        if (!mimic) return x;
        // Values after the last whole block are left unrounded.
        for (size_t b = 0; b + block <= x.size(); b += block) {
            double m = 0;
            for (size_t i = b; i < b + block; ++i) m = std::max(m, std::fabs(x[i]));
            const double d = m / 127.0;
            // With a largest magnitude of 1.27 the step d is 0.01, so 0.126 becomes 13 steps, or
            // 0.13. A block of zeros has d = 0 and would otherwise give 0 / 0.
            for (size_t i = b; i < b + block; ++i) x[i] = d == 0 ? 0.0 : std::nearbyint(x[i] / d) * d;
        }
        return x;
    }
    double half(double x) const { return mimic ? double(maker_h2f(maker_f2h(float(x)))) : x; }

    // One position: a word (token >= 0) or a row. With `forced` (layers x E floats: what the pass's
    // layers put out, from its capture) every layer after the first starts from the pass's own input
    // and the final norm from the pass's last output, so that differences do not compound from layer
    // to layer; the largest difference of a layer's output is kept in *layer_err.
    struct layer_diff {
        double worst = 0;  // the largest difference of one layer's output
        int over = 0;      // layer outputs that differ by more than 0.1%
        int total = 0;
    };
    // With token >= 0 the input is that word's embedding and row is not read; otherwise row must
    // hold E floats. s.logits is written only when scores is set and keeps its earlier content
    // otherwise.
    void step(state& s, int token, const float* row, bool scores, const float* forced = nullptr,
              layer_diff* layer_err = nullptr) const {
        vec x(static_cast<size_t>(E), 0.0);
        for (int i = 0; i < E; ++i) x[size_t(i)] = token >= 0 ? embed.w[size_t(token) * E + size_t(i)] : double(row[i]);
        const int p = s.pos;
        for (size_t li = 0; li < layers.size(); ++li) {
            const layer& L = layers[li];
            if (forced && li > 0)
                for (int i = 0; i < E; ++i) x[size_t(i)] = forced[(li - 1) * size_t(E) + size_t(i)];
            vec h = norm(x, L.an.data(), 0, size_t(E)), blk;
            if (L.conv) {
                vec m;
                // The input projection gives three parts of E values: the first and third are
                // multiplied to form the convolution's input, the second scales its output.
                L.in.times(cut(h, 32), m);
                vec y(static_cast<size_t>(E), 0.0);
                vec& st = s.conv[li];
                for (int i = 0; i < E; ++i) {
                    double bx = m[size_t(i)] * m[size_t(2 * E + i)];
                    // The present position takes the last tap and stored row t takes tap t. With 7
                    // taps, rows 0 to 5 use taps 0 to 5 and the new product uses tap 6.
                    double acc = bx * L.conv_w[size_t(i * taps + taps - 1)];
                    for (int t = 0; t < taps - 1; ++t) acc += st[size_t(t * E + i)] * L.conv_w[size_t(i * taps + t)];
                    y[size_t(i)] = acc * m[size_t(E + i)];
                }
                // The shift comes after the sums, which still need the oldest row. It runs from
                // old to new, so each row is copied before it is overwritten.
                for (int t = 0; t + 2 < taps; ++t)
                    for (int i = 0; i < E; ++i) st[size_t(t * E + i)] = st[size_t((t + 1) * E + i)];
                for (int i = 0; i < E; ++i) st[size_t((taps - 2) * E + i)] = m[size_t(i)] * m[size_t(2 * E + i)];
                L.out.times(cut(y, 32), blk);
            } else {
                vec q, k, v, gt;
                vec hq = cut(h, 32);
                L.q.times(hq, q);
                L.k.times(hq, k);
                L.v.times(hq, v);
                L.gate.times(hq, gt);
                // Values are rounded before they are stored, keys after norm and rotation, so the
                // rounding falls on what the cache holds.
                for (double& e : v) e = half(e);
                vec krow(static_cast<size_t>(KV * HD), 0.0);
                for (int g = 0; g < KV; ++g) {
                    vec kk = norm(k, L.kn.data(), size_t(g * HD), size_t(HD));
                    rotate(kk, p, L.sliding);
                    for (double& e : kk) e = half(e);
                    std::copy(kk.begin(), kk.end(), krow.begin() + g * HD);
                }
                // Keys are stored already rotated for their own position and are not turned again
                // later. The push comes before the scoring, since a position also attends to
                // itself.
                s.K[li].push_back(krow);
                s.Vv[li].push_back(v);
                vec att(static_cast<size_t>(H * HD), 0.0);
                // A window of 4 at position 10 starts at row 7, giving rows 7 to 10. Older rows
                // stay in the cache and are just not read, which keeps row numbers equal to
                // positions.
                const int first = (L.sliding && window > 0) ? std::max(0, p - window + 1) : 0;
                for (int hh = 0; hh < H; ++hh) {
                    // Neighbouring query heads share a key-value head: with 16 heads and 4
                    // key-value heads, heads 0 to 3 read head 0. H must be a multiple of KV.
                    const int g = hh / (H / KV);
                    vec qq = norm(q, L.qn.data(), size_t(hh * HD), size_t(HD));
                    rotate(qq, p, L.sliding);
                    vec sc;
                    double mx = -1e300;
                    for (int r = first; r <= p; ++r) {
                        double d = 0;
                        for (int e = 0; e < HD; ++e) d += qq[size_t(e)] * s.K[li][size_t(r)][size_t(g * HD + e)];
                        sc.push_back(d / std::sqrt(double(HD)));
                        mx = std::max(mx, sc.back());
                    }
                    // Subtracting the largest score makes the largest term exactly 1, so exp can't
                    // overflow and the sum can't be zero.
                    double sum = 0;
                    for (double& e : sc) sum += (e = std::exp(e - mx));
                    for (int e = 0; e < HD; ++e) {
                        double o = 0;
                        for (int r = first; r <= p; ++r)
                            o += sc[size_t(r - first)] / sum * s.Vv[li][size_t(r)][size_t(g * HD + e)];
                        att[size_t(hh * HD + e)] = o * sigmoid(gt[size_t(hh)]);
                    }
                }
                L.o.times(cut(att, 32), blk);
            }
            vec add = norm(blk, L.pan.data(), 0, size_t(E));
            for (int i = 0; i < E; ++i) x[size_t(i)] += add[size_t(i)];
            vec f = norm(x, L.fn.data(), 0, size_t(E)), gg, uu, dd;
            f = cut(f, 32);
            L.ffg.times(f, gg);
            L.ffu.times(f, uu);
            // Both uses of gg on the right read the value from before the assignment, so the gate
            // is a x sigmoid(a), times the up projection.
            for (int i = 0; i < FF; ++i) gg[size_t(i)] = gg[size_t(i)] * sigmoid(gg[size_t(i)]) * uu[size_t(i)];
            L.ffd.times(cut(gg, 32), dd);
            add = norm(dd, L.pfn.data(), 0, size_t(E));
            for (int i = 0; i < E; ++i) x[size_t(i)] += add[size_t(i)];
            if (forced && layer_err) {
                // Captured row li is the value after both additions of the layer, which is what x
                // holds here.
                std::vector<float> got(forced + li * size_t(E), forced + (li + 1) * size_t(E));
                const double e = rel_err(got, x);
                layer_err->worst = std::max(layer_err->worst, e);
                layer_err->over += e > 1e-3;
                layer_err->total += 1;
            }
        }
        // Reads the last captured row, so a forced run needs at least one layer.
        if (forced)
            for (int i = 0; i < E; ++i) x[size_t(i)] = forced[(layers.size() - 1) * size_t(E) + size_t(i)];
        s.hidden = norm(x, out_norm.data(), 0, size_t(E));
        // The embedding table doubles as the output table, one score per word.
        if (scores) embed.times(cut(s.hidden, 256), s.logits);
        // Moved only after the last layer, because every layer must rotate and cache for the same
        // position.
        s.pos += 1;
    }
};

}  // namespace orsek_test
