// Laughter marks. The probe's weights here are a fixed table of this program's own (it has no trained
// probe of its own yet); the offset and threshold belong to the probe and would move with a trained one.
#include "whisper/laugh.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Two steps, run one after the other, turn encoder rows into marked text. vek_laughs_in weighs
// each row pair into one score, smooths the scores twice with centered_mean and turns the
// stretches above a threshold into spans in seconds. vek_mark_laughs then maps each span's middle
// to a place in the text by its share of the covered time. They share no state except the weight
// table, which is built on first use and only read after that.
constexpr int probe_width = 1280;

// 2 x 1280 weights between about -8 and 8, the first two of each half fixed.
const float* laugh_w() {
    static const std::vector<float> w = [] {
        std::vector<float> v(2 * probe_width);
        uint64_t s = 0x9E3779B97F4A7C15ull;
        for (float& x : v) {
            // A fixed seed and integer steps give the same table on each run; the remainder 0 ...
            // 16000 becomes -8.0 ... 8.0 in steps of 0.001.
            s ^= s << 13, s ^= s >> 7, s ^= s << 17;
            x = float(int64_t(s % 16001) - 8000) / 1000.0f;
        }
        v[0] = -3.41496f, v[1] = 0.69989f;
        v[probe_width] = 0.5108f, v[probe_width + 1] = -1.18475f;
        return v;
    }();
    return w.data();
}

}  // namespace

std::vector<float> centered_mean(const std::vector<float>& v, int half) {
    // Running sums make each mean one subtraction, whatever the window; doubles keep the rounding
    // error of a long sum small.
    std::vector<double> P(v.size() + 1, 0.0);
    for (size_t i = 0; i < v.size(); ++i) P[i + 1] = P[i] + double(v[i]);
    std::vector<float> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        // With half = 7 a middle value averages 15 values, but i = 0 has lo = 0 and hi = 8 and is
        // divided by 8, so the ends aren't pulled towards zero.
        const size_t lo = i >= size_t(half) ? i - size_t(half) : 0, hi = std::min(v.size(), i + size_t(half) + 1);
        out[i] = float((P[hi] - P[lo]) / double(hi - lo));
    }
    return out;
}

std::vector<vek_laugh_span> vek_laughs_in(const float* a, const float* b, int rows, int width, int limit) {
    std::vector<vek_laugh_span> spans;
    if (!a || !b || width != probe_width) return spans;
    // The limit keeps out rows past the end of the sound, which hear works out from the piece's
    // length.
    const int n = std::min(rows, limit);
    if (n <= 0) return spans;
    const float* w = laugh_w();
    std::vector<float> score(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const float* ra = a + size_t(i) * probe_width;
        const float* rb = b + size_t(i) * probe_width;
        // Each column's two terms fused, the columns summed in order.
        float sum = 0.0f;
        for (int j = 0; j < probe_width; ++j) sum += std::fma(ra[j], w[j], rb[j] * w[probe_width + j]);
        score[size_t(i)] = sum;
    }
    std::vector<float> s1 = centered_mean(score, 7);
    for (float& v : s1) v -= 15.138826f;
    const std::vector<float> s2 = centered_mean(s1, 7);
    const float threshold = -4.2064524f;
    for (int i = 0; i < n;) {
        if (s2[size_t(i)] <= threshold) {
            ++i;
            continue;
        }
        int k = i;
        while (k < n && s2[size_t(k)] > threshold) ++k;
        // k is one past the last row, so rows 100 ... 149 give 2.0 to 3.0 s. A gap under half a
        // second (fewer than 25 rows) extends the span before it.
        const double from = i / 50.0, to = k / 50.0;
        if (!spans.empty() && from - spans.back().to_s < 0.5)
            spans.back().to_s = to;
        else
            spans.push_back({from, to});
        i = k;
    }
    return spans;
}

std::string vek_mark_laughs(const std::string& text, const std::vector<vek_laugh_span>& spans, double start,
                            double end) {
    if (spans.empty()) return text;
    const size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) return "<laugh>";
    const std::string t = text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
    size_t m = 0;
    // UTF-8 continuation bytes (10xxxxxx) aren't counted, so m is in characters and a Hangul
    // syllable weighs as much as a Latin letter.
    for (unsigned char c : t) m += (c & 0xC0) != 0x80;
    // The floor of 0.3 s keeps the division by L sound when end is at or before start.
    const double L = std::max(end - start, 0.3), margin = 0.15 * L;
    bool before = false, after = false;
    std::vector<size_t> at;
    for (const vek_laugh_span& s : spans) {
        const double rel = ((s.from_s + s.to_s) * 0.5 - start) / L;
        if (s.to_s <= start + margin || rel < 0.15) {
            before = true;
        } else if (s.from_s >= end - margin || rel > 0.85) {
            after = true;
        } else {
            // For "hello world" over 0 to 2 s, a laugh from 0.8 to 1.2 s has rel 0.5 and target 6;
            // the nearest space is byte 5, which gives "hello <laugh> world".
            const double target = std::round(double(m) * rel);
            // byte stays at the end of the text when the target rounds up to m, as it can in a
            // very short text.
            size_t byte = t.size(), seen = 0;
            for (size_t i = 0; i < t.size(); ++i)
                if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
                    if (double(seen) == target) {
                        byte = i;
                        break;
                    }
                    ++seen;
                }
            size_t best = std::string::npos;
            for (size_t i = 0; i < t.size(); ++i)
                if (t[i] == ' ') {
                    // The nearest space wins, the earlier one on a tie, so a mark never splits a
                    // word; a text without spaces gets its mark at an end instead.
                    const size_t d = i > byte ? i - byte : byte - i;
                    const size_t bd = best == std::string::npos ? SIZE_MAX : (best > byte ? best - byte : byte - best);
                    if (d < bd) best = i;
                }
            if (best == std::string::npos)
                (rel < 0.5 ? before : after) = true;
            else if (std::find(at.begin(), at.end(), best) == at.end())
                at.push_back(best);
        }
    }
    // Spaces must be in ascending order here, since each cut starts where the last one ended. The
    // space itself stays with the text after the mark.
    std::sort(at.begin(), at.end());
    std::string out;
    size_t from = 0;
    for (size_t p : at) {
        out += t.substr(from, p - from) + " <laugh>";
        from = p;
    }
    out += t.substr(from);
    if (before) out = "<laugh> " + out;
    if (after) out += " <laugh>";
    return out;
}
