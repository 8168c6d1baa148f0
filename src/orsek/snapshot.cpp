// Compact snapshots: keep copies the convolution states and the visible rows of every attention layer,
// exact or squeezed by the memory codec (keys without their rotation); pick_up checks a snapshot
// against the model and the codec before it writes anything back.
#include "orsek/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Copies the visible part of the running memory into a value and writes it back. Both directions
// split an attention layer's rows alike: up to the codec's sink they travel as raw halves, from
// there to pos they pass through the codec as one bit stream per layer, head by head and keys
// before values. Keys are turned back to position 0 before squeezing and forward to their row
// afterwards, so both directions must pick the same rotation base and frequencies for a layer.
// pick_up walks the layers twice, first to check and then to write.
struct rope_of {
    float base;
    const float* freqs;
};

}  // namespace

// Leaves the model's memory untouched. The codec is used only when bits is below 16 and it fits
// the count of attention layers, the key/value heads and the head width; otherwise every visible
// row is kept exactly.
vek_orsek_kept vek_orsek::keep(const vek_ogg* codec, float bits) const {
    vek_orsek_kept s;
    s.pos = pos;
    s.skill_scale = skill_scale;
    s.conv = conv;

    const int32_t attn = int32_t(k.size());
    bool squeeze = false;
    if (codec && bits < 16.0f) {
        std::string why;
        squeeze = codec->fits(attn, kv_heads, head_dim, why);
        if (!squeeze) fprintf(stderr, "vek-orsek: %s; the snapshot keeps every row exactly\n", why.c_str());
    }
    // This value is also the flag pick_up reads: below 16 means squeezed. A codec that was turned
    // down must therefore record 16 here, whatever the caller asked for.
    s.bits = squeeze ? bits : 16.0f;
    const int32_t sink = squeeze ? codec->sink : vek_kept_all_rows;

    s.first.assign(size_t(attn), 0);
    s.raw.assign(size_t(attn), {});
    s.squeezed.assign(size_t(attn), {});
    const size_t row = size_t(kv_heads) * head_dim;
    const int32_t hd = head_dim;
    std::vector<float> buf;
    for (const layer& L : layers) {
        if (L.is_conv || L.attn_index < 0 || L.attn_index >= attn) continue;
        const size_t a = size_t(L.attn_index);
        const int32_t f = first_visible(L, pos);
        // Rows [f, e) are exact and [e, pos) squeezed. With pos 900 and sink 64, f = 0 gives 64
        // exact and 836 squeezed rows; f = 100 gives e = 100, so all 800 are squeezed. The max
        // keeps the exact range from going negative once the window has left the sink behind.
        const int32_t e = std::max(f, std::min(pos, sink));
        s.first[a] = f;
        const uint16_t* kc = k[a].data();
        const uint16_t* vc = v[a].data();
        std::vector<uint16_t>& raw = s.raw[a];
        raw.reserve(size_t(e - f) * 2 * row);
        for (int32_t r = f; r < e; ++r) {
            raw.insert(raw.end(), kc + size_t(r) * row, kc + size_t(r + 1) * row);
            raw.insert(raw.end(), vc + size_t(r) * row, vc + size_t(r + 1) * row);
        }
        if (e >= pos) continue;
        const rope_of rp = L.sliding ? rope_of{rope_base_swa, nullptr} : rope_of{rope_base, rope_freqs};
        const int32_t n = pos - e;
        buf.resize(size_t(n) * hd);
        // One writer serves all heads and sides of the layer. No offsets are stored, so the loop
        // order below is part of the format and pick_up has to follow it.
        vek_bits_out w;
        for (int32_t h = 0; h < kv_heads; ++h) {
            // Side 0 is the keys, side 1 the values; only keys carry a rotation that depends on
            // their row.
            for (int32_t side = 0; side < 2; ++side) {
                const uint16_t* cache = side == 0 ? kc : vc;
                for (int32_t r = e; r < pos; ++r) {
                    float* x = buf.data() + size_t(r - e) * hd;
                    const uint16_t* src = cache + size_t(r) * row + size_t(h) * hd;
                    for (int32_t d = 0; d < hd; ++d) x[d] = vek_h2f(src[d]);
                    if (side == 0) rope(x, hd, -r, rp.base, rp.freqs);  // back to position 0
                }
                const vek_ogg::codec& c = codec->at(int32_t(a), h, side);
                // The plan follows from the codec entry and bits alone, which is why the snapshot
                // stores bits and no plan.
                vek_ogg_squeeze(c, vek_ogg::plan(c, bits), buf.data(), n, w);
            }
        }
        w.finish();
        s.squeezed[a] = std::move(w.bytes);
    }
    return s;
}

