// Orsek's memory states: fresh states, reset, swapping a conversation in and out, and moving rows of
// the caches to new positions with their keys rotated by the distance.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orsek/orsek.h"
#include "runtime/kit.h"

// Builds, clears, exchanges and edits what one conversation leaves in the model: key and value
// caches, convolution history, position, hidden vector and word scores. A fresh state takes its
// shapes from the model's own buffers, so it can be swapped in; passes then continue that
// conversation while the caller's object holds the previous one. Moving rows changes only the
// caches, leaving position and convolution history as they were. A refused swap or move goes
// through pass_failed and leaves those buffers untouched.
vek_orsek_state vek_orsek::new_state() const {
    vek_orsek_state s;
    s.k.assign(k.size(), std::vector<uint16_t>(k.empty() ? 0 : k[0].size(), 0));
    s.v.assign(v.size(), std::vector<uint16_t>(v.empty() ? 0 : v[0].size(), 0));
    s.conv.resize(conv.size());
    for (size_t i = 0; i < conv.size(); ++i) s.conv[i].assign(conv[i].size(), 0.0f);
    s.pos = 0;
    s.hidden.assign(size_t(n_embd), 0.0f);
    s.logits.assign(size_t(n_vocab), 0.0f);
    return s;
}

void vek_orsek::reset() {
    // Cache rows stay: attention reads rows up to the current position only, and each pass writes
    // its row before reading it. The convolution mixes its history in unconditionally, so that
    // must be zeroed.
    pos = 0;
    for (std::vector<float>& c : conv) std::fill(c.begin(), c.end(), 0.0f);
}

void vek_orsek::swap_state(vek_orsek_state& s) {
    // A state of another shape would let the next pass write outside its buffers.
    if (!fits(s)) {
        pass_failed("a memory state of another shape was not swapped in");
        return;
    }
    // Vector swaps exchange buffers without copying rows, but pointers into the caches now belong
    // to the other state.
    k.swap(s.k);
    v.swap(s.v);
    conv.swap(s.conv);
    std::swap(pos, s.pos);
    hidden.swap(s.hidden);
    logits.swap(s.logits);
}

void vek_orsek::move_rows(int32_t from, int32_t n, int32_t to) {
    if (n <= 0 || from == to) return;
    // The sums are 64-bit so a large n cannot wrap past the check.
    if (from < 0 || to < 0 || int64_t(from) + n > n_ctx || int64_t(to) + n > n_ctx) {
        pass_failed("move_rows(%d, %d, %d) outside the memory (%d)", from, n, to, n_ctx);
        return;
    }
    const int32_t hd = head_dim, half = hd / 2;
    const size_t row = size_t(kv_heads) * hd;
    std::vector<float> cs(static_cast<size_t>(half)), sn(static_cast<size_t>(half));
    alignas(32) float buf[512];
    for (const layer& L : layers) {
        if (L.is_conv) continue;
        const float base = L.sliding ? rope_base_swa : rope_base;
        const float* freqs = L.sliding ? nullptr : rope_freqs;
        const float g = float(std::pow(double(base), double(-2.0f / float(hd))));
        // Rotations add up, so a key stored at `from` needs only the signed distance: 10 to 7
        // turns it by -3 steps.
        float angle = float(to - from);
        for (int32_t j = 0; j < half; ++j) {
            const float a = freqs ? angle / freqs[j] : angle;
            sincosf(a, &sn[size_t(j)], &cs[size_t(j)]);
            angle *= g;
        }
        uint16_t* vc = v[size_t(L.attn_index)].data();
        // Values carry no rotation, so one overlapping copy is enough.
        std::memmove(vc + size_t(to) * row, vc + size_t(from) * row, sizeof(uint16_t) * size_t(n) * row);
        uint16_t* kc = k[size_t(L.attn_index)].data();
        for (int32_t i = 0; i < n; ++i) {
            // Rows are read before they are overwritten: ascending when moving down, else descending.
            const int32_t r = to < from ? i : n - 1 - i;
            const uint16_t* src = kc + size_t(from + r) * row;
            uint16_t* dst = kc + size_t(to + r) * row;
            for (int32_t h = 0; h < kv_heads; ++h) {
                for (int32_t d = 0; d < hd; ++d) buf[d] = vek_h2f(src[size_t(h) * hd + d]);
                for (int32_t j = 0; j < half; ++j) {
                    const float x = buf[j], y = buf[j + half];
                    const float c = cs[size_t(j)], s = sn[size_t(j)];
                    buf[j] = std::fma(x, c, -(y * s));
                    buf[j + half] = std::fma(x, s, y * c);
                }
                for (int32_t d = 0; d < hd; ++d) dst[size_t(h) * hd + d] = vek_f2h(buf[d]);
            }
        }
    }
}

void vek_orsek::pass_failed(const char* fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    pass_error = vek_report("vek-orsek: ", fmt, ap);
    va_end(ap);
}
