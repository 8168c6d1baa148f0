// The codec decoder's transformer step: one frame's codes to six short-time spectra, on every active
// member of the worker team at once (cheap per-position work repeated, products and heads shared out).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "runtime/kit.h"
#include "orsek/codec.h"
#include "orsek/gate_up.h"

namespace {

constexpr int32_t P = 6;  // positions (spectra) per frame; checked against stft_per_frame by the caller

// Position-major rows of width w (row stride `stride`) into value i of position p at i x P + p.
void pack(const float* src, int32_t w, int32_t stride, float* dst) {
    for (int32_t p = 0; p < P; ++p)
        for (int32_t i = 0; i < w; ++i) dst[size_t(i) * P + size_t(p)] = src[size_t(p) * size_t(stride) + size_t(i)];
}

}  // namespace

void vek_codec::product_groups(const vek_q8g& t, int32_t g0, int32_t g1, const float* packed, int32_t rows, float* out,
                               int32_t out_stride, const float* bias) const {
    float res[P * 8];
    for (int32_t g = g0; g < g1; ++g) {
        vek_q8g_group(t, packed, P, g, res);
        const int32_t n = std::min(8, rows - 8 * g);
        for (int32_t p = 0; p < P; ++p)
            for (int32_t r = 0; r < n; ++r) {
                const int32_t row = 8 * g + r;
                out[size_t(p) * size_t(out_stride) + size_t(row)] = res[p * 8 + r] + (bias ? bias[row] : 0.0f);
            }
    }
}

