// The Gemma 4 model's memory and feeding: rotation rows, one word at a time through the team, cutting a
// run of positions out with re-rotated keys, how much of the memory a new prompt can keep, and saving
// and restoring the first positions.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "gemma/gemma4.h"
#include "gemma/gemma4_math.h"

namespace {

// pow(base, -2 / d) in double from the float base and the float quotient, rounded to float.
float angle_factor(float base, int d) { return float(std::pow(double(base), double(-2.0f / float(d)))); }

// One rotation row: d/2 cosines then d/2 sines of the angles of position t0 (freqs divide, when given).
void rotation_row(float* row, float t0, float factor, int d, const float* freqs) {
    const int h = d / 2;
    float t = t0;
    for (int i = 0; i < h; ++i) {
        const float theta = freqs ? t / freqs[i] : t;
        row[i] = std::cos(theta);
        row[h + i] = std::sin(theta);
        t = t * factor;
    }
}

}  // namespace

// Fills one rotation row per position from `first` on, for both head widths; `step` asks for a
// single row, which the pass reads from the start of each buffer. The frequency divisors go to the
// full-context rows alone, and `forget` must make the same choice or its shift would not match the
// stored keys.
void vek_gemma4::rot_rows(int first, int rows) {
    rot_swa.resize(size_t(rows) * size_t(head_dim_swa));
    rot_full.resize(size_t(rows) * size_t(head_dim));
    const float fs = angle_factor(rope_base_swa, head_dim_swa), ff = angle_factor(rope_base, head_dim);
    const float* freqs = rope_freqs.empty() ? nullptr : rope_freqs.data();
    for (int r = 0; r < rows; ++r) {
        rotation_row(rot_swa.data() + size_t(r) * size_t(head_dim_swa), float(first + r), fs, head_dim_swa, nullptr);
        rotation_row(rot_full.data() + size_t(r) * size_t(head_dim), float(first + r), ff, head_dim, freqs);
    }
}

// Feeds one word at position `pos`. Both refusals come before anything is written, so after a
// failure `pos` and the ring still describe the same memory. The rotation rows and output buffers
// must be ready before the team starts, because its members read and fill them together.
void vek_gemma4::step(int32_t word, bool want_logits) {
    if (pos >= context) {
        pass_failed("context full (%d)", context);
        return;
    }
    if (!read_ple(word)) {
        pass_failed("cannot read word %d", word);
        return;
    }
    // At most eleven phases a layer (own keys and values, an edit and a transplant of the neurons), then
    // the embedding, the per-layer inputs and the word scores.
    pass_claims.reset(size_t(3 + 11 * n_layers));
    rot_rows(pos, 1);
    size_outputs();
    team->run([&](int32_t m) { run(m, word, want_logits); }, want_logits ? 0 : 1, 1.0);
    // Position 0 has an entry of its own after the ring, so wrapping never overwrites it; the
    // others share `pos % ring`. With a ring of 8, position 12 takes entry 4 and drives out
    // position 4. The entry is set after the pass, once the row really holds this position.
    ring_pos[size_t(pos == 0 ? ring : pos % ring)] = pos;
    ++pos;
}