// Restores pos, the convolution states and the cached rows; skill_scale is left as it is. A
// squeezed snapshot needs a codec with the same sink and plans, while an exact one does not
// consult the codec at all.
bool vek_orsek::pick_up(const vek_orsek_kept& s, const vek_ogg* codec) {
    // Everything is checked before anything is written: a snapshot that does not fit leaves the
    // memory as it was.
    auto refuse = [](const std::string& why) {
        fprintf(stderr, "vek-orsek: snapshot not picked up: %s\n", why.c_str());
        return false;
    };
    const int32_t attn = int32_t(k.size());
    if (s.pos < 0 || s.pos > n_ctx)
        return refuse("it is at position " + std::to_string(s.pos) + ", the memory holds " + std::to_string(n_ctx));
    if (s.conv.size() != conv.size()) return refuse("it was taken from a model of other layers");
    for (size_t i = 0; i < conv.size(); ++i)
        if (s.conv[i].size() != conv[i].size()) return refuse("it was taken from a model of other layers");
    // The per-layer lists are indexed by attn_index in both walks, so their lengths must be
    // settled before the first one.
    if (s.first.size() != size_t(attn) || s.raw.size() != size_t(attn) || s.squeezed.size() != size_t(attn))
        return refuse("it was taken from a model of other attention layers");
    const bool squeezed = s.bits < 16.0f;
    if (squeezed) {
        if (!codec) return refuse("it was squeezed and needs the memory codec it was taken with");
        std::string why;
        if (!codec->fits(attn, kv_heads, head_dim, why)) return refuse(why);
    }
    // The snapshot does not store the sink. With f = 0 and p = 900, a codec with sink 32 instead
    // of 64 expects 32 exact rows, finds 64, and is refused by the size check below.
    const int32_t sink = squeezed ? codec->sink : vek_kept_all_rows;
    const size_t row = size_t(kv_heads) * head_dim;
    const int32_t p = s.pos;
    for (const layer& L : layers) {
        if (L.is_conv || L.attn_index < 0 || L.attn_index >= attn) continue;
        const size_t a = size_t(L.attn_index);
        const int32_t f = s.first[a];
        if (f < 0 || f > p) return refuse("its first rows lie outside its rows");
        const int32_t e = std::max(f, std::min(p, sink));
        // The factor 2 stands for a key row and a value row. An exact match here keeps the copies
        // in the second walk inside raw.
        if (s.raw[a].size() != size_t(e - f) * 2 * row) return refuse("its exact rows are of another size");
        if (e >= p) {
            if (!s.squeezed[a].empty()) return refuse("it holds squeezed rows where none belong");
            continue;
        }
        // The stream must hold exactly the rows of every head and side.
        vek_bits_in in(s.squeezed[a].data(), s.squeezed[a].size());
        for (int32_t h = 0; h < kv_heads; ++h)
            for (int32_t side = 0; side < 2; ++side)
                vek_ogg_skip(vek_ogg::plan(codec->at(int32_t(a), h, side), s.bits), in, p - e);
        if (in.past_end() || in.used != s.squeezed[a].size())
            return refuse("its squeezed rows are damaged or were made by another codec");
    }

    // No refusal comes after this point, so the caller gets either the whole snapshot or an
    // unchanged memory.
    pos = p;
    for (size_t i = 0; i < conv.size(); ++i) std::copy(s.conv[i].begin(), s.conv[i].end(), conv[i].begin());
    const int32_t hd = head_dim;
    std::vector<float> buf;
    for (const layer& L : layers) {
        if (L.is_conv || L.attn_index < 0 || L.attn_index >= attn) continue;
        const size_t a = size_t(L.attn_index);
        const int32_t f = s.first[a];
        const int32_t e = std::max(f, std::min(p, sink));
        uint16_t* kc = k[a].data();
        uint16_t* vc = v[a].data();
        const uint16_t* src = s.raw[a].data();
        for (int32_t r = f; r < e; ++r) {
            std::memcpy(kc + size_t(r) * row, src, row * sizeof(uint16_t));
            std::memcpy(vc + size_t(r) * row, src + row, row * sizeof(uint16_t));
            src += 2 * row;
        }
        if (e >= p) continue;
        const rope_of rp = L.sliding ? rope_of{rope_base_swa, nullptr} : rope_of{rope_base, rope_freqs};
        const int32_t n = p - e;
        buf.resize(size_t(n) * hd);
        vek_bits_in in(s.squeezed[a].data(), s.squeezed[a].size());
        for (int32_t h = 0; h < kv_heads; ++h) {
            for (int32_t side = 0; side < 2; ++side) {
                const vek_ogg::codec& c = codec->at(int32_t(a), h, side);
                // Each call goes on in the stream where the last one stopped, so heads and sides
                // must come in the order keep wrote them.
                vek_ogg_unsqueeze(c, vek_ogg::plan(c, s.bits), in, buf.data(), n);
                uint16_t* cache = side == 0 ? kc : vc;
                for (int32_t r = e; r < p; ++r) {
                    float* x = buf.data() + size_t(r - e) * hd;
                    // keep turned key row r by -r; turning by r puts the rotation back, with the
                    // row index serving as the position.
                    if (side == 0) rope(x, hd, r, rp.base, rp.freqs);
                    uint16_t* dst = cache + size_t(r) * row + size_t(h) * hd;
                    for (int32_t d = 0; d < hd; ++d) dst[d] = vek_f2h(x[d]);
                }
            }
        }
    }
    return true;
}
