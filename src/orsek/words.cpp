// Orsek's word list: loading the byte-level BPE from GGUF keys, splitting text into pieces, merging
// pieces by rank, special tokens in prompts, and ids back to bytes.
#include "orsek/words.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <queue>

#include "runtime/gguf.h"
#include "runtime/model.h"

namespace {

// Used by load to build byte_text, whose code points end at U+0143, so two bytes are the longest
// result there: U+0120 gives 0xC0 | 4 and 0x80 | 0x20, the bytes C4 A0.
std::string utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += (char)c;
    } else if (c < 0x800) {
        s += (char)(0xC0 | (c >> 6));
        s += (char)(0x80 | (c & 0x3F));
    } else if (c <= 0xFFFF) {
        s += (char)(0xE0 | (c >> 12));
        s += (char)(0x80 | ((c >> 6) & 0x3F));
        s += (char)(0x80 | (c & 0x3F));
    } else {
        s += (char)(0xF0 | (c >> 18));
        s += (char)(0x80 | ((c >> 12) & 0x3F));
        s += (char)(0x80 | ((c >> 6) & 0x3F));
        s += (char)(0x80 | (c & 0x3F));
    }
    return s;
}

// Appends the UTF-8 bytes of c (same rule as utf8, without a temporary string).
void append_utf8(std::string& s, uint32_t c) {
    // Four bytes are enough because decode yields at most 21 bits (0x1FFFFF), which leaves three
    // bits for the lead byte.
    char b[4];
    int n;
    if (c < 0x80) {
        b[0] = (char)c;
        n = 1;
    } else if (c < 0x800) {
        b[0] = (char)(0xC0 | (c >> 6));
        b[1] = (char)(0x80 | (c & 0x3F));
        n = 2;
    } else if (c <= 0xFFFF) {
        b[0] = (char)(0xE0 | (c >> 12));
        b[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        b[2] = (char)(0x80 | (c & 0x3F));
        n = 3;
    } else {
        b[0] = (char)(0xF0 | (c >> 18));
        b[1] = (char)(0x80 | ((c >> 12) & 0x3F));
        b[2] = (char)(0x80 | ((c >> 6) & 0x3F));
        b[3] = (char)(0x80 | (c & 0x3F));
        n = 4;
    }
    s.append(b, (size_t)n);
}

// Length of the sequence a lead byte starts (1 to 4), 0 for a continuation byte or 11111xxx.
int lead_length(uint8_t b) {
    if (b < 0x80) return 1;
    if ((b >> 5) == 0x6) return 2;
    if ((b >> 4) == 0xE) return 3;
    if ((b >> 3) == 0x1E) return 4;
    return 0;
}

// Lenient UTF-8 decoding. Following bytes contribute their low 6 bits whatever their top bits are.
// A bad lead byte or a cut-off sequence gives `bad` (or nothing when keep_bad is false) and moves on by
// one byte.
void decode(std::string_view s, std::vector<uint32_t>& out, bool keep_bad) {
    const auto* p = (const uint8_t*)s.data();
    size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        uint8_t b = p[i];
        int len = lead_length(b);
        // Comparing with n - i keeps the reads below inside the text. E2 82 at the very end is cut
        // off: E2 is bad (3 > 2), then 82 is bad as a lone continuation byte, so two marks come
        // out.
        if (len == 0 || (size_t)len > n - i) {
            if (keep_bad) out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask strips the length bits from the lead byte. E2 82 AC goes 0x2, 0x82, 0x20AC.
        uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
        for (int k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3Fu);
        out.push_back(c);
        i += (size_t)len;
    }
}

// Relies on the rows being sorted and disjoint, so only the last row starting at or below c can
// hold it. With rows 10-19 and 30-39 and c = 25 the search ends at lo = 1, and 25 > 19 gives
// false.
bool in_table(const vek_cp_range* t, size_t n, uint32_t c) {
    size_t lo = 0, hi = n;  // first row whose first is above c
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (t[mid].first <= c)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo > 0 && c <= t[lo - 1].last;
}

bool is_space(uint32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Only LF and CR count. U+0085 and U+2028 are spaces but no newlines, so they neither end a run in
// rule 5 nor join marks in rule 4.
bool is_newline(uint32_t c) { return c == 0x0A || c == 0x0D; }

// K_MARK is what remains after the other three, so it also takes in control characters, combining
// marks and the U+FFFD that decode puts in for bad bytes.
enum kind : uint8_t { K_MARK = 0, K_LETTER = 1, K_NUMBER = 2, K_SPACE = 3 };

kind classify_slow(uint32_t c) {
    if (is_space(c)) return K_SPACE;
    if (in_table(vek_letters, std::size(vek_letters), c)) return K_LETTER;
    if (in_table(vek_numbers, std::size(vek_numbers), c)) return K_NUMBER;
    return K_MARK;
}

// Filled through classify_slow, so the table and the slow path cannot disagree. It spares ASCII
// text the two binary searches.
struct ascii_kinds {
    kind k[128];
    ascii_kinds() {
        for (uint32_t c = 0; c < 128; ++c) k[c] = classify_slow(c);
    }
};

kind classify(uint32_t c) {
    static const ascii_kinds ascii;
    return c < 128 ? ascii.k[c] : classify_slow(c);
}

// Folds ASCII only: a non-ASCII letter that Unicode would fold to s does not make a contraction.
uint32_t lower_ascii(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// End of the piece that starts at i (the first rule that applies).
size_t piece_end(const uint32_t* cp, const kind* kd, size_t i, size_t n) {
    // 1. Contractions.
    if (cp[i] == '\'' && i + 1 < n) {
        // Tested before the classes and without a look at what follows, so 'sam is cut into 's and
        // am. It needs the piece to start at the apostrophe: in " 'tis" the space starts it, and
        // rule 4 gives " '" and then "tis".
        uint32_t a = lower_ascii(cp[i + 1]);
        if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
        if (i + 2 < n) {
            uint32_t b = lower_ascii(cp[i + 2]);
            if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
        }
    }
    // 2. Words, with one leading code point that is no newline, letter or number.
    if (kd[i] == K_LETTER) {
        size_t j = i + 1;
        while (j < n && kd[j] == K_LETTER) ++j;
        return j;
    }
    // The leading code point may be a space, a tab or a mark: " word" and "(word" are one piece
    // each. Numbers are excluded, so "1a" becomes two pieces.
    if (!is_newline(cp[i]) && kd[i] != K_NUMBER && i + 1 < n && kd[i + 1] == K_LETTER) {
        size_t j = i + 2;
        while (j < n && kd[j] == K_LETTER) ++j;
        return j;
    }
    // 3. Up to three numbers.
    if (kd[i] == K_NUMBER) {
        // Numbers take no leading space: " 12345" is cut into " ", "123" and "45".
        size_t j = i + 1;
        while (j < n && j < i + 3 && kd[j] == K_NUMBER) ++j;
        return j;
    }
    // 4. Marks, after at most one plain space, and the newlines right after them.
    size_t k = cp[i] == 0x20 ? i + 1 : i;
    // The bound matters when the text ends in a space, where k equals n. " !!" followed by two
    // newlines and a letter gives one piece up to the letter.
    if (k < n && kd[k] == K_MARK) {
        size_t j = k + 1;
        while (j < n && kd[j] == K_MARK) ++j;
        while (j < n && is_newline(cp[j])) ++j;
        return j;
    }
    if (kd[i] == K_SPACE) {
        // 5. White space up to its last newline.
        size_t j = i;
        // Zero can mean "no newline seen" because j + 1 is at least 1.
        size_t after_newline = 0;
        while (j < n && kd[j] == K_SPACE) {
            if (is_newline(cp[j])) after_newline = j + 1;
            ++j;
        }
        if (after_newline) return after_newline;
        // 6. Other white space; the last one of a longer run goes with what follows.
        if (j - i == 1 || j == n) return j;
        // The run has at least two code points here, so the piece is not empty. Three spaces
        // before "x" give a piece of two spaces, then " x" by rule 2.
        return j - 1;
    }
    // 7. Anything else.
    return i + 1;
}

// Calls f(begin, end) for every piece of the code points, in order.
template <class F>
void split(const std::vector<uint32_t>& cp, std::vector<kind>& kd, F&& f) {
    size_t n = cp.size();
    kd.resize(n);
    for (size_t i = 0; i < n; ++i) kd[i] = classify(cp[i]);
    size_t i = 0;
    while (i < n) {
        // Each rule returns at least i + 1, so the loop ends and the pieces cover the text without
        // gaps or overlap.
        size_t e = piece_end(cp.data(), kd.data(), i, n);
        f(i, e);
        i = e;
    }
}

// GPT-2's byte alphabet: printable Latin-1 bytes stand for themselves, the other 68 bytes in ascending
// order for U+0100 onwards.
std::array<uint32_t, 256> byte_alphabet() {
    std::array<uint32_t, 256> a{};
    // The replaced bytes get U+0100 to U+0143: a space becomes U+0120, a newline U+010A and 0xAD,
    // the last one, U+0143.
    uint32_t next = 0x100;
    for (uint32_t b = 0; b < 256; ++b) {
        bool self = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        a[b] = self ? b : next++;
    }
    return a;
}

// The inner casts to unsigned keep a negative id from spreading its sign bits over the other half.
// Left 2 and right 5 give 0x0000000200000005.
uint64_t merge_key(int32_t left, int32_t right) { return ((uint64_t)(uint32_t)left << 32) | (uint32_t)right; }

bool fail(std::string& error, std::string msg) {
    error = std::move(msg);
    std::fprintf(stderr, "vek-words: %s\n", error.c_str());
    return false;
}

bool is_string_array(const gguf_context& g, int64_t key) {
    return gguf_get_kv_type(g, key) == GGUF_TYPE_ARRAY && gguf_get_arr_type(g, key) == GGUF_TYPE_STRING;
}

// Protected byte ranges made sorted, non-empty and disjoint (touching and overlapping ranges joined), so
// that the forward-only walk in encode_prompt cannot be led past a range by a caller's ordering.
std::vector<std::pair<uint64_t, uint64_t>> tidy_spans(std::vector<std::pair<uint64_t, uint64_t>> spans) {
    std::erase_if(spans, [](const auto& s) { return s.first >= s.second; });
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& s : spans) {
        // The maximum keeps a range that contains the next one: [2,10) and [3,4) stay [2,10).
        // [8,12), [3,5) and [5,9) sort and join to [3,12).
        if (!out.empty() && s.first <= out.back().second)
            out.back().second = std::max(out.back().second, s.second);
        else
            out.push_back(s);
    }
    return out;
}

}  // namespace

bool vek_is_number(uint32_t cp) { return in_table(vek_numbers, std::size(vek_numbers), cp); }
bool vek_is_letter(uint32_t cp) { return in_table(vek_letters, std::size(vek_letters), cp); }

// Decodes and splits just as encode does, so it shows the cuts encode works on.
std::vector<std::string> vek_words_pieces(std::string_view text) {
    std::vector<uint32_t> cp;
    decode(text, cp, true);
    std::vector<kind> kd;
    std::vector<std::string> out;
    split(cp, kd, [&](size_t b, size_t e) {
        std::string s;
        for (size_t i = b; i < e; ++i) append_utf8(s, cp[i]);
        out.push_back(std::move(s));
    });
    return out;
}

void vek_words::clear() {
    words.clear();
    types.clear();
    im_end = -1;
    ids.clear();
    merges.clear();
    for (auto& s : byte_text) s.clear();
    // The mark for "no token" is -1 because 0 is a valid id.
    byte_ids.fill(-1);
    specials.clear();
    error.clear();
}

bool vek_words::load(const vek_file& file) {
    if (!file.gguf) {
        clear();
        return fail(error, "no word list");
    }
    return load(*file.gguf);
}

// The steps build on each other: the types decide how a token's text is read, find needs words and
// specials, and byte_ids and the merges look tokens up in ids. Changing the order would leave
// those lookups empty.
bool vek_words::load(const gguf_context& g) {
    clear();
    int64_t k_tokens = gguf_find_key(g, "tokenizer.ggml.tokens");
    if (k_tokens < 0) return fail(error, "no word list");
    if (!is_string_array(g, k_tokens)) return fail(error, "the word list is not a list of strings");
    uint64_t n = gguf_get_arr_n(g, k_tokens);
    if (n > (uint64_t)std::numeric_limits<int32_t>::max()) return fail(error, "the word list is too long");

    words.resize(n);
    // Without a type key every token stays normal, and specials stays empty.
    types.assign(n, 1);

    int64_t k_types = gguf_find_key(g, "tokenizer.ggml.token_type");
    if (k_types >= 0) {
        // The -1 for a key that is no array matches neither integer type, so one test refuses both
        // cases.
        int32_t at = gguf_get_kv_type(g, k_types) == GGUF_TYPE_ARRAY ? gguf_get_arr_type(g, k_types) : -1;
        if (at != GGUF_TYPE_INT32 && at != GGUF_TYPE_UINT32)
            return fail(error, "the token types are not a list of 32-bit integers");
        // One type per token; any other count leaves tokens of unknown kind, so the file is refused.
        uint64_t nt = gguf_get_arr_n(g, k_types);
        if (nt != n) return fail(error, std::to_string(nt) + " token types for " + std::to_string(n) + " tokens");
        const auto* p = (const uint8_t*)gguf_get_arr_data(g, k_types);
        // Checks the stored byte count before the copies below. n * 4 cannot overflow, as n was
        // limited to the int32 range above.
        if (n > 0 && (!p || g.kv[(size_t)k_types].arr_data.size() < n * 4))
            return fail(error, "the token types cannot be read");
        for (uint64_t i = 0; i < n; ++i) {
            int32_t t;
            std::memcpy(&t, p + i * 4, 4);
            types[i] = t;
        }
    }

    const std::array<uint32_t, 256> alphabet = byte_alphabet();
    // 512 entries cover the alphabet, which ends at U+0143. int16_t holds all 256 byte values and
    // the -1 for "not in the alphabet".
    std::array<int16_t, 512> to_byte;  // code point -> byte, only while loading
    to_byte.fill(-1);
    for (uint32_t b = 0; b < 256; ++b) to_byte[alphabet[b]] = (int16_t)b;

    std::vector<uint32_t> cp;
    for (uint64_t i = 0; i < n; ++i) {
        const std::string& t = gguf_get_arr_str(g, k_tokens, i);
        // Other tokens are not written in the byte alphabet, so their text is kept as it stands.
        // The loop's order makes specials ascending.
        if (types[i] != 1) {
            words[i] = t;
            specials.push_back((int32_t)i);
            continue;
        }
        cp.clear();
        // Malformed bytes are dropped here, and so are characters outside the alphabet in the loop
        // below. A token written as U+0120 and "hi" becomes the bytes " hi".
        decode(t, cp, false);
        std::string& w = words[i];
        w.reserve(cp.size());
        for (uint32_t c : cp)
            if (c < 512 && to_byte[c] >= 0) w += (char)to_byte[c];
    }

    im_end = find("<|im_end|>");

    for (uint32_t b = 0; b < 256; ++b) byte_text[b] = utf8(alphabet[b]);

    // When normal tokens share a file text, the highest id wins, since each later one overwrites
    // the entry.
    ids.reserve(n);
    for (uint64_t i = 0; i < n; ++i)
        if (types[i] == 1) ids.insert_or_assign(gguf_get_arr_str(g, k_tokens, i), (int32_t)i);

    for (uint32_t b = 0; b < 256; ++b) {
        auto it = ids.find(std::string_view(byte_text[b]));
        byte_ids[b] = it == ids.end() ? -1 : it->second;
    }

    int64_t k_merges = gguf_find_key(g, "tokenizer.ggml.merges");
    if (k_merges >= 0) {
        if (!is_string_array(g, k_merges)) return fail(error, "the merges are not a list of strings");
        uint64_t nm = gguf_get_arr_n(g, k_merges);
        merges.reserve(nm);
        std::string joined;
        for (uint64_t r = 0; r < nm; ++r) {
            std::string_view m = gguf_get_arr_str(g, k_merges, r);
            if (m.size() < 2) continue;
            // Searching from index 1 keeps the left part non-empty: " a b" is split into " a" and
            // "b".
            size_t sp = m.find(' ', 1);
            if (sp == std::string_view::npos) continue;
            std::string_view left = m.substr(0, sp), right = m.substr(sp + 1);
            auto l = ids.find(left), rt = ids.find(right);
            if (l == ids.end() || rt == ids.end()) continue;
            joined.assign(left);
            joined.append(right);
            auto j = ids.find(std::string_view(joined));
            if (j == ids.end()) continue;
            // The rank is the line's position in the list. Skipped lines leave gaps, which do no
            // harm because ranks are only compared.
            int32_t rank =
                r > (uint64_t)std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : (int32_t)r;
            // try_emplace keeps the first entry of a repeated pair, which has the lowest rank. The
            // joined token's id is stored too, so encode_piece merges without building strings.
            merges.try_emplace(merge_key(l->second, rt->second), rank, j->second);
        }
    }
    return true;
}

// BPE of one piece. `piece` holds the piece's UTF-8 bytes. The lowest-ranked adjacent pair is merged
// first, the leftmost among equal ranks; a heap of candidate pairs over a linked list of symbols keeps
// this at n log n, stale candidates being recognised by their changed ids.
void vek_words::encode_piece(const std::string& piece, std::vector<int32_t>& out) const {
    size_t n = piece.size();
    if (n == 0) return;
    if (n == 1) {
        int32_t id = byte_ids[(uint8_t)piece[0]];
        if (id >= 0) out.push_back(id);
        return;
    }
    // Differs from the -1 of a byte without a token. Neither can match a candidate, since offer
    // takes only ids from 0 up.
    constexpr int32_t dead = -2;
    std::vector<int32_t> id(n), next(n), prev(n);
    for (size_t i = 0; i < n; ++i) {
        id[i] = byte_ids[(uint8_t)piece[i]];
        prev[i] = (int32_t)i - 1;
        next[i] = i + 1 < n ? (int32_t)i + 1 : -1;
    }
    struct cand {
        int32_t rank, pos, left, right, merged;
        // With std::greater the heap's top is the smallest candidate: lowest rank, then lowest
        // position.
        bool operator>(const cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::vector<cand> store;
    store.reserve(n);
    std::priority_queue<cand, std::vector<cand>, std::greater<cand>> heap(std::greater<cand>{}, std::move(store));
    auto offer = [&](int32_t a) {
        // a is -1 when the merged symbol was the first one and has no left neighbour.
        if (a < 0) return;
        int32_t b = next[a];
        if (b < 0 || id[a] < 0 || id[b] < 0) return;
        auto it = merges.find(merge_key(id[a], id[b]));
        if (it != merges.end()) heap.push({it->second.first, a, id[a], id[b], it->second.second});
    };
    for (int32_t i = 0; i + 1 < (int32_t)n; ++i) offer(i);
    while (!heap.empty()) {
        cand c = heap.top();
        heap.pop();
        int32_t a = c.pos;
        if (id[a] != c.left) continue;  // merged (or removed) since
        int32_t b = next[a];
        // Say b+c ranks before a+b in "abc". After b+c is merged, the old a+b candidate finds the
        // id of "bc" beside a and is dropped. Matching both ids is enough, because the result
        // depends on them alone.
        if (b < 0 || id[b] != c.right) continue;
        // The merged symbol stays in the left slot, so slot 0 always remains the head of the list,
        // where the final walk starts.
        id[a] = c.merged;
        id[b] = dead;
        next[a] = next[b];
        if (next[b] >= 0) prev[next[b]] = a;
        // Only the pairs on either side of the merged symbol are new, so only these two are
        // offered.
        offer(prev[a]);
        offer(a);
    }
    for (int32_t i = 0; i >= 0; i = next[i])
        if (id[i] >= 0) out.push_back(id[i]);
}

std::vector<int32_t> vek_words::encode(std::string_view text) const {
    std::vector<int32_t> out;
    if (text.empty()) return out;
    std::vector<uint32_t> cp;
    // A code point takes at least one byte of the text, so this is never exceeded.
    cp.reserve(text.size());
    decode(text, cp, true);
    std::vector<kind> kd;
    std::string raw, mapped;
    split(cp, kd, [&](size_t b, size_t e) {
        raw.clear();
        for (size_t i = b; i < e; ++i) append_utf8(raw, cp[i]);
        mapped.clear();
        for (char ch : raw) mapped += byte_text[(uint8_t)ch];
        // A piece that is a token as a whole is taken at once, whatever the merges would give. ids
        // is keyed by file text, hence the mapping to the byte alphabet first; encode_piece wants
        // the raw bytes.
        auto it = ids.find(std::string_view(mapped));
        if (it != ids.end()) {
            out.push_back(it->second);
            return;
        }
        encode_piece(raw, out);
    });
    return out;
}

std::vector<int32_t> vek_words::encode_prompt(std::string_view text) const { return encode_prompt(text, {}); }

std::vector<int32_t> vek_words::encode_prompt(std::string_view text,
                                              const std::vector<std::pair<uint64_t, uint64_t>>& spans_in) const {
    std::vector<int32_t> out;
    const auto spans = tidy_spans(spans_in);
    // cursor is the first protected range not yet passed, start the first byte not yet encoded,
    // pos the byte being looked at. None of them moves back, which is why the ranges must be
    // sorted.
    size_t cursor = 0;
    size_t start = 0;
    size_t pos = 0;
    const size_t n = text.size();
    auto flush = [&](size_t end) {
        if (end > start) {
            std::vector<int32_t> part = encode(text.substr(start, end - start));
            out.insert(out.end(), part.begin(), part.end());
        }
    };
    while (pos < n) {
        char ch = text[pos];
        // Special tokens are looked for only at these two characters; one that begins otherwise is
        // encoded as text.
        if ((ch != '<' && ch != '[') || words.empty()) {
            ++pos;
            continue;
        }
        while (cursor < spans.size() && spans[cursor].second <= pos) ++cursor;
        uint64_t limit = std::numeric_limits<uint64_t>::max();
        if (cursor < spans.size()) {
            if (spans[cursor].first <= pos) {
                ++pos;
                continue;
            }
            // A token may end where the next range begins but not beyond. With a range from 10, a
            // token of 6 bytes at 4 is taken and one of 7 is not, though a shorter match there
            // still can be.
            limit = spans[cursor].first;
        }
        std::string_view rest = text.substr(pos);
        int32_t best = -1;
        size_t best_len = 0;
        for (int32_t s : specials) {
            const std::string& w = words[(size_t)s];
            // The longest match wins, and the lowest id among equal lengths. An empty token never
            // matches, as best_len starts at 0.
            if (w.size() > best_len && rest.starts_with(w) && pos + w.size() <= limit) {
                best = s;
                best_len = w.size();
            }
        }
        if (best < 0) {
            ++pos;
            continue;
        }
        // The text before the token must go out first to keep the ids in order.
        flush(pos);
        out.push_back(best);
        pos += best_len;
        start = pos;
    }
    flush(n);
    return out;
}

std::string vek_words::text(const int32_t* id_list, int32_t n) const {
    std::string s;
    if (!id_list) return s;
    for (int32_t i = 0; i < n; ++i) {
        int32_t id = id_list[i];
        // Other non-normal tokens do give their text. A token holds bytes, so the result may begin
        // or end inside a UTF-8 sequence.
        if (id < 0 || (size_t)id >= words.size() || types[(size_t)id] == 3) continue;
        s += words[(size_t)id];
    }
    return s;
}

// A linear scan over the words. Normal tokens are compared by their decoded bytes, not their file
// text, and the lowest matching id is returned.
int32_t vek_words::find(std::string_view text) const {
    for (int32_t s : specials)
        if (words[(size_t)s] == text) return s;
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == text) return (int32_t)i;
    return -1;
}