// Cuts positions `start` to `start + count - 1` out and moves those up to `end - 1` down by
// `count`, without running the network again. Bad ranges change nothing. `pos` is not moved here;
// the translator's `begin` sets it afterwards.
void vek_gemma4::forget(int start, int count, int end) {
    if (count < 1 || start < 0 || end < start + count || end > context) return;
    std::vector<int> survivors;
    // Sliding layers hold at most the last `ring` positions besides 0, so the search starts there,
    // and the entry check skips rows that have since been taken by another position.
    for (int k = std::max(end - ring, start + count); k < end; ++k)
        if (ring_pos[size_t(row_of(k, true))] == k) survivors.push_back(k);
    // A slot is shifted once even if several layers name it; a second pass would move and rotate
    // its rows twice.
    std::vector<bool> done(size_t(n_own), false);
    std::vector<float> a(max_head), b(max_head);
    for (const layer& l : layers) {
        if (!l.own_kv || done[size_t(l.slot)]) continue;
        done[size_t(l.slot)] = true;
        const int d = l.head_width;
        const size_t w = size_t(n_kv_heads) * size_t(d);
        const size_t s = size_t(l.slot);
        std::vector<float> shift(static_cast<size_t>(d));
        // Angles grow linearly with position, so turning a stored key by `-count` gives the key of
        // its new place: one made at position 20 and turned by -5 matches position 15. Base and
        // divisors must be those used in `rot_rows`.
        rotation_row(shift.data(), float(-count), angle_factor(l.sliding ? rope_base_swa : rope_base, d), d,
                     l.sliding || rope_freqs.empty() ? nullptr : rope_freqs.data());
        auto read_row = [&](bool keys, size_t row, float* out) {
            const size_t at = row * w;
            for (size_t i = 0; i < w; ++i) {
                if (kv8) {
                    const auto& q = keys ? kmem8[s] : vmem8[s];
                    const auto& sc = keys ? kscale8[s] : vscale8[s];
                    // Each run of 32 codes shares one half-float scale, so `at / 32` finds a row's
                    // first scale only while row widths are multiples of 32.
                    out[i] = float(q[at + i]) * vek_h2f(sc[(at + i) / 32]);
                } else {
                    out[i] = vek_h2f((keys ? kmem[s] : vmem[s])[at + i]);
                }
            }
        };
        auto write_row = [&](bool keys, size_t row, const float* in) {
            const size_t at = row * w;
            if (kv8) {
                auto& q = keys ? kmem8[s] : vmem8[s];
                auto& sc = keys ? kscale8[s] : vscale8[s];
                gemma4::put_8(q.data() + at, sc.data() + at / 32, in, int(w));
            } else {
                auto& m = keys ? kmem[s] : vmem[s];
                for (size_t i = 0; i < w; ++i) m[at + i] = vek_f2h(in[i]);
            }
        };
        auto rotate_heads = [&](float* row) {
            if (d < 2) return;
            for (int h = 0; h < n_kv_heads; ++h) gemma4::rotate(row + size_t(h) * size_t(d), d, shift.data());
        };
        // Full-context rows are indexed by position and can move in place: going upwards, row `p`
        // is written only after its old content has been moved or dropped, and its source `p +
        // count` is still untouched. Values carry no rotation, so they are only copied.
        if (!l.sliding) {
            std::vector<float> row(w);
            for (int p = start; p < end - count; ++p) {
                read_row(true, size_t(p + count), row.data());
                rotate_heads(row.data());
                write_row(true, size_t(p), row.data());
                read_row(false, size_t(p + count), row.data());
                write_row(false, size_t(p), row.data());
            }
        } else {
            // Ring rows wrap, so a target may be the source of a later survivor. With a ring of 8
            // and a cut of 5, position 12 moves to 7, which is row 7, where position 15 still
            // lies. All rows are therefore read before the first is written.
            std::vector<float> keys(survivors.size() * w), values(survivors.size() * w);
            for (size_t i = 0; i < survivors.size(); ++i) {
                const size_t row = size_t(row_of(survivors[i], true));
                read_row(true, row, keys.data() + i * w);
                rotate_heads(keys.data() + i * w);
                read_row(false, row, values.data() + i * w);
            }
            for (size_t i = 0; i < survivors.size(); ++i) {
                const size_t row = size_t(row_of(survivors[i] - count, true));
                write_row(true, row, keys.data() + i * w);
                write_row(false, row, values.data() + i * w);
            }
        }
    }
    // Clearing comes before relabelling, since the new labels may themselves be `start` or more.
    // Entries below `start` stay, unless a survivor has taken their row.
    for (int& e : ring_pos)
        if (e >= start) e = -1;
    for (int k : survivors) ring_pos[size_t(row_of(k - count, true))] = k - count;
}

// Finds the largest length, at most `n`, from which feeding can go on: the window of position `m`
// needs `m + 1 - window` to `m - 1` still in the ring. With window 4, ring 8 and 20 positions fed,
// 15 works (12 to 14 are held), but 14 needs the lost 11 and falls back to 1, which needs only
// position 0.
int vek_gemma4::resume_at(int n) const {
    int m = std::min(pos, n);
    if (m < 1) return 0;
    while (m > 0) {
        const int from = std::max(m + 1 - window, 0);
        bool all = true;
        for (int q = from; q < m && all; ++q) all = ring_pos[size_t(row_of(q, true))] == q;
        if (all) return m;
        --m;
    }
    return 0;
}

