// Letter loops and phrases said again at the end of a text (UTF-8). Every index is checked against the
// text's size.
#include "runtime/repeats.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Decodes UTF-8 leniently: a byte that starts no valid sequence stands for itself, and a sequence
// cut off by the end of the text is decoded from the bytes present.
std::vector<uint32_t> decode(std::string_view s) {
    std::vector<uint32_t> out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t need = 0;
        uint32_t cp = b;
        if (b >= 0xC0 && b <= 0xDF)
            need = 1, cp = b & 0x1Fu;
        else if (b >= 0xE0 && b <= 0xEF)
            need = 2, cp = b & 0x0Fu;
        else if (b >= 0xF0 && b <= 0xF7)
            need = 3, cp = b & 0x07u;
        size_t got = 0;
        while (got < need && i + 1 + got < s.size() && is_continuation(static_cast<unsigned char>(s[i + 1 + got]))) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + 1 + got]) & 0x3Fu);
            ++got;
        }
        bool cut_by_end = i + 1 + got == s.size();
        if (got == need || cut_by_end) {
            out.push_back(cp);
            i += 1 + got;
        } else {
            out.push_back(b);  // a lead byte followed by something other than its continuation
            i += 1;
        }
    }
    return out;
}

}  // namespace

bool vek_loops(std::string_view text) {
    std::string_view window = text.size() > 320 ? text.substr(text.size() - 320) : text;
    size_t skip = 0;
    while (skip < window.size() && is_continuation(static_cast<unsigned char>(window[skip]))) ++skip;
    window.remove_prefix(skip);
    if (window.empty()) return false;
    std::vector<uint32_t> cps = decode(window);
    size_t n = cps.size();
    if (n < 12) return false;
    for (size_t unit = 3; unit <= 20 && 4 * unit <= n; ++unit) {
        bool repeats = true;
        for (size_t i = n - 3 * unit; i < n && repeats; ++i) repeats = cps[i] == cps[i - unit];
        if (!repeats) continue;
        const uint32_t* u = cps.data() + n - unit;
        if (std::find(u, u + unit, uint32_t{' '}) != u + unit) continue;
        std::vector<uint32_t> kinds(u, u + unit);
        std::sort(kinds.begin(), kinds.end());
        if (std::unique(kinds.begin(), kinds.end()) - kinds.begin() >= 3) return true;
    }
    return false;
}

bool vek_says_again(std::string_view text) {
    if (vek_loops(text)) return true;
    size_t last_space = text.rfind(' ');
    if (last_space == std::string_view::npos) return false;
    // Only the last twelve words before the last space can matter; collect them from the end.
    std::vector<std::string_view> words;  // newest first
    size_t end = last_space;
    while (end > 0 && words.size() < 12) {
        while (end > 0 && is_white(text[end - 1])) --end;
        if (end == 0) break;
        size_t begin = end;
        while (begin > 0 && !is_white(text[begin - 1])) --begin;
        words.push_back(text.substr(begin, end - begin));
        end = begin;
    }
    for (size_t j = 1; j <= 3; ++j) {
        if (words.size() < 4 * j) continue;
        bool repeats = true;
        for (size_t i = 0; i < 3 * j && repeats; ++i) repeats = words[i] == words[i + j];
        if (repeats) return true;
    }
    return false;
}
