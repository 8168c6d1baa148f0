/*
 * Builds a tokenizer's tables once and then turns text into ids and ids back into text without
 * changing them. load must succeed first, since the encoders and text read the lists, ranks and
 * byte words it fills. Encoding narrows in three stages: encode_special cuts the text at special
 * words, encode_plain swaps spaces for the mark and splits off line breaks, and encode_run merges
 * characters by rank. Ids are appended in text order, and no merge crosses a boundary set by an
 * earlier stage.
 */
#include "gemma/gemma_words.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <queue>

#include "runtime/model.h"

namespace {

// Three bytes stand for one space, so positions in converted text no longer match the caller's.
// That is why protected ranges are dealt with in encode_special, before encode_plain converts
// anything.
const std::string space_mark = "\xE2\x96\x81";

// A key of another type gives null just as an absent one does, so load has one test for both.
const gguf_kv* array_key(const vek_file& f, const char* name) {
    const gguf_kv* kv = f.key(name);
    return kv && kv->type == GGUF_TYPE_ARRAY ? kv : nullptr;
}

}  // namespace

bool vek_gemma_words::load(const vek_file& f) {
    const gguf_kv* tokens = array_key(f, "tokenizer.ggml.tokens");
    const gguf_kv* types = array_key(f, "tokenizer.ggml.token_type");
    const gguf_kv* merges = array_key(f, "tokenizer.ggml.merges");
    // A kinds array shorter than the word list, or not of 32-bit integers, is no word list either.
    if (!tokens || !types || !merges || types->arr_type != GGUF_TYPE_INT32 ||
        types->arr_data.size() < tokens->arr_str.size() * 4) {
        return refuse("no word list");
    }
    texts = tokens->arr_str;
    kinds.resize(texts.size());
    // Emptied first because emplace keeps an entry that is already there: ids from an earlier load
    // would otherwise win over the new ones.
    id_of.clear();
    specials.clear();
    for (size_t i = 0; i < texts.size(); ++i) {
        std::memcpy(&kinds[i], types->arr_data.data() + i * 4, 4);
        if (kinds[i] < 0 || kinds[i] > 6)
            return refuse("word " + std::to_string(i) + " is of kind " + std::to_string(kinds[i]) +
                          ", which no word list has");
        // When two words have the same text the first id stays, so find gives the lower one; text
        // still writes either id.
        id_of.emplace(texts[i], int32_t(i));
        if (kinds[i] == 3 || kinds[i] == 4) specials.emplace_back(texts[i], int32_t(i));
    }
    // Longest first, because encode_special takes the first word that fits: a word that is the
    // beginning of a longer one must not win over it. Words of equal length keep the list's order.
    std::stable_sort(specials.begin(), specials.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    ranks.clear();
    ranks.reserve(merges->arr_str.size() * 2);
    for (size_t i = 0; i < merges->arr_str.size(); ++i) {
        const std::string& m = merges->arr_str[i];
        if (m.empty()) continue;
        // a space after the merge's first character (whole UTF-8 character)
        size_t first = 1;
        const unsigned char c = static_cast<unsigned char>(m[0]);
        if (c >= 0xF0) first = 4;
        else if (c >= 0xE0) first = 3;
        else if (c >= 0xC0) first = 2;
        if (m.find(' ', std::min(first, m.size())) == std::string::npos) continue;
        // The rank is the merge's position in the file, skipped entries counted, and a lower rank
        // merges earlier. A repeated merge keeps its first, lower rank.
        ranks.emplace(m, int32_t(i));
    }
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        // Byte 10 is looked up as "<0x0A>". A byte without such a word gets -1, which encode_run
        // tests for.
        byte_ids[b] = find(name);
    }
    // A start or end word the list does not hold would be fed to the model, or never be written.
    const int64_t n = int64_t(texts.size());
    auto word_id = [&](const char* key, int32_t none, int32_t& id) {
        const gguf_kv* kv = f.key(key);
        if (!kv) {
            id = none;
            return true;
        }
        // Compared as 64 bits before narrowing: an unsigned 4294967295 is refused as out of the
        // list instead of turning into -1, which means no such word.
        const int64_t v = kv->type == GGUF_TYPE_INT32 ? kv->i : int64_t(kv->u);
        if (v < -1 || v >= n) return false;
        id = int32_t(v);
        return true;
    };
    if (!word_id("tokenizer.ggml.bos_token_id", find("<bos>"), bos))
        return refuse("the start word's id is not one of the " + std::to_string(n) + " words");
    if (!word_id("tokenizer.ggml.eos_token_id", -1, eos))
        return refuse("the end word's id is not one of the " + std::to_string(n) + " words");
    end_of_turn = find("<turn|>");
    return true;
}

