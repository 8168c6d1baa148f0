// The codec decoder of Orsek's own voice: loading with every size checked, stream reset, one frame
// (the transformer step on the worker team, then six inverse STFTs), the flush, and the inverse FFT.
#include "runtime/kit.h"
#include "orsek/codec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Loading turns the tensors into float copies and multiplication tables, fixes every size from
// their shapes and allocates the working buffers; it must succeed before anything else is called.
// Each frame then runs the team to fill six spectra, and these go in order through the inverse
// transform into a shared overlap-add buffer, from which finished samples leave one hop at a time.
// Layer memories and the overlap-add buffer carry sound from frame to frame, so the frames of a
// stream must come in order. A flush hands out the waiting tail and resets the decoder for the
// next stream.
const char* const prefix = "a.gen.wav.";
// Limit handed to the shape checker. At 1048576 a dimension fits easily in the int32_t fields it
// is narrowed into.
constexpr int64_t dim_max = int64_t(1) << 20;

// Reads the data as 32-bit floats without looking at the tensor's type, so a caller must have
// passed the tensor through a float check first.
std::vector<float> floats(const vek_tensor* t) {
    const float* p = static_cast<const float*>(t->data);
    return std::vector<float>(p, p + t->nelements());
}

}  // namespace

// Splits the input into even and odd entries by doubling the stride, and doubles the twiddle
// stride to match, so one table serves every level. A length of 1280 halves eight times down to 5,
// where the direct sum takes over. n must be at least 1, and out must not overlap in.
void vek_codec_ifft(const std::complex<float>* in, int32_t n, int32_t stride, std::complex<float>* out,
                    const std::complex<float>* tw, int32_t tws) {
    // The index product is taken in 64 bits and reduced modulo n, so it stays inside the table:
    // for n = 5 and tws = 256 the largest index is 1024 of 1280.
    if (n % 2 != 0) {
        for (int32_t i = 0; i < n; ++i) {
            std::complex<float> s(0.0f, 0.0f);
            for (int32_t j = 0; j < n; ++j)
                s += in[size_t(j) * size_t(stride)] * tw[size_t(tws) * size_t((int64_t(i) * j) % n)];
            out[i] = s;
        }
        return;
    }
    const int32_t h = n / 2;
    vek_codec_ifft(in, h, 2 * stride, out, tw, 2 * tws);
    vek_codec_ifft(in + stride, h, 2 * stride, out + h, tw, 2 * tws);
    // Joins the two halves in place. Both old values are read before either slot is written, and
    // the second half needs only a minus sign because its twiddles are the negated ones of the
    // first.
    for (int32_t i = 0; i < h; ++i) {
        const std::complex<float> t = out[h + i] * tw[size_t(i) * size_t(tws)];
        const std::complex<float> a = out[i];
        out[i] = a + t;
        out[h + i] = a - t;
    }
}

// Every table of a stored layer is released, whichever kind it is: a convolution layer never
// builds qkv and attn_out, an attention layer never builds pw1 and pw2.
vek_codec::~vek_codec() {
    in_proj.release();
    out_proj.release();
    for (layer& L : layers) {
        L.gate_up.release();
        L.down.release();
        L.pw1.release();
        L.pw2.release();
        L.qkv.release();
        L.attn_out.release();
    }
    // own_team's destructor joins its threads; `file` closes with the decoder.
}

