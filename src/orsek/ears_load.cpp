// Loading the ears from orsek-mm.gguf: keys, the downsampler, the blocks and the projector copied into
// the ears' own layouts, the analysis window, Fourier table and mel bank computed here; every table's
// type and shape checked before a value is read.
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include "runtime/kit.h"
#include "orsek/ears.h"
#include "runtime/model.h"

namespace {

constexpr int64_t dim_max = int64_t(1) << 24;  // no ears dimension comes near this

// Collects the shape checks of one load; the first failure makes the load fail after all lookups.
struct shape_check {
    bool bad = false;
    std::string table;  // the first table that failed a check, when one is known

    bool fail(const vek_tensor* t = nullptr) {
        if (!bad && t) table = t->name;
        bad = true;
        return false;
    }
    // The reason for the load's failure line.
    std::string reason() const {
        return (table.empty() ? std::string("a table") : table) + " has an unexpected type or shape";
    }
    // A table read directly as floats: F32 with exactly count values.
    bool f32(const vek_tensor* t, int64_t count) {
        if (!t) return fail();
        if (t->type != VEK_TYPE_F32 || count < 1 || t->nelements() != count) return fail(t);
        return true;
    }
    // A two-dimensional table of rows x cols (-1: any), with sane dimensions.
    bool mat(const vek_tensor* t, int64_t rows, int64_t cols) {
        if (!t) return fail();
        if (t->ne[2] != 1 || t->ne[3] != 1) return fail(t);
        if (t->ne[0] < 1 || t->ne[1] < 1 || t->ne[0] > dim_max || t->ne[1] > dim_max) return fail(t);
        if ((rows >= 0 && t->ne[1] != rows) || (cols >= 0 && t->ne[0] != cols)) return fail(t);
        return true;
    }
    // The same value for every block of a kind: the first block sets it, the others must agree.
    bool same(int32_t& field, bool& set, int64_t v) {
        if (v < 0 || v > dim_max) return fail();
        if (set && field != v) return fail();
        field = int32_t(v);
        set = true;
        return true;
    }
};

std::vector<float> copy_f32(shape_check& c, const vek_tensor* t, int64_t count) {
    if (!c.f32(t, count)) return {};
    const float* p = static_cast<const float*>(t->data);
    return std::vector<float>(p, p + count);
}

// A 3x3 filter bank (GGUF dimensions 3, 3, 1, n) re-laid tap-major: (tap j, channel i) = stored i x 9 + j.
std::vector<float> taps9(shape_check& c, const vek_tensor* t, int64_t n) {
    if (!t || t->ne[0] != 3 || t->ne[1] != 3 || t->ne[2] != 1 || t->ne[3] != n || !c.f32(t, 9 * n)) {
        c.fail(t);
        return {};
    }
    const float* p = static_cast<const float*>(t->data);
    std::vector<float> out(size_t(9 * n));
    for (int64_t i = 0; i < n; ++i)
        for (int j = 0; j < 9; ++j) out[size_t(j * n + i)] = p[i * 9 + j];
    return out;
}

}  // namespace

vek_ears::~vek_ears() {
    dft.release();
    conv3.release();
    conv6.release();
    pre_out.release();
    mlp1.release();
    mlp3.release();
    for (layer& L : layers) {
        L.in_proj.release();
        L.out_proj.release();
        L.gate_up.release();
        L.down.release();
    }
    std::vector<float>().swap(packed);
    std::vector<float>().swap(hidden);
    std::vector<float>().swap(products);
    std::vector<float>().swap(conv_out);
    // own_team and the remaining vectors go with the members' destructors.
}

