// Orsek's memory codec: loading its GGUF file, the bit plan, squeezing and unsqueezing rows, and the
// least-significant-bit-first bit writer and reader.
#include "orsek/codec_mem.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "runtime/model.h"
#include "runtime/tables.h"

// Packs rows of floats into a bit stream and restores them approximately. Loading fills one
// transform per layer, head and side; the planner turns a transform's variances into a bit width
// per coefficient. A row is stored as its coefficient codes, a 4-bit outlier count, then 23 bits
// per outlier, with no padding between rows. The stream holds neither widths nor row counts, so
// the reading side needs the same plan, variances and n as the writing side. The writer must be
// finished before its bytes are read back.
const float vek_ogg_step[9] = {0.0f, 1.596f, 0.996f, 0.586f, 0.335f, 0.188f, 0.104f, 0.057f, 0.031f};

// ---- bits ----

void vek_bits_out::put(uint32_t value, int32_t w) {
    if (w <= 0) return;
    // At most 7 bits are pending here, so a 16-bit field always fits. put(5, 3) then put(1, 2)
    // leaves 5 | 1 << 3 = 13 with count 5.
    buf |= uint64_t(value & ((1u << w) - 1u)) << count;
    count += w;
    while (count >= 8) {
        bytes.push_back(uint8_t(buf & 0xFF));
        buf >>= 8;
        count -= 8;
    }
}

void vek_bits_out::finish() {
    // Without this the last 1 to 7 bits would stay in buf and be lost. A second call appends
    // nothing, and a later put starts on a byte boundary.
    if (count > 0) bytes.push_back(uint8_t(buf & 0xFF));
    buf = 0;
    count = 0;
}

uint32_t vek_bits_in::get(int32_t w) {
    if (w <= 0) return 0;
    // Refills a byte at a time and stops as soon as w bits are there, so at most 7 bits remain
    // after the read.
    while (count < w) {
        const uint64_t next = used < size ? data[used] : 0;  // zeros past the end
        buf |= next << count;
        ++used;
        count += 8;
    }
    const uint32_t v = uint32_t(buf & ((uint64_t(1) << w) - 1));
    buf >>= w;
    count -= w;
    return v;
}

// ---- loading ----

namespace {

// Layer 2, head 5, side 'v', part "dec" gives "ogg.2.5.v.dec".
std::string part_name(int32_t a, int32_t h, char side, const char* part) {
    return "ogg." + std::to_string(a) + "." + std::to_string(h) + "." + side + "." + part;
}

}  // namespace

bool vek_ogg::load(const std::string& path) {
    *this = vek_ogg{};
    // Clears whatever was loaded so far, so a failed load never leaves a half-filled codec. The
    // error is set after the reset, which would otherwise wipe it.
    auto fail = [&](std::string why) {
        *this = vek_ogg{};
        error = std::move(why);
        return false;
    };
    vek_file f;
    if (!f.load(path, false, false)) return fail("cannot read " + path + ": " + f.error);

    const int64_t hd = f.key_i("ogg.head_dim", 128);
    const int64_t sk = f.key_i("ogg.sink", 4);
    // The row functions use stack arrays of max_head_dim floats, so a larger head must not get in.
    if (hd > max_head_dim || hd < 1)
        return fail("ogg.head_dim is " + std::to_string(hd) + "; 1 to " + std::to_string(max_head_dim) + " are read");
    if (sk < 0 || sk > INT32_MAX) return fail("ogg.sink is " + std::to_string(sk));

    // Counts are bounded by the table count, so probing ends even on a strange file.
    const int64_t n_tables = int64_t(f.gguf->tensors.size());
    // Layers are counted on head 0 and heads on layer 0, each up to the first gap. The copy loop
    // below then demands all four tensors for every combination.
    int64_t n_layers = 0, n_heads = 0;
    while (n_layers < n_tables && f.get(part_name(int32_t(n_layers), 0, 'k', "enc"), false)) ++n_layers;
    while (n_heads < n_tables && f.get(part_name(0, int32_t(n_heads), 'k', "enc"), false)) ++n_heads;
    if (n_layers == 0 || n_heads == 0) return fail("no codec in the file (ogg.0.0.k.enc is missing)");

    layers = int32_t(n_layers);
    heads = int32_t(n_heads);
    head_dim = int32_t(hd);
    sink = int32_t(sk);
    codecs.resize(size_t(layers) * heads * 2);
    const int64_t square = hd * hd;
    for (int32_t a = 0; a < layers; ++a) {
        for (int32_t h = 0; h < heads; ++h) {
            for (int32_t s = 0; s < 2; ++s) {
                // Same index as at(): with 4 heads, layer 1, head 2, values is (1 x 4 + 2) x 2 + 1
                // = 13.
                codec& c = codecs[(size_t(a) * heads + h) * 2 + size_t(s)];
                struct {
                    const char* part;
                    std::vector<float>* dst;
                    int64_t n;
                } parts[] = {{"enc", &c.enc, square}, {"dec", &c.dec, square}, {"mu", &c.mu, hd}, {"lam", &c.lam, hd}};
                for (const auto& p : parts) {
                    const std::string name = part_name(a, h, s ? 'v' : 'k', p.part);
                    const vek_tensor* t = f.get(name, true);
                    if (!t) return fail("missing tensor " + name);
                    if (t->type != VEK_TYPE_F32 || t->nelements() != p.n || !t->data)
                        return fail(name + " must be " + std::to_string(p.n) + " F32 values");
                    const float* src = static_cast<const float*>(t->data);
                    // Copied, because f and its tensor data end with this function.
                    p.dst->assign(src, src + p.n);
                }
            }
        }
    }
    return true;
}