bool vek_codec::load(const std::string& path, int32_t threads_arg, vek_team* team_arg) {
    auto fail = [&](const std::string& why) {
        error = why;
        std::fprintf(stderr, "vek-codec: %s\n", why.c_str());
        return false;
    };
    if (!file.load(path, false, false)) {
        error = file.error.empty() ? "cannot read " + path : file.error;
        return false;
    }
    if (stft_per_frame != 6 || window < 1 || window > 64 || n_books < 1 || n_books > 64 || n_fft != 1280 || hop < 1 ||
        hop > n_fft / 2)
        return fail("the decoder is built for 6 spectra per frame, a window of 1 to 64 and n_fft 1280");
    const std::string P = prefix;
    const vek_tensor* cb = file.keep(P + "quant.first.codebook.weight", true);
    const vek_tensor* qw = file.keep(P + "quant.first.out_proj.weight", true);
    const vek_tensor* qb = file.keep(P + "quant.first.out_proj.bias", true);
    const vek_tensor* ib = file.keep(P + "tfm.in_proj.bias", true);
    const vek_tensor* on = file.keep(P + "tfm.output_norm.weight", true);
    const vek_tensor* ob = file.keep(P + "tfm.out_proj.bias", true);
    const vek_tensor* iw = file.get(P + "tfm.in_proj.weight", true);
    const vek_tensor* ow = file.get(P + "tfm.out_proj.weight", true);
    if (!file.ok()) return fail("missing tensor " + file.missing_name);

    vek_shape_check c;
    c.dim_max = dim_max;
    // A size of -1 is left open and read from the tensor afterwards. The sizes found first then
    // become requirements for the later tensors, so the order of these checks matters.
    if (!c.mat(cb, -1, -1) || !c.f32(cb, cb->ne[0] * cb->ne[1])) return fail(c.error);
    code_dim = int32_t(cb->ne[0]);
    code_rows = int32_t(cb->ne[1]);
    if (!c.mat(iw, -1, -1)) return fail(c.error);
    quant_out = int32_t(iw->ne[0]);
    n_embd = int32_t(iw->ne[1]);
    if (n_embd % 32 != 0) return fail(P + "tfm.in_proj.weight: width must be a multiple of 32");
    if (!c.mat(qw, int64_t(n_books) * code_dim, quant_out) || !c.f32(qw, int64_t(n_books) * code_dim * quant_out) ||
        !c.f32(qb, quant_out) || !c.f32(ib, n_embd) || !c.f32(on, n_embd) || !c.mat(ow, n_embd, -1))
        return fail(c.error);
    // Each bin takes two rows, a log-magnitude and a phase, so 1282 rows make 641 bins. More than
    // n_fft / 2 + 1 bins would run into the mirrored half that istft fills.
    if (ow->ne[1] % 2 != 0 || ow->ne[1] / 2 < 2 || ow->ne[1] / 2 > n_fft / 2 + 1)
        return fail(P + "tfm.out_proj.weight must have 2 x bins rows, at most " + std::to_string(n_fft / 2 + 1) +
                    " bins");
    n_bins = int32_t(ow->ne[1] / 2);
    if (!c.f32(ob, 2 * int64_t(n_bins))) return fail(c.error);
    codebook = floats(cb);
    quant_w = floats(qw);
    quant_b = floats(qb);
    in_bias = floats(ib);
    out_norm = floats(on);
    out_bias = floats(ob);

    // A failed build is only remembered here. It is reported after the layer loop, so a missing
    // tensor or a wrong shape in a later layer is named first.
    bool tables_ok = in_proj.build(vek_all_rows(iw));
    if (tables_ok) tables_ok = out_proj.build(vek_all_rows(ow));

    // The number of layers is not stored but found by probing: the first number without an ln1
    // tensor ends the loop, so layers must be numbered from 0 without gaps.
    for (int32_t i = 0;; ++i) {
        const std::string L = P + "tfm.blk." + std::to_string(i) + ".";
        if (!file.get(L + "ln1.weight", false)) break;
        if (i >= max_layers) return fail("more than " + std::to_string(max_layers) + " codec layers");
        layer Y;
        const vek_tensor* n1 = file.keep(L + "ln1.weight", true);
        const vek_tensor* n2 = file.keep(L + "ln2.weight", true);
        const vek_tensor* pa = file.keep(L + "attn_post_norm.weight", true);
        const vek_tensor* pf = file.keep(L + "ffn_post_norm.weight", true);
        const vek_tensor* fg = file.get(L + "ffn_gate.weight", true);
        const vek_tensor* fu = file.get(L + "ffn_up.weight", true);
        const vek_tensor* fd = file.get(L + "ffn_down.weight", true);
        const vek_tensor* dw = file.get(L + "conv_dw.weight", false);
        const vek_tensor *p1 = nullptr, *p2 = nullptr, *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr,
                         *wg = nullptr, *qn = nullptr, *kn = nullptr;
        // The presence of conv_dw decides the kind of layer. From here on the tensors of that kind
        // are required and those of the other kind are not looked up.
        if (dw) {
            p1 = file.get(L + "conv_pw1.weight", true);
            p2 = file.get(L + "conv_pw2.weight", true);
        } else {
            qn = file.keep(L + "attn_q_norm.weight", true);
            kn = file.keep(L + "attn_k_norm.weight", true);
            wq = file.get(L + "attn_q.weight", true);
            wk = file.get(L + "attn_k.weight", true);
            wv = file.get(L + "attn_v.weight", true);
            wo = file.get(L + "attn_out.weight", true);
            wg = file.get(L + "attn_gate.weight", true);
        }
        if (!file.ok()) return fail("missing tensor " + file.missing_name);

        if (!c.f32(n1, n_embd) || !c.f32(n2, n_embd) || !c.f32(pa, n_embd) || !c.f32(pf, n_embd)) return fail(c.error);
        Y.ln1 = floats(n1);
        Y.ln2 = floats(n2);
        Y.attn_post_norm = floats(pa);
        Y.ffn_post_norm = floats(pf);
        if (dw) {
            // All convolution layers must share one history length, taps - 1, because conv_tmp is
            // sized once for all of them.
            if (!c.mat(dw, -1, n_embd) || !c.f32(dw, dw->ne[0] * n_embd) ||
                !c.same(conv_hist, dw->ne[0] - 1, "conv_dw taps"))
                return fail(c.error);
            if (dw->ne[0] > 64) return fail(L + "conv_dw.weight has more than 64 taps");
            if (!c.mat(p1, n_embd, 3 * int64_t(n_embd)) || !c.mat(p2, n_embd, n_embd)) return fail(c.error);
            const int64_t taps = dw->ne[0];
            // Puts the weights of one tap for all channels side by side. With 4 taps and a width
            // of 32, tap 2 of channel 5 moves from index 22 to index 69.
            std::vector<float>& w = conv_copies.emplace_back(size_t(taps * n_embd), 0.0f);
            const float* src = static_cast<const float*>(dw->data);
            // Stored channel-major (tap fastest); kept tap-major.
            for (int64_t ch = 0; ch < n_embd; ++ch)
                for (int64_t k = 0; k < taps; ++k) w[size_t(k * n_embd + ch)] = src[ch * taps + k];
            bool ok = Y.pw1.build(vek_all_rows(p1));
            if (ok) ok = Y.pw2.build(vek_all_rows(p2));
            tables_ok &= ok;
            Y.is_conv = true;
        } else {
            // The type is tested before the values are copied as floats. An even width matters
            // because the scratch sizes below use head_dim / 2.
            if (qn->type != VEK_TYPE_F32 || qn->nelements() < 2 || qn->nelements() % 2 != 0 || qn->nelements() > 512)
                return fail(L + "attn_q_norm.weight: head width must be even, at most 512");
            const int64_t hd = qn->nelements();
            if (!c.same(head_dim, hd, "head width") || !c.f32(qn, hd) || !c.f32(kn, hd)) return fail(c.error);
            if (!c.mat(wq, n_embd, -1) || !c.mat(wk, n_embd, -1) || !c.mat(wv, n_embd, wk->ne[1])) return fail(c.error);
            if (wq->ne[1] % hd != 0 || wk->ne[1] % hd != 0) return fail(L + "attention rows are not whole heads");
            // Several query heads may share one key-value head. With heads 64 wide, 512 query rows
            // and 128 key rows give 8 query heads and 2 key-value heads, four to one.
            const int64_t nh = wq->ne[1] / hd, nkv = wk->ne[1] / hd;
            if (nkv < 1 || nh % nkv != 0) return fail(L + "query heads are not a multiple of key-value heads");
            if (!c.same(n_head, nh, "head count") || !c.same(n_head_kv, nkv, "key-value head count") ||
                !c.mat(wo, nh * hd, n_embd) || !c.mat(wg, n_embd, nh))
                return fail(c.error);
            if (wg->type != VEK_TYPE_F32 && wg->type != VEK_TYPE_F16)
                return fail(L + "attn_gate.weight is not F16 or F32");
            Y.gate.resize(size_t(nh * n_embd));
            for (int64_t r = 0; r < nh; ++r) {
                // Rows are found by their byte stride nb[1], so padding between rows does no harm,
                // and memcpy makes no demand on alignment.
                const auto* row = static_cast<const uint8_t*>(wg->data) + size_t(r) * wg->nb[1];
                for (int64_t k = 0; k < n_embd; ++k) {
                    float v;
                    if (wg->type == VEK_TYPE_F16) {
                        uint16_t h;
                        std::memcpy(&h, row + k * 2, 2);
                        v = vek_h2f(h);
                    } else {
                        std::memcpy(&v, row + k * 4, 4);
                    }
                    Y.gate[size_t(r * n_embd + k)] = v;
                }
            }
            Y.q_norm = floats(qn);
            Y.k_norm = floats(kn);
            // Query, key and value rows form one table in that order, so a single product gives
            // all three. Its q + 2 x kv outputs per position are what mix_in is sized for.
            bool ok = Y.qkv.build([&] {
                vek_rows rows = vek_all_rows(wq);
                for (const vek_tensor* t : {wk, wv})
                    for (int64_t r = 0; r < t->ne[1]; ++r) rows.emplace_back(t, int32_t(r));
                return rows;
            }());
            if (ok) ok = Y.attn_out.build(vek_all_rows(wo));
            tables_ok &= ok;
        }
        // The feed-forward width must be the same in every layer, as inner and the scratch rows
        // are sized once from it.
        if (!c.mat(fg, n_embd, -1) || !c.mat(fu, n_embd, fg->ne[1]) || !c.same(n_ff, fg->ne[1], "ffn width"))
            return fail(c.error);
        if (n_ff % 32 != 0) return fail(L + "ffn width must be a multiple of 32");
        if (!c.mat(fd, n_ff, n_embd)) return fail(c.error);
        vek_rows gu;
        // Gate and up rows alternate in blocks of eight, which puts the two for the same outputs
        // next to each other. Up row 11 is row 3 of the block at 8, so it lands at 2 x 8 + 8 + 3 =
        // 27.
        for (int32_t b = 0; b < n_ff; b += 8) {
            for (int32_t r = 0; r < 8; ++r) gu.emplace_back(fg, b + r);
            for (int32_t r = 0; r < 8; ++r) gu.emplace_back(fu, b + r);
        }
        bool ok = Y.gate_up.build(gu);
        if (ok) ok = Y.down.build(vek_all_rows(fd));
        tables_ok &= ok;
        layers.push_back(std::move(Y));
    }
    // conv_copies has entries for convolution layers only, in layer order, hence the separate
    // counter: for convolution, attention, convolution the copies used are 0, none and 1.
    size_t ci = 0;
    for (layer& Y : layers)
        if (Y.is_conv) Y.conv_w = conv_copies[ci++].data();
    if (!tables_ok) {
        std::fputs("vek-codec: a codec table is not 8-bit\n", stderr);
        error = "a codec table is not 8-bit";
        return false;
    }
    // By now everything needed later has been copied or built into tables, so no tensor data may
    // be read after this point.
    file.drop_data();

    // A team passed in sets the member count and threads_arg is ignored; otherwise at least one
    // thread is used.
    threads = team_arg ? team_arg->members() : std::max(1, threads_arg);
    const int32_t Pn = stft_per_frame;
    const int32_t q = n_head * head_dim, kv = n_head_kv * head_dim;
    // The widest row any phase needs, so that one set of scratch rows fits all layers and the
    // output.
    const int32_t wide = std::max({2 * n_bins + 8, 3 * n_embd, n_ff, q, quant_out});
    work_area proto;
    proto.resid.assign(size_t(Pn) * size_t(n_embd), 0.0f);
    proto.normed.assign(size_t(Pn) * size_t(wide), 0.0f);
    proto.packed.assign(size_t(Pn) * size_t(wide) + size_t(Pn) * size_t(n_embd), 0.0f);
    // Room for the window - 1 remembered positions followed by the six new ones: 35 rows with a
    // window of 30.
    proto.keys.assign(size_t(window - 1 + Pn) * size_t(kv), 0.0f);
    proto.values.assign(size_t(window - 1 + Pn) * size_t(kv), 0.0f);
    proto.embed.assign(size_t(n_books) * size_t(code_dim) + size_t(quant_out), 0.0f);
    proto.head.assign(size_t(2 * Pn * (head_dim / 2) + head_dim + window + 8), 0.0f);
    scratch.assign(size_t(threads), proto);
    // Wide enough for either kind of layer: 3 x n_embd from the first pointwise product of a
    // convolution, or queries, keys and values together for attention.
    mix_in.assign(size_t(Pn) * size_t(std::max(3 * n_embd, q + 2 * kv)), 0.0f);
    proj_out.assign(size_t(Pn) * size_t(n_embd), 0.0f);
    inner.assign(size_t(Pn) * size_t(std::max(n_ff, q)), 0.0f);
    spectrum.assign(size_t(Pn) * 2 * size_t(n_bins), 0.0f);
    conv_state.assign(layers.size(), {});
    k_cache.assign(layers.size(), {});
    v_cache.assign(layers.size(), {});
    conv_tmp.assign(size_t(conv_hist + Pn) * size_t(n_embd), 0.0f);

    hann.assign(size_t(n_fft), 0.0f);
    twiddles.assign(size_t(n_fft), {});
    // One angle gives both tables. The window runs from 0 at index 0 to 1 at index 640, and the
    // positive sine makes the twiddles those of an inverse transform.
    for (int32_t i = 0; i < n_fft; ++i) {
        const float th = float(i) * 6.2831855f / float(n_fft);
        const float cs = std::cos(th), sn = std::sin(th);
        hann[size_t(i)] = 0.5f * (1.0f - cs);
        twiddles[size_t(i)] = {cs, sn};
    }
    fft_in.assign(size_t(n_fft), {});
    fft_out.assign(size_t(n_fft), {});
    reset();

    if (team_arg) {
        team = team_arg;
    } else {
        // The member count is read back after the start and the scratch areas are resized to it,
        // since each member needs its own.
        own_team.start(threads);
        team = &own_team;
        threads = own_team.members();
        scratch.resize(size_t(threads), proto);
    }
    std::fprintf(stderr,
                 "vek-codec: %zu layers (n_embd %d, ffn %d, %d heads / %d kv x %d, window %d), %d STFT frames per "
                 "frame, n_fft %d hop %d\n",
                 layers.size(), n_embd, n_ff, n_head, n_head_kv, head_dim, window, stft_per_frame, n_fft, hop);
    return true;
}