bool vek_gemma_words::refuse(const std::string& why) {
    error = why;
    std::fprintf(stderr, "vek-gemma-words: %s\n", why.c_str());
    return false;
}

int32_t vek_gemma_words::find(const std::string& t) const {
    const auto it = id_of.find(t);
    return it == id_of.end() ? -1 : it->second;
}

std::string vek_gemma_words::text(const int32_t* ids, int n) const {
    std::string out;
    for (int i = 0; i < n; ++i) {
        const int32_t id = ids[i];
        if (id < 0 || size_t(id) >= texts.size()) continue;
        const int32_t kind = kinds[size_t(id)];
        const std::string& t = texts[size_t(id)];
        // Control words are the chat's markers; user-defined words (line breaks, tab and space runs,
        // markup) are text like any other.
        if (kind == 3) continue;
        // "<0xE2>" has its digits at 3 and 4: 14 * 16 + 2 = 226, one raw byte. A character may be
        // spread over several such ids, so the text of a partial id list can end in mid-character.
        // Without two hex digits the word is written as ordinary text.
        if (kind == 6 && t.size() == 6) {
            auto hex = [](char c) {
                return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            };
            const int hi = hex(t[3]), lo = hex(t[4]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                continue;
            }
        }
        for (size_t at = 0; at < t.size();) {
            if (t.compare(at, space_mark.size(), space_mark) == 0) {
                out.push_back(' ');
                at += space_mark.size();
            } else {
                out.push_back(t[at++]);
            }
        }
    }
    return out;
}

std::vector<int32_t> vek_gemma_words::encode_prompt(const std::string& t, bool with_bos) const {
    std::vector<int32_t> out;
    if (with_bos && bos >= 0) out.push_back(bos);
    const std::vector<int32_t> ids = encode_special(t, true, nullptr);
    out.insert(out.end(), ids.begin(), ids.end());
    return out;
}

std::vector<int32_t> vek_gemma_words::encode_prompt(const std::string& t, const std::vector<std::pair<size_t, size_t>>& ranges,
                                                    bool with_bos) const {
    std::vector<int32_t> out;
    if (with_bos && bos >= 0) out.push_back(bos);
    const std::vector<int32_t> ids = encode_special(t, true, &ranges);
    out.insert(out.end(), ids.begin(), ids.end());
    return out;
}

std::vector<int32_t> vek_gemma_words::encode(const std::string& t) const { return encode_special(t, false, nullptr); }

std::vector<int32_t> vek_gemma_words::encode_special(const std::string& t, bool control,
                                                     const std::vector<std::pair<size_t, size_t>>* ranges) const {
    std::vector<int32_t> out;
    size_t pos = 0, o = 0;
    // Moves forward only, as o does, so the ranges are walked once; this relies on their being in
    // increasing order.
    size_t range = 0;
    while (o < t.size()) {
        // Matching is tried at these two bytes only. Words that begin otherwise stay in the plain
        // text, where encode_plain looks up runs of line breaks whole.
        if (t[o] != '<' && t[o] != '[') {
            ++o;
            continue;
        }
        size_t limit = t.size();
        if (ranges) {
            while (range < ranges->size() && (*ranges)[range].second <= o) ++range;
            if (range < ranges->size()) {
                if (o >= (*ranges)[range].first) {
                    ++o;
                    continue;
                }
                // With the next range at 10 and o at 7, a three-byte word still fits but a
                // four-byte one would run into the range and is passed over.
                limit = (*ranges)[range].first;
            }
        }
        const std::pair<std::string, int32_t>* hit = nullptr;
        for (const auto& sp : specials) {
            if (!control && kinds[size_t(sp.second)] != 4) continue;
            if (o + sp.first.size() <= limit && t.compare(o, sp.first.size(), sp.first) == 0) {
                hit = &sp;
                break;
            }
        }
        if (!hit) {
            ++o;
            continue;
        }
        // In "hi<bos>x" with control words on, the hit at 2 first sends "hi" through encode_plain,
        // then adds the word's id and moves pos to 7, leaving "x" for the tail.
        const std::vector<int32_t> plain = encode_plain(t.substr(pos, o - pos));
        out.insert(out.end(), plain.begin(), plain.end());
        out.push_back(hit->second);
        o += hit->first.size();
        pos = o;
    }
    const std::vector<int32_t> plain = encode_plain(t.substr(pos));
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
}