bool vek_ogg::fits(int32_t attn_layers, int32_t kv_heads, int32_t head_len, std::string& why) const {
    // The fields are public, so they are range-checked before the size products below. On success
    // `why` is left untouched.
    if (head_dim < 1 || head_dim > max_head_dim || heads < 1 || layers < 1 || sink < 0) {
        why = "the memory codec is not loaded";
        return false;
    }
    if (heads != kv_heads || head_dim != head_len) {
        why = "the memory codec has " + std::to_string(heads) + " heads of " + std::to_string(head_dim) +
              ", the model " + std::to_string(kv_heads) + " of " + std::to_string(head_len);
        return false;
    }
    // Spare layers are accepted, while heads and head length must match exactly.
    if (layers < attn_layers) {
        why = "the memory codec has " + std::to_string(layers) + " layers, the model " + std::to_string(attn_layers) +
              " attention layers";
        return false;
    }
    const size_t hd = size_t(head_dim);
    if (codecs.size() != size_t(layers) * size_t(heads) * 2) {
        why = "the memory codec's transforms do not match its sizes";
        return false;
    }
    for (const codec& c : codecs) {
        if (c.enc.size() != hd * hd || c.dec.size() != hd * hd || c.mu.size() != hd || c.lam.size() != hd) {
            why = "the memory codec's transforms do not match its sizes";
            return false;
        }
    }
    return true;
}

// ---- the bit plan ----

std::vector<uint8_t> vek_ogg::plan(const codec& c, float bits) {
    // Bisects for a level `mid` on the log2 variances; a coefficient gets half its distance above
    // the level, rounded, so four times the variance earns one more bit. With log variances 4, 2,
    // 0 and level 0 the widths are 2, 1, 0.
    const size_t n = c.lam.size();
    std::vector<uint8_t> out(n, 8);
    if (bits >= 8.0f || n == 0) return out;
    std::vector<double> l(n);
    double lo = INFINITY, hi = -INFINITY;
    for (size_t k = 0; k < n; ++k) {
        // Within [1e-30, largest float]: a broken variance must not turn the search into NaN.
        double v = double(c.lam[k]);
        // Written as a negation so that NaN is caught too.
        if (!(v > 1e-30)) v = 1e-30;
        if (v > double(3.4028234663852886e38)) v = 3.4028234663852886e38;
        l[k] = std::log2(v);
        lo = std::min(lo, l[k]);
        hi = std::max(hi, l[k]);
    }
    // Brackets the answer: at this level even the smallest variance gets 20 / 2 = 10, clamped to 8
    // bits, and at the raised `hi` the largest gets -1, clamped to 0.
    lo -= 20.0;
    hi += 2.0;
    // A higher level means fewer bits. Equal variances change width together, so the average may
    // settle on either side of the budget: for 2.5 bits they all get 2 or all get 3.
    for (int round = 0; round < 80; ++round) {
        const double mid = (lo + hi) * 0.5;
        double sum = 0;
        for (size_t k = 0; k < n; ++k) {
            double b = std::round((l[k] - mid) * 0.5);  // halves away from zero
            b = std::clamp(b, 0.0, 8.0);
            out[k] = uint8_t(b);
            sum += b;
        }
        const double avg = sum / double(n);
        if (double(bits) < avg)
            lo = mid;
        else
            hi = mid;
    }
    return out;
}

// ---- rows ----

namespace {

struct outlier {
    int32_t k;
    float c;
    float ratio;
};

}  // namespace