// Writes the count and list of positions the ring still holds, then the rows of each layer with
// its own keys and values: the listed ones for sliding layers, all `n` for the others. Neither `n`
// nor any shape is written, so the reader must know `n` and have the same layout.
bool vek_gemma4::write_rows(std::FILE* f, int n) const {
    if (n < 0 || n > pos || n > context) return false;
    std::vector<int32_t> listed;
    for (int p = 0; p < n; ++p)
        if (ring_pos[size_t(row_of(p, true))] == p) listed.push_back(p);
    auto put = [&](const void* data, size_t bytes) { return std::fwrite(data, 1, bytes, f) == bytes; };
    const int32_t m = int32_t(listed.size());
    if (!put(&m, 4) || !put(listed.data(), listed.size() * 4)) return false;
    for (const layer& l : layers) {
        if (!l.own_kv) continue;
        const size_t w = size_t(n_kv_heads) * size_t(l.head_width), s = size_t(l.slot);
        auto put_row = [&](size_t row) {
            const size_t at = row * w;
            if (kv8)
                return put(kmem8[s].data() + at, w) && put(vmem8[s].data() + at, w) &&
                       put(kscale8[s].data() + at / 32, w / 32 * 2) && put(vscale8[s].data() + at / 32, w / 32 * 2);
            return put(kmem[s].data() + at, w * 2) && put(vmem[s].data() + at, w * 2);
        };
        if (l.sliding) {
            for (int32_t p : listed)
                if (!put_row(size_t(row_of(p, true)))) return false;
        } else {
            for (int p = 0; p < n; ++p)
                if (!put_row(size_t(p))) return false;
        }
    }
    return true;
}

// Empties the ring and `pos` first and sets them again only after the last row has arrived, so a
// failed read leaves an empty memory, not a half-restored one.
bool vek_gemma4::read_rows(std::FILE* f, int n) {
    std::fill(ring_pos.begin(), ring_pos.end(), -1);
    pos = 0;
    if (n < 0 || n > context) return false;
    if (n == 0) return true;
    auto get = [&](void* data, size_t bytes) { return std::fread(data, 1, bytes, f) == bytes; };
    int32_t m = 0;
    if (!get(&m, 4) || m < 0 || m > n) return false;
    std::vector<int32_t> listed(static_cast<size_t>(m));
    if (!get(listed.data(), listed.size() * 4)) return false;
    for (size_t i = 0; i < listed.size(); ++i) {
        const int32_t p = listed[i];
        // Positions must rise strictly and, apart from 0, lie in the last `ring` before `n`, so no
        // two share a row. With ring 8 and `n` 20, 12 is accepted and 11 refused.
        if (p < 0 || p >= n || (p != 0 && n - p > ring) || (i > 0 && p <= listed[i - 1])) return false;
    }
    for (const layer& l : layers) {
        if (!l.own_kv) continue;
        const size_t w = size_t(n_kv_heads) * size_t(l.head_width), s = size_t(l.slot);
        auto get_row = [&](size_t row) {
            const size_t at = row * w;
            if (kv8)
                return get(kmem8[s].data() + at, w) && get(vmem8[s].data() + at, w) &&
                       get(kscale8[s].data() + at / 32, w / 32 * 2) && get(vscale8[s].data() + at / 32, w / 32 * 2);
            return get(kmem[s].data() + at, w * 2) && get(vmem[s].data() + at, w * 2);
        };
        if (l.sliding) {
            for (int32_t p : listed)
                if (!get_row(size_t(row_of(p, true)))) return false;
        } else {
            for (int p = 0; p < n; ++p)
                if (!get_row(size_t(p))) return false;
        }
    }
    for (int32_t p : listed) ring_pos[size_t(row_of(p, true))] = p;
    pos = n;
    return true;
}

// Keeps the message in `pass_error`; `step` returns right after calling it.
void vek_gemma4::pass_failed(const char* fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    pass_error = vek_report("vek-gemma4: ", fmt, ap);
    va_end(ap);
}
