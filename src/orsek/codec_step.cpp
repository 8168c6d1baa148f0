// The codec decoder's transformer step: one frame's codes to six short-time spectra, on every active
// member of the worker team at once (cheap per-position work repeated, products and heads shared out).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "runtime/kit.h"
#include "orsek/codec.h"

namespace {

constexpr int32_t P = 6;  // positions (spectra) per frame; checked against stft_per_frame by the caller

// Position-major rows of width w (row stride `stride`) into value i of position p at i x P + p.
void pack(const float* src, int32_t w, int32_t stride, float* dst) {
    for (int32_t p = 0; p < P; ++p)
        for (int32_t i = 0; i < w; ++i) dst[size_t(i) * P + size_t(p)] = src[size_t(p) * size_t(stride) + size_t(i)];
}

}  // namespace

void vek_codec::product(const vek_q8g& t, int32_t ci, const float* packed, int32_t rows, float* out, int32_t out_stride,
                        const float* bias) {
    const int32_t G = t.padded_rows / 8;
    float res[P * 8];
    for (;;) {
        const int32_t g0 = counters[ci].n.fetch_add(2, std::memory_order_relaxed);
        if (g0 >= G) break;
        for (int32_t g = g0; g < std::min(g0 + 2, G); ++g) {
            vek_q8g_group(t, packed, P, g, res);
            const int32_t n = std::min(8, rows - 8 * g);
            for (int32_t p = 0; p < P; ++p)
                for (int32_t r = 0; r < n; ++r) {
                    const int32_t row = 8 * g + r;
                    out[size_t(p) * size_t(out_stride) + size_t(row)] = res[p * 8 + r] + (bias ? bias[row] : 0.0f);
                }
        }
    }
}

