// A plain double-precision streaming transformer for the voice engine's tests, written from its
// statement: pre-norm layers, rotary attention over all earlier positions or the last `window` of them,
// optional layer scales, the exact or tanh GELU; and random weights stored under the loader's keys.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "stts_test.h"

namespace stts_test {

using Mat = std::vector<std::vector<double>>;  // rows of a sequence: [position][feature]

inline Tensor random(const Shape& shape, std::mt19937& rng, float scale) {
    return morvel_test::stts_random(shape, rng, scale);
}

// ---- the reference, in double --------------------------------------------------------------------

inline std::vector<double> vec(const Tensor& t) {
    // Every float is exactly representable as a double, so the reference works from the same
    // weights as the code under test, with no rounding added.
    const std::vector<float> f = t.to_vector();
    return std::vector<double>(f.begin(), f.end());
}

// y = W x for W (out, in) stored row-major.
inline std::vector<double> matvec(const std::vector<double>& w, size_t out, size_t in, const std::vector<double>& x) {
    std::vector<double> y(out, 0.0);
    for (size_t o = 0; o < out; ++o)
        for (size_t i = 0; i < in; ++i) y[o] += w[o * in + i] * x[i];
    return y;
}

// Layer normalisation over the features of one position. The variance divides by the number of
// features, not by one less.
inline std::vector<double> norm(const std::vector<double>& x, const std::vector<double>& w,
                                const std::vector<double>& b) {
    double mean = 0, var = 0;
    for (double v : x) mean += v / double(x.size());
    for (double v : x) var += (v - mean) * (v - mean) / double(x.size());
    std::vector<double> y(x.size());
    // The small term under the root keeps a constant row from dividing by zero; such a row comes
    // out as b.
    for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
    return y;
}

// Turns each pair of neighbouring features by an angle that grows with the position and shrinks
// along the head. With four features and a period of 10000 the first pair turns by pos and the
// second by pos / 100. Position 0 changes nothing.
inline void rotate(std::vector<double>& head, size_t pos, float max_period) {
    const size_t half = head.size() / 2;
    for (size_t i = 0; i < half; ++i) {
        const double inv = 1.0 / std::pow(double(max_period), double(i) / double(half));
        const double a = double(pos) * inv, c = std::cos(a), s = std::sin(a);
        // Both old values are saved first, because the second result still needs the x0 that the
        // first assignment overwrites.
        const double x0 = head[2 * i], x1 = head[2 * i + 1];
        head[2 * i] = x0 * c - x1 * s;
        head[2 * i + 1] = x1 * c + x0 * s;
    }
}

// Matrices are flat and row-major, as matvec reads them. ls1 and ls2 stay empty without layer
// scales, so reference() may be told to use them only if make_weights() filled them.
struct RefLayer {
    std::vector<double> in_w, out_w, n1w, n1b, n2w, n2b, l1, l2, ls1, ls2;
};

// A whole sequence through the layers: each position sees itself and the earlier ones (all of them,
// or the last `window` with a window).
inline Mat reference(const Mat& input, const std::vector<RefLayer>& layers, size_t d, size_t heads, size_t kv_heads,
                     size_t ff, size_t window, bool tanh_gelu, bool layer_scale) {
    // heads must divide d, and kv_heads must divide heads. With d 8, 4 heads and 2 key/value
    // heads, a head has 2 features, each key/value head serves 2 query heads, and the projection
    // yields 8 + 2 * 4 = 16 values.
    const size_t hd = d / heads, n = input.size(), r = heads / kv_heads, kvw = kv_heads * hd;
    Mat x = input;
    for (const RefLayer& L : layers) {
        Mat q(n), k(n), v(n);
        for (size_t p = 0; p < n; ++p) {
            const std::vector<double> h = norm(x[p], L.n1w, L.n1b);
            const std::vector<double> qkv = matvec(L.in_w, d + 2 * kvw, d, h);
            q[p].assign(d, 0), k[p].assign(d, 0), v[p].assign(d, 0);
            for (size_t head = 0; head < heads; ++head) {
                // Neighbouring query heads share keys and values: with r of 2, heads 0 and 1 use
                // set 0, heads 2 and 3 set 1. Copying the shared set for each head lets the
                // attention below index all three by head.
                const size_t kvh = head / r;
                // The projection holds d query values, then kvw key values, then kvw value values.
                std::vector<double> qh(qkv.begin() + long(head * hd), qkv.begin() + long(head * hd + hd));
                std::vector<double> kh(qkv.begin() + long(d + kvh * hd), qkv.begin() + long(d + kvh * hd + hd));
                // Only queries and keys are rotated. Their dot product then depends on the
                // distance between two positions, not on where they stand.
                rotate(qh, p, 10000.0f);
                rotate(kh, p, 10000.0f);
                for (size_t j = 0; j < hd; ++j) {
                    q[p][head * hd + j] = qh[j];
                    k[p][head * hd + j] = kh[j];
                    v[p][head * hd + j] = qkv[d + kvw + kvh * hd + j];
                }
            }
        }
        Mat next(n);
        for (size_t p = 0; p < n; ++p) {
            std::vector<double> o(d, 0.0);
            for (size_t head = 0; head < heads; ++head) {
                // A window of 0 means no limit. With a window of 3, position 5 sees 3, 4 and 5.
                // The comparison comes first because the unsigned subtraction would wrap at early
                // positions.
                const size_t first = window ? (p + 1 > window ? p + 1 - window : 0) : 0;
                std::vector<double> s;
                double top = -1e300;
                for (size_t j = first; j <= p; ++j) {
                    double dot = 0;
                    for (size_t e = 0; e < hd; ++e) dot += q[p][head * hd + e] * k[j][head * hd + e];
                    s.push_back(dot / std::sqrt(double(hd)));
                    top = std::max(top, s.back());
                }
                double total = 0;
                // Each score is replaced by its exponential and summed in one pass. Subtracting
                // the largest score makes the largest exponential 1, so none overflows, and the
                // ratio to the total is unchanged.
                for (double& e : s) total += e = std::exp(e - top);
                for (size_t j = first; j <= p; ++j)
                    for (size_t e = 0; e < hd; ++e) o[head * hd + e] += s[j - first] / total * v[j][head * hd + e];
            }
            std::vector<double> a = matvec(L.out_w, d, d, o);
            std::vector<double> x1(d);
            // The attention result is added to the input as it was before normalisation.
            for (size_t i = 0; i < d; ++i) x1[i] = x[p][i] + a[i] * (layer_scale ? L.ls1[i] : 1.0);
            std::vector<double> f = matvec(L.l1, ff, d, norm(x1, L.n2w, L.n2b));
            for (double& e : f)
                e = tanh_gelu ? 0.5 * e * (1 + std::tanh(std::sqrt(2 / M_PI) * (e + 0.044715 * e * e * e)))
                              : 0.5 * e * (1 + std::erf(e / std::sqrt(2.0)));
            const std::vector<double> g = matvec(L.l2, d, ff, f);
            next[p].resize(d);
            // The second sum starts from x1, so it already includes the attention step.
            for (size_t i = 0; i < d; ++i) next[p][i] = x1[i] + g[i] * (layer_scale ? L.ls2[i] : 1.0);
        }
        x = std::move(next);
    }
    return x;
}

// Random weights for a stack, stored under the keys the loader reads, and their double copies.
inline std::vector<RefLayer> make_weights(WeightSource& source, const std::string& prefix, size_t layers, size_t d,
                                          size_t qkv_out, size_t ff, bool layer_scale, std::mt19937& rng) {
    std::vector<RefLayer> out;
    for (size_t i = 0; i < layers; ++i) {
        const std::string p = prefix + "layers." + std::to_string(i) + ".";
        // Stores a tensor and returns its double copy after the shift, so loader and reference get
        // the same numbers. Each call advances the generator, so changing the order of the calls
        // changes the weights.
        auto put = [&](const std::string& key, const Shape& shape, float scale, float add = 0.0f) {
            Tensor t = random(shape, rng, scale);
            if (add != 0.0f) t = stts::tensor::add_scalar(t, add);
            source.insert(p + key, t);
            return vec(t);
        };
        RefLayer L;
        // qkv_out has to equal the d + 2 * kvw that reference() computes from its head counts.
        L.in_w = put("self_attn.in_proj.weight", {qkv_out, d}, 0.3f);
        L.out_w = put("self_attn.out_proj.weight", {d, d}, 0.3f);
        L.n1w = put("norm1.weight", {d}, 0.1f, 1.0f);
        L.n1b = put("norm1.bias", {d}, 0.1f);
        L.n2w = put("norm2.weight", {d}, 0.1f, 1.0f);
        L.n2b = put("norm2.bias", {d}, 0.1f);
        L.l1 = put("linear1.weight", {ff, d}, 0.3f);
        L.l2 = put("linear2.weight", {d, ff}, 0.3f);
        if (layer_scale) {
            L.ls1 = put("layer_scale_1.scale", {d}, 0.3f, 0.5f);
            L.ls2 = put("layer_scale_2.scale", {d}, 0.3f, 0.5f);
        }
        out.push_back(std::move(L));
    }
    return out;
}

// Reads only the first sequence of the batch.
inline Mat rows_of(const Tensor& x) {  // (1, n, d)
    Mat m(x.shape()[1]);
    for (size_t p = 0; p < m.size(); ++p) m[p] = vec(x.select(0, 0).select(0, p));
    return m;
}

inline double largest(const Mat& m) {
    double top = 0;
    for (const auto& row : m)
        for (double v : row) top = std::max(top, std::fabs(v));
    return top;
}

// Row p of got is compared with row from + p of want, so a later chunk of a stream can be checked
// against the whole sequence. want needs at least from + n rows. A failed ASSERT_NEAR leaves this
// function at the first difference, but the calling test goes on.
inline void expect_rows(const Tensor& got, const Mat& want, size_t from, double tol, const std::string& what) {
    const Mat g = rows_of(got);
    for (size_t p = 0; p < g.size(); ++p)
        for (size_t i = 0; i < g[p].size(); ++i)
            ASSERT_NEAR(g[p][i], want[from + p][i], tol) << what << " position " << from + p;
}

}  // namespace stts_test