void vek_ogg_squeeze(const vek_ogg::codec& c, const std::vector<uint8_t>& plan, const float* rows, int32_t n,
                     vek_bits_out& out) {
    const size_t hd = c.mu.size();
    // Nothing is written when the sizes do not fit, not even the outlier counts.
    if (hd == 0 || hd > size_t(vek_ogg::max_head_dim) || plan.size() < hd || c.enc.size() < hd * hd ||
        c.lam.size() < hd)
        return;
    float d[vek_ogg::max_head_dim], co[vek_ogg::max_head_dim];
    outlier cand[vek_ogg::max_head_dim];
    for (int32_t r = 0; r < n; ++r) {
        const float* x = rows + size_t(r) * hd;
        for (size_t j = 0; j < hd; ++j) d[j] = x[j] - c.mu[j];
        for (size_t k = 0; k < hd; ++k) co[k] = 0.0f;
        for (size_t j = 0; j < hd; ++j) {
            const float* e = c.enc.data() + j * hd;
            for (size_t k = 0; k < hd; ++k) co[k] = std::fma(d[j], e[k], co[k]);
        }
        int32_t n_cand = 0;
        for (size_t k = 0; k < hd; ++k) {
            // Capped as in the unsqueeze and skip functions; a different cap in one of them would
            // shift every later field.
            const int32_t b = std::min<int32_t>(plan[k], 8);
            const float s = std::sqrt(std::max(c.lam[k], 0.0f));
            const float ck = co[k];
            const float mag = std::fabs(ck);
            if (b > 0) {
                const int32_t half = 1 << (b - 1);
                // Beyond the quantiser's range. For 3 bits that is 4 x 0.586 = 2.344 scales.
                if (s > 0.0f && mag > float(half) * vek_ogg_step[b] * s) cand[n_cand++] = {int32_t(k), ck, mag / s};
                const float unit = s * vek_ogg_step[b];
                // The middle code stands in when the scale is zero or the coefficient is NaN,
                // which must not reach the integer cast.
                int32_t code = half;
                if (unit > 0.0f && !std::isnan(ck)) {
                    // Clamped before the cast so that huge values stay in range. With b = 3, s = 1
                    // and ck = 1.0, floor(1.706) = 1 gives code 5.
                    const float q = std::clamp(std::floor(ck / unit), float(-half), float(half - 1));
                    code = half + int32_t(q);
                }
                // Outliers get a code as well, which keeps the code section the same length in
                // every row; one dropped by the limit below falls back on this clamped code.
                out.put(uint32_t(code), b);
            } else if (s > 0.0f && mag > 4.0f * s) {
                // A zero-bit coefficient has no code and reads back as 0, so only one above four
                // scales is worth 23 bits.
                cand[n_cand++] = {int32_t(k), ck, mag / s};
            }
        }
        if (n_cand > vek_ogg::max_outliers) {
            // The largest relative to their scale first; equal ratios keep ascending positions.
            std::stable_sort(cand, cand + n_cand, [](const outlier& a, const outlier& b) { return a.ratio > b.ratio; });
            n_cand = vek_ogg::max_outliers;
        }
        out.put(uint32_t(n_cand), 4);
        for (int32_t i = 0; i < n_cand; ++i) {
            out.put(uint32_t(cand[i].k), 7);
            out.put(vek_f2h(cand[i].c), 16);
        }
    }
}

void vek_ogg_unsqueeze(const vek_ogg::codec& c, const std::vector<uint8_t>& plan, vek_bits_in& in, float* rows,
                       int32_t n) {
    const size_t hd = c.mu.size();
    if (hd == 0 || hd > size_t(vek_ogg::max_head_dim) || plan.size() < hd || c.dec.size() < hd * hd ||
        c.lam.size() < hd)
        return;
    float co[vek_ogg::max_head_dim];
    for (int32_t r = 0; r < n; ++r) {
        for (size_t k = 0; k < hd; ++k) {
            const int32_t b = std::min<int32_t>(plan[k], 8);
            if (b == 0) {
                co[k] = 0.0f;
                continue;
            }
            const int32_t q = int32_t(in.get(b));
            const float s = std::sqrt(std::max(c.lam[k], 0.0f));
            // Rebuilds the middle of the cell: code 5 at 3 bits and scale 1 gives (5 - 4 + 0.5) x
            // 0.586 = 0.879.
            co[k] = (float(q - (1 << (b - 1))) + 0.5f) * s * vek_ogg_step[b];
        }
        // Outliers replace the coarse values, so they must be applied before the inverse transform
        // below.
        const uint32_t m = in.get(4);
        for (uint32_t i = 0; i < m; ++i) {
            const uint32_t k = in.get(7);
            // Read even when the position is rejected, to keep the reader aligned.
            const uint16_t h = uint16_t(in.get(16));
            if (k < hd) co[k] = vek_h2f(h);  // a position past the head is not ours to write
        }
        float* x = rows + size_t(r) * hd;
        // Starts from the mean, then adds each coefficient times its direction.
        for (size_t j = 0; j < hd; ++j) x[j] = c.mu[j];
        for (size_t k = 0; k < hd; ++k) {
            if (co[k] == 0.0f) continue;
            const float* dk = c.dec.data() + k * hd;
            for (size_t j = 0; j < hd; ++j) x[j] = std::fma(co[k], dk[j], x[j]);
        }
    }
}

void vek_ogg_skip(const std::vector<uint8_t>& plan, vek_bits_in& in, int32_t n) {
    int32_t row_bits = 0;
    // Sums the whole plan, so it must have exactly one entry per coefficient; the other two
    // functions ignore extra entries.
    for (uint8_t b : plan) row_bits += std::min<int32_t>(b, 8);
    for (int32_t r = 0; r < n; ++r) {
        // The reader takes at most 16 bits a call: 40 bits go as 16, 16 and 8.
        for (int32_t left = row_bits; left > 0; left -= 16) in.get(std::min(left, 16));
        // The count has to be decoded, since row length varies with it: 256 code bits and two
        // outliers make 256 + 4 + 46 = 306 bits.
        const uint32_t m = in.get(4);
        for (uint32_t i = 0; i < m; ++i) {
            in.get(7);
            in.get(16);
        }
    }
}