void vek_codec::run(int32_t m, const int32_t* codes) {
    work_area& W = scratch[size_t(m)];
    const int32_t A = std::max(1, team->run_active);
    const int32_t E = n_embd, hd = head_dim, half = head_dim / 2;
    const int32_t q = n_head * hd, kv = n_head_kv * hd, qkv_w = q + 2 * kv;
    const int32_t wide = int32_t(W.normed.size() / P);
    const int32_t t0 = frames_done;
    float* resid = W.resid.data();
    float* normed = W.normed.data();
    float* packed = W.packed.data();
    float* conv_out = packed + size_t(P) * size_t(wide);

    // Input: the codes' codebook rows, the quantiser projection, the input projection; one vector
    // repeated for the six positions. A code outside the codebook gives a zero row.
    float* e = W.embed.data();
    const int32_t ne = n_books * code_dim;
    for (int32_t k = 0; k < n_books; ++k) {
        const int32_t code = codes[k];
        float* dst = e + size_t(k) * size_t(code_dim);
        if (code >= 0 && code < code_rows)
            std::memcpy(dst, codebook.data() + size_t(code) * size_t(code_dim), size_t(code_dim) * sizeof(float));
        else
            std::fill(dst, dst + code_dim, 0.0f);
    }
    float* z = e + ne;
    for (int32_t o = 0; o < quant_out; ++o) {
        const float* w = quant_w.data() + size_t(o) * size_t(ne);
        float s = 0.0f;
        for (int32_t j = 0; j < ne; ++j) s += w[j] * e[j];
        z[o] = quant_b[size_t(o)] + s;
    }
    {
        float res[8];
        for (int32_t g = 0; g < in_proj.padded_rows / 8; ++g) {
            vek_q8g_group(in_proj, z, 1, g, res);
            for (int32_t r = 0; r < 8 && 8 * g + r < E; ++r) resid[8 * g + r] = res[r] + in_bias[size_t(8 * g + r)];
        }
        for (int32_t p = 1; p < P; ++p) std::memcpy(resid + size_t(p) * E, resid, size_t(E) * sizeof(float));
    }

    // Rotary angles of this frame's positions t0 .. t0+5: pair i at (t0 + p) x ratio^i.
    float* rc = W.head.data();
    float* rs = rc + size_t(P) * size_t(half);
    float* qh = rs + size_t(P) * size_t(half);
    float* wts = qh + hd;
    if (half > 0) {
        const float ratio = float(std::pow(double(rope_base), double(-2.0f / float(hd))));
        for (int32_t p = 0; p < P; ++p) {
            float angle = float(t0 + p);
            for (int32_t i = 0; i < half; ++i) {
                rc[p * half + i] = std::cos(angle);
                rs[p * half + i] = std::sin(angle);
                angle = angle * ratio;
            }
        }
    }
    const float inv_sqrt = hd > 0 ? 1.0f / std::sqrt(float(hd)) : 1.0f;
    const int32_t Wn = window;

    for (size_t li = 0; li < layers.size(); ++li) {
        const layer& L = layers[li];
        const int32_t c0 = int32_t(4 * li);
        for (int32_t p = 0; p < P; ++p)
            vek_rms_norm(resid + size_t(p) * E, L.ln1.data(), normed + size_t(p) * E, E, eps);
        pack(normed, E, E, packed);

        if (L.is_conv) {
            product(L.pw1, c0, packed, L.pw1.rows, mix_in.data(), 3 * E, nullptr);
            team->sync();
            // B x X gating over the ln1 rows, then the causal depthwise convolution gated by C.
            for (int32_t p = 0; p < P; ++p) {
                const float* mi = mix_in.data() + size_t(p) * 3 * size_t(E);
                float* bx = normed + size_t(p) * E;
                for (int32_t i = 0; i < E; ++i) bx[i] = mi[i] * mi[2 * E + i];
            }
            const std::vector<float>& state = conv_state[li];
            for (int32_t p = 0; p < P; ++p) {
                const float* mi = mix_in.data() + size_t(p) * 3 * size_t(E);
                for (int32_t ch = 0; ch < E; ++ch) {
                    float y = 0.0f;
                    for (int32_t k = 0; k <= conv_hist; ++k) {
                        const int32_t qrow = p - conv_hist + k;
                        const float x = qrow >= 0 ? normed[size_t(qrow) * E + ch]
                                                  : state[size_t(conv_hist + qrow) * E + size_t(ch)];
                        y += L.conv_w[size_t(k) * E + ch] * x;
                    }
                    conv_out[size_t(p) * E + ch] = y * mi[E + ch];
                }
            }
            pack(conv_out, E, E, packed);
            product(L.pw2, c0 + 1, packed, L.pw2.rows, proj_out.data(), E, nullptr);
            team->sync();
            if (m == 0 && conv_hist > 0) {
                // The history keeps the last conv_hist rows of (old history, this frame's B x X rows).
                float* tmp = conv_tmp.data();
                std::memcpy(tmp, state.data(), size_t(conv_hist) * E * sizeof(float));
                std::memcpy(tmp + size_t(conv_hist) * E, normed, size_t(P) * E * sizeof(float));
                std::memcpy(conv_state[li].data(), tmp + size_t(P) * E, size_t(conv_hist) * E * sizeof(float));
            }
        } else {
            product(L.qkv, c0, packed, L.qkv.rows, mix_in.data(), qkv_w, nullptr);
            team->sync();
            // This member's key and value rows: the window's cached rows, then the frame's six.
            float* K = W.keys.data();
            float* V = W.values.data();
            std::memcpy(K, k_cache[li].data(), size_t(Wn - 1) * kv * sizeof(float));
            std::memcpy(V, v_cache[li].data(), size_t(Wn - 1) * kv * sizeof(float));
            for (int32_t p = 0; p < P; ++p) {
                const float* row = mix_in.data() + size_t(p) * qkv_w;
                float* kr = K + size_t(Wn - 1 + p) * kv;
                for (int32_t j = 0; j < n_head_kv; ++j) {
                    vek_rms_norm(row + q + j * hd, L.k_norm.data(), kr + j * hd, hd, eps);
                    vek_rotate_half(kr + j * hd, half, rc + p * half, rs + p * half);
                }
                std::memcpy(V + size_t(Wn - 1 + p) * kv, row + q + kv, size_t(kv) * sizeof(float));
            }
            const int32_t group = n_head / n_head_kv;
            for (int32_t h = m; h < n_head; h += A) {
                const int32_t j = h / group;
                const float* gw = L.gate.data() + size_t(h) * E;
                for (int32_t p = 0; p < P; ++p) {
                    vek_rms_norm(mix_in.data() + size_t(p) * qkv_w + h * hd, L.q_norm.data(), qh, hd, eps);
                    vek_rotate_half(qh, half, rc + p * half, rs + p * half);
                    float mx = -INFINITY;
                    for (int32_t i = 0; i < Wn; ++i) {
                        const int32_t a = t0 + p - (Wn - 1) + i;
                        float s = -INFINITY;
                        if (a >= 0) {
                            const float* kr = K + size_t(p + i) * kv + j * hd;
                            float d = 0.0f;
                            for (int32_t k = 0; k < hd; ++k) d += qh[k] * kr[k];
                            s = d * inv_sqrt;
                        }
                        wts[i] = s;
                        mx = std::max(mx, s);
                    }
                    float S = 0.0f;
                    for (int32_t i = 0; i < Wn; ++i) {
                        wts[i] = wts[i] < -FLT_MAX ? 0.0f : vek_exp_exact(wts[i] - mx);
                        S += wts[i];
                    }
                    float d = 0.0f;
                    const float* nr = normed + size_t(p) * E;
                    for (int32_t k = 0; k < E; ++k) d += gw[k] * nr[k];
                    const float gate = 1.0f / (1.0f + vek_exp_exact(-d));
                    float* dst = inner.data() + size_t(p) * q + h * hd;
                    for (int32_t v = 0; v < hd; ++v) {
                        float acc = 0.0f;
                        for (int32_t i = 0; i < Wn; ++i) acc += wts[i] * V[size_t(p + i) * kv + j * hd + v];
                        dst[v] = (acc / S) * gate;
                    }
                }
            }
            team->sync();
            if (m == 0) {
                std::memcpy(k_cache[li].data(), K + size_t(P) * kv, size_t(Wn - 1) * kv * sizeof(float));
                std::memcpy(v_cache[li].data(), V + size_t(P) * kv, size_t(Wn - 1) * kv * sizeof(float));
            }
            pack(inner.data(), q, q, packed);
            product(L.attn_out, c0 + 1, packed, L.attn_out.rows, proj_out.data(), E, nullptr);
            team->sync();
        }
        for (int32_t p = 0; p < P; ++p) {
            float* t = normed + size_t(p) * E;
            vek_rms_norm(proj_out.data() + size_t(p) * E, L.attn_post_norm.data(), t, E, eps);
            for (int32_t i = 0; i < E; ++i) resid[size_t(p) * E + i] += t[i];
        }

        // Feed-forward block.
        for (int32_t p = 0; p < P; ++p)
            vek_rms_norm(resid + size_t(p) * E, L.ln2.data(), normed + size_t(p) * E, E, eps);
        pack(normed, E, E, packed);
        {
            const int32_t G = L.gate_up.padded_rows / 8;
            float a[P * 8], b[P * 8];
            for (;;) {
                const int32_t g = counters[c0 + 2].n.fetch_add(2, std::memory_order_relaxed);
                if (g >= G) break;
                vek_q8g_group(L.gate_up, packed, P, g, a);
                vek_q8g_group(L.gate_up, packed, P, g + 1, b);
                const int32_t k = g / 2;
                for (int32_t p = 0; p < P; ++p)
                    for (int32_t r = 0; r < 8; ++r) {
                        const float x = a[p * 8 + r];
                        inner[size_t(p) * n_ff + size_t(8 * k + r)] = x / (1.0f + vek_exp_exact(-x)) * b[p * 8 + r];
                    }
            }
        }
        team->sync();
        pack(inner.data(), n_ff, n_ff, packed);
        product(L.down, c0 + 3, packed, L.down.rows, proj_out.data(), E, nullptr);
        team->sync();
        for (int32_t p = 0; p < P; ++p) {
            float* t = normed + size_t(p) * E;
            vek_rms_norm(proj_out.data() + size_t(p) * E, L.ffn_post_norm.data(), t, E, eps);
            for (int32_t i = 0; i < E; ++i) resid[size_t(p) * E + i] += t[i];
        }
    }

    // Final norm and the output projection: n_bins log-magnitudes, then n_bins phases per position.
    for (int32_t p = 0; p < P; ++p)
        vek_rms_norm(resid + size_t(p) * E, out_norm.data(), normed + size_t(p) * E, E, eps);
    pack(normed, E, E, packed);
    product(out_proj, 4 * int32_t(layers.size()), packed, out_proj.rows, spectrum.data(), 2 * n_bins, out_bias.data());
}