bool vek_ears::load(const std::string& path, int32_t n_threads_arg, vek_team* team_arg, int32_t expect_out) {
    vek_file file;  // destroyed on every return: the ears keep only their own copies
    if (!file.load(path, false, false)) {
        error = vek_file_reason(file);
        return false;
    }

    // 1. The probe: a file without the downsampler's projection has no ears.
    vek_tensor* pre = file.get("a.pre_encode.out.weight", false);
    if (!pre) {
        vek_load_fail(error, "vek-ears", "%s has no ears\n", path.c_str());
        return false;
    }
    shape_check c;
    bool built = true;

    // 2. Periodic Hann window and the Fourier table (cos and -sin rows of each kept bin).
    const double two_pi = 2.0 * std::numbers::pi;
    hann.resize(size_t(n_fft));
    for (int32_t i = 0; i < n_fft; ++i) hann[i] = float(0.5 * (1.0 - std::cos(two_pi * i / n_fft)));
    n_bins = n_fft / 2 + 1;
    {
        std::vector<float> m(size_t(2 * n_bins) * n_fft);
        for (int32_t k = 0; k < n_bins; ++k)
            for (int32_t j = 0; j < n_fft; ++j) {
                const double a = two_pi * double((int64_t(j) * k) % n_fft) / n_fft;
                m[size_t(2 * k) * n_fft + j] = float(std::cos(a));
                m[size_t(2 * k + 1) * n_fft + j] = float(-std::sin(a));
            }
        built &= dft.build(m.data(), 2 * n_bins, n_fft);
    }

    // 3. Mel bands; the key bounds what the mel bank allocates.
    const int64_t mels = file.key_i("clip.audio.num_mel_bins", 128);
    if (mels < 8 || mels > 4096) {
        vek_load_fail(error, "vek-ears", "unexpected clip.audio.num_mel_bins %lld\n", (long long)mels);
        return false;
    }
    n_mels = int32_t(mels);

    // 4. Mel filter bank: Slaney scale from 0 to 8000 Hz, each filter scaled to unit area.
    {
        std::vector<double> edge(size_t(n_mels + 2));
        for (int32_t i = 0; i < n_mels + 2; ++i) {
            const double m = i * 45.245640471924965 / (n_mels + 1) + 0.0;
            edge[i] = m < 15.0 ? m / 0.015 : 1000.0 * std::exp((m - 15.0) * 0.06875177742094912);
        }
        mel.assign(size_t(n_mels) * n_bins, 0.0f);
        for (int32_t r = 0; r < n_mels; ++r) {
            const double lo = edge[r], mid = edge[r + 1], hi = edge[r + 2];
            for (int32_t b = 0; b < n_bins; ++b) {
                const double f = b * 16000.0 / n_fft;
                double w = 0.0;
                if (lo <= f && f <= mid)
                    w = (f - lo) / (mid - lo);
                else if (mid < f && f <= hi)
                    w = (hi - f) / (hi - mid);
                mel[size_t(r) * n_bins + b] = float(w * (2.0 / (hi - lo)));
            }
        }
    }

    // 5. Downsampler. The first filter bank's fourth dimension is the channel count.
    vek_tensor* c0 = file.get("a.conv1d.0.weight", true);
    const int64_t w_ch = c0 ? c0->ne[3] : 0;
    if (c0 && (w_ch < 1 || w_ch > 65536)) c.fail();
    width = int32_t(c.bad ? 0 : w_ch);
    conv0_taps = taps9(c, c0, width);
    conv0_bias = copy_f32(c, file.get("a.conv1d.0.bias", true), width);
    conv2_taps = taps9(c, file.get("a.conv1d.2.weight", true), width);
    conv2_bias = copy_f32(c, file.get("a.conv1d.2.bias", true), width);
    {
        std::vector<float> m = copy_f32(c, file.get("a.conv1d.3.weight", true), int64_t(width) * width);
        built &= !m.empty() && conv3.build(m.data(), width, width);
    }
    conv3_bias = copy_f32(c, file.get("a.conv1d.3.bias", true), width);
    conv5_taps = taps9(c, file.get("a.conv1d.5.weight", true), width);
    conv5_bias = copy_f32(c, file.get("a.conv1d.5.bias", true), width);
    {
        std::vector<float> m = copy_f32(c, file.get("a.conv1d.6.weight", true), int64_t(width) * width);
        built &= !m.empty() && conv6.build(m.data(), width, width);
    }
    conv6_bias = copy_f32(c, file.get("a.conv1d.6.bias", true), width);
    if (c.mat(pre, -1, -1)) {
        built &= pre_out.build(pre);
        n_embd = int32_t(pre->ne[1]);
    } else {
        n_embd = 0;
    }
    pre_out_bias = copy_f32(c, file.get("a.pre_encode.out.bias", true), n_embd);

    // 6. Width check: the projection reads width x n_mels / 8 values per row.
    if (!file.ok()) {
        error = vek_file_reason(file);
        return false;
    }
    if (c.bad) {
        vek_load_fail(error, "vek-ears", "%s", c.reason().c_str());
        return false;
    }
    if (pre->ne[0] != int64_t(width) * n_mels / 8) {
        vek_load_fail(error, "vek-ears", "unexpected downsampler width %d\n", int(pre->ne[0]));
        return false;
    }

    // 7. Keys of the blocks.
    const int64_t win = file.key_i("clip.audio.window_size", 32);
    const int64_t heads = file.key_i("clip.audio.attention.head_count", 8);
    eps = file.key_f("clip.audio.attention.layer_norm_epsilon", 1e-5f);
    if (win < 1 || win > dim_max) {
        vek_load_fail(error, "vek-ears", "unexpected clip.audio.window_size %lld\n", (long long)win);
        return false;
    }
    if (heads < 0 || heads > 65536) {
        vek_load_fail(error, "vek-ears", "unexpected clip.audio.attention.head_count %lld\n", (long long)heads);
        return false;
    }
    if (!std::isfinite(eps) || eps < 0.0f) {
        vek_load_fail(error, "vek-ears", "unexpected clip.audio.attention.layer_norm_epsilon %g\n", double(eps));
        return false;
    }
    window = int32_t(win);
    n_heads = int32_t(heads);

    // 8. Blocks, until the first index without a first norm.
    const int32_t E = n_embd;
    bool ff_set = false, len_set = false, hd_set = false, kv_set = false;
    uint64_t bytes = dft.bytes + conv3.bytes + conv6.bytes + pre_out.bytes;
    for (int32_t N = 0;; ++N) {
        const std::string p = "a.blk." + std::to_string(N) + ".";
        vek_tensor* ln1 = file.get(p + "ln1.weight", false);
        if (!ln1) break;
        layer L;
        L.norm1 = copy_f32(c, ln1, E);
        L.norm2 = copy_f32(c, file.get(p + "ln2.weight", true), E);
        vek_tensor* dw = file.get(p + "conv_dw.weight", false);
        if (!dw) {
            L.attention = true;
            vek_tensor* qn = file.get(p + "attn_q_norm.weight", true);
            if (qn) c.same(head_dim, hd_set, qn->nelements());
            L.q_norm = copy_f32(c, qn, head_dim);
            L.k_norm = copy_f32(c, file.get(p + "attn_k_norm.weight", true), head_dim);
            vek_tensor* tq = file.get(p + "attn_q.weight", true);
            vek_tensor* tk = file.get(p + "attn_k.weight", true);
            vek_tensor* tv = file.get(p + "attn_v.weight", true);
            vek_tensor* to = file.get(p + "attn_out.weight", true);
            const int64_t D = head_dim;
            if (c.mat(tk, -1, E) && D > 0 && tk->ne[1] % D == 0)
                c.same(kv_heads, kv_set, tk->ne[1] / D);
            else
                c.fail();
            if (n_heads < 1 || kv_heads < 1 || n_heads % kv_heads != 0) c.fail();
            c.mat(tq, int64_t(n_heads) * D, E);
            c.mat(tv, int64_t(kv_heads) * D, E);
            c.mat(to, E, int64_t(n_heads) * D);
            if (!c.bad) {
                vek_rows list = vek_all_rows(tq);
                for (const auto& r : vek_all_rows(tk)) list.push_back(r);
                for (const auto& r : vek_all_rows(tv)) list.push_back(r);
                built &= L.in_proj.build(list);
                built &= L.out_proj.build(to);
            }
        } else {
            const int64_t K = dw->ne[0];
            c.same(conv_len, len_set, K);
            if (c.f32(dw, K * E) && K >= 1) {
                const float* s = static_cast<const float*>(dw->data);
                L.conv_taps.resize(size_t(K * E));
                for (int64_t k = 0; k < K; ++k)
                    for (int64_t i = 0; i < E; ++i) L.conv_taps[size_t(k * E + i)] = s[i * K + k];
            }
            vek_tensor* pw1 = file.get(p + "conv_pw1.weight", true);
            vek_tensor* pw2 = file.get(p + "conv_pw2.weight", true);
            if (c.mat(pw1, 3 * int64_t(E), E) && c.mat(pw2, E, E)) {
                built &= L.in_proj.build(vek_all_rows(pw1));
                built &= L.out_proj.build(pw2);
            }
        }
        vek_tensor* tg = file.get(p + "ffn_gate.weight", true);
        vek_tensor* tu = file.get(p + "ffn_up.weight", true);
        vek_tensor* td = file.get(p + "ffn_down.weight", true);
        if (c.mat(tg, -1, E) && c.same(n_ff, ff_set, tg->ne[1]) && c.mat(tu, n_ff, E) && c.mat(td, E, n_ff)) {
            if (n_ff % 8 == 0) {
                vek_rows list;
                for (int32_t g = 0; g < n_ff; g += 8) {
                    for (int32_t r = g; r < g + 8; ++r) list.emplace_back(tg, r);
                    for (int32_t r = g; r < g + 8; ++r) list.emplace_back(tu, r);
                }
                built &= L.gate_up.build(list);
            } else {
                built = false;
            }
            built &= L.down.build(td);
        }
        bytes += L.in_proj.bytes + L.out_proj.bytes + L.gate_up.bytes + L.down.bytes;
        layers.push_back(std::move(L));
        if (c.bad || !file.ok()) break;  // the rest of the file need not be read
    }

    // 9. The final norm and the projector.
    if (!c.bad && file.ok()) {
        post_norm = copy_f32(c, file.get("a.post_ln.weight", true), E);
        mlp0_w = copy_f32(c, file.get("mm.a.mlp.0.weight", true), E);
        mlp0_b = copy_f32(c, file.get("mm.a.mlp.0.bias", true), E);
        vek_tensor* m1 = file.get("mm.a.mlp.1.weight", true);
        vek_tensor* m3 = file.get("mm.a.mlp.3.weight", true);
        if (c.mat(m1, -1, E)) {
            built &= mlp1.build(m1);
            mlp1_bias = copy_f32(c, file.get("mm.a.mlp.1.bias", true), m1->ne[1]);
            if (c.mat(m3, -1, m1->ne[1])) {
                built &= mlp3.build(m3);
                n_out = int32_t(m3->ne[1]);
                mlp3_bias = copy_f32(c, file.get("mm.a.mlp.3.bias", true), n_out);
            }
        }
        bytes += mlp1.bytes + mlp3.bytes;
    }

    // 10. Shape checks, all together.
    if (!file.ok()) {
        error = vek_file_reason(file);
        return false;
    }
    if (c.bad || !built || n_ff % 8 != 0 || n_embd % 32 != 0 || head_dim % 32 != 0) {
        vek_load_fail(error, "vek-ears", "%s", c.reason().c_str());
        return false;
    }
    if (expect_out > 0 && n_out != expect_out) {
        vek_load_fail(error, "vek-ears", "output rows of %d values do not fit Orsek's width %d\n", n_out, expect_out);
        return false;
    }

    // 11. The team every encoding runs on.
    if (!team_arg) {
        n_threads = n_threads_arg;
        own_team.start(n_threads);
        team = &own_team;
    } else {
        team = team_arg;
        n_threads = team_arg->members();
    }
    std::fprintf(stderr,
                 "vek-ears: %zu layers, n_embd %d, ffn %d, %d heads (%d kv) x %d, window %d, %d mels, out %d, "
                 "%zu MB, %d threads\n",
                 layers.size(), n_embd, n_ff, n_heads, kv_heads, head_dim, window, n_mels, n_out,
                 size_t(bytes / 1048576), n_threads);
    return true;
}