// Relies on the sizes and layers that load() sets. Memories are filled with zeros, not emptied, so
// the first frame finds a full-length history.
void vek_codec::reset() {
    frames_done = 0;
    const size_t kv = size_t(n_head_kv) * size_t(head_dim);
    for (size_t l = 0; l < layers.size(); ++l) {
        if (layers[l].is_conv)
            conv_state[l].assign(size_t(conv_hist) * size_t(n_embd), 0.0f);
        else {
            k_cache[l].assign(size_t(window - 1) * kv, 0.0f);
            v_cache[l].assign(size_t(window - 1) * kv, 0.0f);
        }
    }
    ola.assign(size_t(n_fft), 0.0f);
    wsum.assign(size_t(n_fft), 0.0f);
    // Half of the overlap is dropped at the start of a stream: (1280 - 320) / 2 = 480 samples,
    // leaving 1440 of the first frame's 1920.
    skip = (n_fft - hop) / 2;
}

void vek_codec::frame(const int32_t* codes, std::vector<float>& samples) {
    // A team passed to load() may have gained members since then; each new one gets a copy of the
    // first area, which has the right sizes.
    if (int32_t(scratch.size()) < team->members()) scratch.resize(size_t(team->members()), scratch.front());
    const size_t rows = size_t(stft_per_frame) * size_t(n_embd);
    if (stream.size() < 2 * rows) stream.assign(2 * rows, 0.0f);
    step_claims.reset(5 * layers.size() + 1);  // at most five phases a layer, then the output
    // Every spectrum must be finished before istft reads it. frames_done moves on only after the
    // run, so during the step it holds the number of positions before this frame, six for each
    // earlier call.
    team->run([&](int32_t m) { run(m, codes); }, 10, 1.0);
    frames_done += stft_per_frame;
    // The order is fixed and the work stays on the calling thread, because each spectrum adds to
    // the overlap-add buffer its predecessor has shifted.
    for (int32_t s = 0; s < stft_per_frame; ++s) istft(spectrum.data() + size_t(s) * 2 * size_t(n_bins), samples);
}

