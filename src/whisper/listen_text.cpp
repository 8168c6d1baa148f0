// The text rules of hearing: the English and Korean letter sets (with an unfinished UTF-8 character
// carried from the tokens before), the letter filter on a logits row, the repair of a cut last
// character, the single-bracketed-note test and the cutting of repeated clauses and words.
#include <cctype>
#include <limits>
#include <set>

#include "whisper/listen.h"

namespace {

// Printable ASCII, Latin letters with accents and common dashes and quotes pass for both
// languages, so Korean text may hold English words. Tabs, line breaks and other control characters
// pass for neither.
bool in_set(uint32_t c, bool korean) {
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0x24F) || (c >= 0x2010 && c <= 0x2027)) return true;
    if (!korean) return false;
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xA960 && c <= 0xA97F) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xD7B0 && c <= 0xD7FF);
}

// Whether some code point of [lo, hi] lies in the set.
bool range_in_set(uint32_t lo, uint32_t hi, bool korean) {
    // These tables repeat the ranges of in_set and must change with them, or a character would be
    // judged one way while unfinished and another once complete.
    static const uint32_t english[][2] = {{0x20, 0x7E}, {0xA0, 0x24F}, {0x2010, 0x2027}};
    static const uint32_t hangul[][2] = {
        {0x1100, 0x11FF}, {0x3130, 0x318F}, {0xA960, 0xA97F}, {0xAC00, 0xD7A3}, {0xD7B0, 0xD7FF}};
    for (const auto& r : english)
        if (lo <= r[1] && hi >= r[0]) return true;
    if (korean)
        for (const auto& r : hangul)
            if (lo <= r[1] && hi >= r[0]) return true;
    return false;
}

bool continuation(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// The key of a piece of text: ASCII letters and digits lower-cased, bytes from 0x80 kept, the rest dropped.
std::string key_of(const std::string& s, size_t from, size_t to) {
    std::string k;
    for (size_t i = from; i < to; ++i) {
        // The cast matters: std::isalnum is undefined for negative values, which a plain char from
        // 0x80 up may be.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80)
            k += char(c);
        else if (std::isalnum(c))
            k += char(std::tolower(c));
    }
    return k;
}

}  // namespace

// Decodes carry and text as one UTF-8 string and fails at the first code point outside the set. A
// text that begins in the middle of a character passes only when the carry holds its start; an
// empty string passes.
bool letters_ok(const std::string& carry, const std::string& text, bool korean) {
    const std::string s = carry + text;
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t b = uint8_t(s[i]);
        if (b < 0x80) {
            if (b < 0x20 || b > 0x7E) return false;
            ++i;
            continue;
        }
        if (continuation(b) || b >= 0xF8) return false;
        const int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        const size_t have = std::min(size_t(len), s.size() - i);
        for (size_t k = 1; k < have; ++k) {
            const uint8_t c = uint8_t(s[i + k]);
            if (!continuation(c)) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Only the last character can be short of bytes. It passes if some completion would be in
        // the set: EA B0 gives 0x2B0, one byte missing, so U+AC00 to U+AC3F, which is fine for
        // Korean and refused for English.
        if (have < size_t(len)) {
            const int missing = int(size_t(len) - have) * 6;
            const uint32_t lo = cp << missing, hi = (cp << missing) | ((1u << missing) - 1);
            return range_in_set(lo, hi, korean);
        }
        if (!in_set(cp, korean)) return false;
        i += size_t(len);
    }
    return true;
}