std::vector<int32_t> vek_gemma_words::encode_plain(const std::string& t) const {
    std::string s;
    for (char c : t) {
        if (c == ' ') s += space_mark;
        else s.push_back(c);
    }
    std::vector<int32_t> out;
    size_t at = 0;
    while (at < s.size()) {
        // "a\n\nb" gives the runs "a", "\n\n" and "b". A run of breaks is tried as one word; if
        // the list lacks that length, encode_run builds it from merges.
        const bool breaks = s[at] == '\n';
        size_t end = at;
        while (end < s.size() && (s[end] == '\n') == breaks) ++end;
        const std::string run = s.substr(at, end - at);
        const int32_t whole = breaks ? find(run) : -1;
        if (whole >= 0) out.push_back(whole);
        else encode_run(run, out);
        at = end;
    }
    return out;
}

void vek_gemma_words::encode_run(const std::string& run, std::vector<int32_t>& out) const {
    // A span of bytes in run, linked to its neighbours by index, with -1 at either end. A len of 0
    // marks a symbol absorbed by the one on its left.
    struct symbol {
        size_t at, len;
        int prev, next;
    };
    std::vector<symbol> sym;
    for (size_t i = 0; i < run.size();) {
        const unsigned char c = static_cast<unsigned char>(run[i]);
        size_t want = 1;
        if ((c & 0xE0) == 0xC0) want = 2;
        else if ((c & 0xF0) == 0xE0) want = 3;
        else if ((c & 0xF8) == 0xF0) want = 4;
        // Only continuation bytes belong to the character: a stray lead byte must not swallow the next
        // letter or the space mark's bytes.
        size_t len = 1;
        while (len < want && i + len < run.size() && (static_cast<unsigned char>(run[i + len]) & 0xC0) == 0x80) ++len;
        sym.push_back({i, len, int(sym.size()) - 1, -1});
        i += len;
    }
    for (size_t i = 0; i + 1 < sym.size(); ++i) sym[i].next = int(i + 1);
    // std::greater puts the lowest rank on top, and the leftmost pair among equals. The right side
    // isn't stored: it is read from the links when the pair is popped, and text tells whether the
    // pair still spells the same.
    struct candidate {
        int32_t rank;
        int left;
        std::string text;
        bool operator>(const candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<candidate, std::vector<candidate>, std::greater<candidate>> queue;
    auto offer = [&](int left, int right) {
        if (left < 0 || right < 0) return;
        const std::string a = run.substr(sym[size_t(left)].at, sym[size_t(left)].len);
        const std::string b = run.substr(sym[size_t(right)].at, sym[size_t(right)].len);
        const auto it = ranks.find(a + " " + b);
        if (it != ranks.end()) queue.push({it->second, left, a + b});
    };
    for (size_t i = 0; i + 1 < sym.size(); ++i) offer(int(i), int(i + 1));
    while (!queue.empty()) {
        const candidate c = queue.top();
        queue.pop();
        symbol& l = sym[size_t(c.left)];
        if (l.len == 0 || l.next < 0) continue;
        symbol& r = sym[size_t(l.next)];
        // Queued pairs aren't withdrawn when a neighbour changes. If "b" has joined "c" since "ab"
        // was offered, the span is now "abc", three bytes against two, and the entry is dropped.
        if (r.len == 0 || run.compare(l.at, l.len + r.len, c.text) != 0 || l.len + r.len != c.text.size()) continue;
        l.len += r.len;
        r.len = 0;
        l.next = r.next;
        if (r.next >= 0) sym[size_t(r.next)].prev = c.left;
        // Offered only after the lengths and links are updated, so that both new pairs are looked
        // up with the grown symbol.
        offer(l.prev, c.left);
        offer(c.left, l.next);
    }
    // Only right-hand symbols are absorbed, so symbol 0 survives and the links from it reach what
    // remains in text order.
    for (int i = sym.empty() ? -1 : 0; i >= 0; i = sym[size_t(i)].next) {
        const symbol& s = sym[size_t(i)];
        if (s.len == 0) continue;
        const int32_t id = find(run.substr(s.at, s.len));
        if (id >= 0) {
            out.push_back(id);
            continue;
        }
        // A symbol the list lacks is spelled byte by byte: "é" becomes the words for C3 and A9. A
        // byte with no word of its own adds nothing.
        for (size_t k = 0; k < s.len; ++k) {
            const int32_t b = byte_ids[static_cast<unsigned char>(run[s.at + k])];
            if (b >= 0) out.push_back(b);
        }
    }
}