void vek_codec::istft(const float* spec, std::vector<float>& samples) {
    const int32_t N = n_fft, B = n_bins;
    // The buffer still holds the previous spectrum, and with fewer than 641 bins some entries are
    // not written below.
    std::fill(fft_in.begin(), fft_in.end(), std::complex<float>(0.0f, 0.0f));
    for (int32_t k = 0; k < B; ++k) {
        const float mag = float(std::exp(double(spec[k])));
        const float ph = spec[B + k];
        fft_in[size_t(k)] = {mag * std::cos(ph), mag * std::sin(ph)};
    }
    // Conjugate mirroring makes the signal real, so only the real part is used afterwards. With
    // 641 bins, 1 to 639 are copied to 1279 down to 641; 0 and 640 have no partner.
    if (B > 2)
        for (int32_t k = 1; k <= B - 2; ++k) fft_in[size_t(N - k)] = std::conj(fft_in[size_t(k)]);
    vek_codec_ifft(fft_in.data(), N, 1, fft_out.data(), twiddles.data(), 1);
    for (int32_t i = 0; i < N; ++i) {
        // The transform leaves out the factor 1/N, so it is applied here. wsum collects the
        // squared window at the same positions, to be divided out once a sample is complete.
        ola[size_t(i)] += (fft_out[size_t(i)].real() / float(N)) * hann[size_t(i)];
        wsum[size_t(i)] += hann[size_t(i)] * hann[size_t(i)];
    }
    // Only the first hop samples are final, as the next spectrum starts one hop later. Away from
    // the stream's ends four windows overlap at hop 320, and their squares add up to 1.5.
    for (int32_t i = 0; i < hop; ++i) {
        float v = ola[size_t(i)];
        // The window is 0 at its first point, so the first sample of a stream has no weight and
        // must not be divided.
        if (double(wsum[size_t(i)]) > 1e-8) v /= wsum[size_t(i)];
        // The count runs on across calls: after a reset it takes all 320 samples of the first
        // spectrum and 160 of the second.
        if (skip > 0)
            --skip;
        else
            samples.push_back(v);
    }
    // Copying forwards is correct for this overlap because the target lies before the source. The
    // freed tail is then cleared, since the next spectrum is added to it, not stored over it.
    std::copy(ola.begin() + hop, ola.end(), ola.begin());
    std::copy(wsum.begin() + hop, wsum.end(), wsum.begin());
    std::fill(ola.end() - hop, ola.end(), 0.0f);
    std::fill(wsum.end() - hop, wsum.end(), 0.0f);
}

void vek_codec::flush(std::vector<float>& samples) {
    // Of the 960 samples left after the last shift, the first 480 are handed out and the rest
    // dropped. This equals the number skipped at the start, so a stream of T frames gives 1920 x T
    // samples in total.
    const int32_t k = (n_fft - hop) - (n_fft - hop) / 2;
    for (int32_t i = 0; i < k; ++i) {
        float v = ola[size_t(i)];
        if (double(wsum[size_t(i)]) > 1e-8) v /= wsum[size_t(i)];
        samples.push_back(v);
    }
    // Clears the tail just handed out along with the layer memories, so the next frame starts a
    // new stream and skips its first samples again.
    reset();
}