// Ids outside 0 to text_tokens - 1 add no text, and logits from text_tokens up are never barred.
// The token texts and both ok tables need at least text_tokens entries.
void vek_listen::letters_only(bool korean, const int32_t* ids, int32_t count, float* logits) const {
    std::string joined;
    for (int32_t k = 0; k < count; ++k)
        if (ids[k] >= 0 && ids[k] < text_tokens) joined += token_texts[size_t(ids[k])];
    // The pending tail: an unfinished character at the end.
    std::string tail;
    // Steps back over at most three continuation bytes to the lead byte, then keeps the tail only
    // if that lead still wants more. EA B0 is kept as a tail; EA B0 80 is complete and leaves it
    // empty.
    size_t at = joined.size();
    int after = 0;
    while (at > 0 && continuation(uint8_t(joined[at - 1])) && after < 3) {
        --at;
        ++after;
    }
    if (at > 0 && after < 3) {
        const uint8_t lead = uint8_t(joined[at - 1]);
        const bool starts = (lead >= 0xC0 && lead <= 0xDF && after == 0) ||
                            (lead >= 0xE0 && lead <= 0xEF && after < 2) || (lead >= 0xF0 && lead <= 0xF7);
        if (starts) tail = joined.substr(at - 1);
    }
    const std::vector<uint8_t>& ok = korean ? korean_ok : english_ok;
    const float bar = -std::numeric_limits<float>::infinity();
    for (int32_t i = 0; i < text_tokens; ++i) {
        // With a tail pending the table no longer holds, so each token is judged behind the tail:
        // after EA B0 a token starting with byte 80 can pass, while "a" is barred.
        const bool allowed = tail.empty() ? ok[size_t(i)] != 0 : letters_ok(tail, token_texts[size_t(i)], korean);
        if (!allowed) logits[i] = bar;
    }
}

void vek_listen::own_letters_filter(void*, void*, const vek_whisper_token_data* tokens, int32_t n, float* logits,
                                    void* user) {
    const auto* u = static_cast<const letters_user*>(user);
    // Four ids are enough while each adds at least one byte, since an unfinished UTF-8 character
    // has at most three.
    const int32_t count = std::min<int32_t>(n, 4);
    std::vector<int32_t> ids;
    for (int32_t k = n - count; k < n; ++k) ids.push_back(tokens[k].id);
    u->front->letters_only(u->korean, ids.data(), count, logits);
}

bool heard_words(const std::string& text) {
    const size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos) return false;
    const size_t j = text.find_last_not_of(" !.?");
    // Text of marks alone, such as "...", counts as words.
    if (j == std::string::npos) return true;
    // The first closing bracket must also be the last character before any end marks: "(music)."
    // is a note, but "(a) b (c)" holds words.
    if ((text[i] == '(' || text[i] == '[') && (text[j] == ')' || text[j] == ']') && text.find_first_of(")]", i) == j)
        return false;
    return true;
}

std::string vek_cut_repeat(const std::string& text) {
    // Phase 1: clauses end at a run of ",.?!".
    std::string out;
    std::set<std::string> seen;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(",.?!", at);
        // The clause takes its whole run of marks, so "?!" is not split and the next clause starts
        // on other text.
        if (end == std::string::npos)
            end = text.size();
        else
            end = std::min(text.size(), text.find_first_not_of(",.?!", end) == std::string::npos
                                            ? text.size()
                                            : text.find_first_not_of(",.?!", end));
        const std::string key = key_of(text, at, end);
        if (!key.empty() && !seen.insert(key).second) break;
        out += text.substr(at, end - at);
        at = end;
    }
    if (!out.empty()) {
        // Phase 2: words (runs of bytes other than the space) and their keys.
        struct word {
            size_t from, to;
            std::string key;
        };
        std::vector<word> words;
        for (size_t p = 0; p < out.size();) {
            if (out[p] == ' ') {
                ++p;
                continue;
            }
            size_t q = out.find(' ', p);
            if (q == std::string::npos) q = out.size();
            words.push_back({p, q, key_of(out, p, q)});
            p = q;
        }
        const size_t W = words.size();
        bool cut = false;
        // Tries the earliest start first and, there, the shortest phrase. The first cut ends both
        // loops, because the word offsets no longer fit the shortened text.
        for (size_t a = 0; a < W && !cut; ++a)
            for (size_t n = 1; a + 2 * n <= W && !cut; ++n) {
                size_t copies = 1;
                for (size_t b = a + n; b + n <= W; b += n) {
                    bool same = true;
                    for (size_t k = 0; k < n && same; ++k) same = words[b + k].key == words[a + k].key;
                    if (!same) break;
                    ++copies;
                }
                // Short phrases are often repeated in real speech, so they need more copies in a
                // row: four for one word, three for two, two for longer ones. "no no no" stays,
                // while "no no no no" becomes "no".
                const size_t need = n == 1 ? 4 : n == 2 ? 3 : 2;
                if (copies >= need) {
                    // Keeps the first copy and drops everything behind it, including different
                    // words after the last copy.
                    out.resize(words[a + n - 1].to);
                    cut = true;
                }
            }
    }
    while (!out.empty() && (out.back() == ',' || out.back() == ' ')) out.pop_back();
    return out;
}