void vek_codec::run(int32_t m, const int32_t* codes) {
    work_area& W = scratch[size_t(m)];
    const int32_t E = n_embd, hd = head_dim, half = head_dim / 2;
    const int32_t q = n_head * hd, kv = n_head_kv * hd, qkv_w = q + 2 * kv;
    const int32_t wide = int32_t(W.normed.size() / P);
    const int32_t t0 = frames_done;
    const size_t PE = size_t(P) * size_t(E);
    float* resid = W.resid.data();
    float* normed = W.normed.data();
    float* packed = W.packed.data();
    float* conv_out = packed + size_t(P) * size_t(wide);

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

    // Each phase hands out its items (8-row groups in pairs, heads) by claims; a member goes on to a
    // phase once the phase before is finished, whoever finished it, so one the system keeps from running
    // holds the others up only while it holds an item. A member makes a phase's input before its first
    // item; the phase's lead (it claimed item 0) also leaves what the input leaves for later: the
    // residual stream's new value and the layer memories' next state.
    vek_phase_walk walk(*team, step_claims, "vek-codec");
    // The inputs a member holds (normed, packed, the key and value rows) by the phase that made them, so
    // that a phase reusing an earlier phase's input makes it only when it was not made there.
    int32_t made_in = -1, made_kv = -1, phase_no = 0;
    auto groups = [&](const vek_q8g& t, int32_t rows, float* out, int32_t out_stride, const float* bias) {
        return [&, rows, out, out_stride, bias](int32_t g0, int32_t g1) {
            product_groups(t, g0, std::min(g1, t.padded_rows / 8), packed, rows, out, out_stride, bias);
        };
    };
    auto phase = [&](const vek_q8g& t, auto&& input, auto&& item) {
        ++phase_no;
        walk.items(t.padded_rows / 8, 2, input, item);
    };

    // The residual stream: value k (0 the frame's input, then two a layer, after the mixing block and
    // after the feed-forward) in stream[k % 2], stored by the lead that makes it; a member that needs
    // value k makes it from value k - 1 there and the block's output. Value k overwrites value k - 2,
    // whose readers made value k - 1 in a phase that finished before this one started.
    auto value = [&](int32_t k, bool lead) {
        if (k == 0) {
            // The codes' codebook rows, the quantiser projection, the input projection; one vector
            // repeated for the six positions. A code outside the codebook gives a zero row.
            float* e = W.embed.data();
            const int32_t ne = n_books * code_dim;
            for (int32_t b = 0; b < n_books; ++b) {
                const int32_t code = codes[b];
                float* dst = e + size_t(b) * size_t(code_dim);
                if (code >= 0 && code < code_rows)
                    std::memcpy(dst, codebook.data() + size_t(code) * size_t(code_dim),
                                size_t(code_dim) * sizeof(float));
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
            float res[8];
            for (int32_t g = 0; g < in_proj.padded_rows / 8; ++g) {
                vek_q8g_group(in_proj, z, 1, g, res);
                for (int32_t r = 0; r < 8 && 8 * g + r < E; ++r) resid[8 * g + r] = res[r] + in_bias[size_t(8 * g + r)];
            }
            for (int32_t p = 1; p < P; ++p) std::memcpy(resid + size_t(p) * E, resid, size_t(E) * sizeof(float));
        } else {
            const layer& L = layers[size_t((k - 1) / 2)];
            const std::vector<float>& post = k % 2 == 1 ? L.attn_post_norm : L.ffn_post_norm;
            std::memcpy(resid, stream.data() + size_t((k - 1) % 2) * PE, PE * sizeof(float));
            for (int32_t p = 0; p < P; ++p) {
                float* t = normed + size_t(p) * E;
                vek_rms_norm(proj_out.data() + size_t(p) * E, post.data(), t, E, eps);
                for (int32_t i = 0; i < E; ++i) resid[size_t(p) * E + i] += t[i];
            }
        }
        if (lead) std::memcpy(stream.data() + size_t(k % 2) * PE, resid, PE * sizeof(float));
    };
    // Value k normed with `norm` into normed and packed.
    auto norm_in = [&](int32_t k, const std::vector<float>& norm, bool lead) {
        value(k, lead);
        for (int32_t p = 0; p < P; ++p)
            vek_rms_norm(resid + size_t(p) * E, norm.data(), normed + size_t(p) * E, E, eps);
        pack(normed, E, E, packed);
    };
    // B x X gating of the ln1 rows (into normed) from the mixing product.
    auto gate_bx = [&] {
        for (int32_t p = 0; p < P; ++p) {
            const float* mi = mix_in.data() + size_t(p) * 3 * size_t(E);
            float* bx = normed + size_t(p) * E;
            for (int32_t i = 0; i < E; ++i) bx[i] = mi[i] * mi[2 * E + i];
        }
    };

    for (size_t li = 0; li < layers.size(); ++li) {
        const layer& L = layers[li];
        const int32_t lj = int32_t(li);
        if (L.is_conv) {
            phase(
                L.pw1, [&](bool lead) { norm_in(2 * lj, L.ln1, lead); },
                groups(L.pw1, L.pw1.rows, mix_in.data(), 3 * E, nullptr));
            // The causal depthwise convolution of the gated rows, gated by C.
            const std::vector<float>& state = conv_state[li];
            phase(
                L.pw2,
                [&] {
                    gate_bx();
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
                },
                groups(L.pw2, L.pw2.rows, proj_out.data(), E, nullptr));
        } else {
            const int32_t qkv_phase = phase_no + 1;
            phase(
                L.qkv,
                [&](bool lead) {
                    norm_in(2 * lj, L.ln1, lead);
                    made_in = qkv_phase;
                },
                groups(L.qkv, L.qkv.rows, mix_in.data(), qkv_w, nullptr));
            // This member's key and value rows: the window's cached rows, then the frame's six.
            float* K = W.keys.data();
            float* V = W.values.data();
            auto make_kv = [&] {
                if (made_kv == qkv_phase) return;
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
                made_kv = qkv_phase;
            };
            // A head an item (the gate reads this member's ln1 rows).
            const int32_t group = n_head / n_head_kv;
            ++phase_no;
            walk.items(
                n_head, 1,
                [&] {
                    if (made_in != qkv_phase) norm_in(2 * lj, L.ln1, false);
                    made_in = qkv_phase;
                    make_kv();
                },
                [&](int32_t h, int32_t) {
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
                });
            // The window's memories move on once every head is through: the lead keeps the last
            // window - 1 key and value rows.
            phase(
                L.attn_out,
                [&](bool lead) {
                    if (lead) {
                        make_kv();
                        std::memcpy(k_cache[li].data(), K + size_t(P) * kv, size_t(Wn - 1) * kv * sizeof(float));
                        std::memcpy(v_cache[li].data(), V + size_t(P) * kv, size_t(Wn - 1) * kv * sizeof(float));
                    }
                    pack(inner.data(), q, q, packed);
                },
                groups(L.attn_out, L.attn_out.rows, proj_out.data(), E, nullptr));
        }

        // Feed-forward block. The convolution's history moves on once every member that convolved with
        // it is through: it keeps the last conv_hist rows of (old history, this frame's B x X rows).
        phase(
            L.gate_up,
            [&](bool lead) {
                if (lead && L.is_conv && conv_hist > 0) {
                    gate_bx();
                    const std::vector<float>& state = conv_state[li];
                    float* tmp = conv_tmp.data();
                    std::memcpy(tmp, state.data(), size_t(conv_hist) * E * sizeof(float));
                    std::memcpy(tmp + size_t(conv_hist) * E, normed, size_t(P) * E * sizeof(float));
                    std::memcpy(conv_state[li].data(), tmp + size_t(P) * E, size_t(conv_hist) * E * sizeof(float));
                }
                norm_in(2 * lj + 1, L.ln2, lead);
            },
            [&](int32_t g0, int32_t g1) {
                for (int32_t g = g0; g < g1; g += 2)
                    vek_gate_up_pair(L.gate_up, packed, P, g, inner.data(), size_t(n_ff));
            });
        phase(
            L.down, [&] { pack(inner.data(), n_ff, n_ff, packed); },
            groups(L.down, L.down.rows, proj_out.data(), E, nullptr));
    }

    // Final norm and the output projection: n_bins log-magnitudes, then n_bins phases per position.
    phase(
        out_proj, [&](bool lead) { norm_in(2 * int32_t(layers.size()), out_norm, lead); },
        groups(out_proj, out_proj.rows, spectrum.data(), 2 * n_bins, out_bias.data()));
}
