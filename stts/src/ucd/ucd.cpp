#include "ucd/ucd.h"

#include <algorithm>

#include "ucd/tables.h"

namespace stts::ucd {

namespace {

using namespace tables;

const Record& record(char32_t c) {
    if (c > 0x10FFFF) return records[0];
    const uint32_t block = middle[(uint32_t(top[c >> top_shift]) << (top_shift - middle_shift)) |
                                  ((c >> middle_shift) & ((1u << (top_shift - middle_shift)) - 1))];
    return records[leaves[(block << middle_shift) | (c & ((1u << middle_shift) - 1))]];
}

bool has(char32_t c, uint16_t flag) { return (record(c).flags & flag) != 0; }

// Hangul syllables are composed and decomposed by arithmetic: S = SBase + (L * VCount + V) * TCount + T.
constexpr char32_t s_base = 0xAC00, l_base = 0x1100, v_base = 0x1161, t_base = 0x11A7;
constexpr char32_t l_count = 19, v_count = 21, t_count = 28, s_count = l_count * v_count * t_count;

const char32_t* special(const SpecialCase* list, size_t count, char32_t c) {
    const SpecialCase* end = list + count;
    const SpecialCase* it =
        std::lower_bound(list, end, c, [](const SpecialCase& s, char32_t v) { return s.code_point < v; });
    return it != end && it->code_point == c ? it->text : nullptr;
}

void append_mapping(std::u32string& out, const char32_t* text) {
    for (int i = 0; i < 3 && text[i]; ++i) out.push_back(text[i]);
}

// A capital sigma is final when a cased letter comes before it and none after it, skipping
// case-ignorable characters both ways.
bool final_sigma(std::u32string_view text, size_t at) {
    auto cased_next = [&](size_t i, int step) {
        for (i += step; i < text.size(); i += step) {  // wraps past the start to a huge index
            const Record& r = record(text[i]);
            if (r.flags & CaseIgnorable) continue;
            return (r.flags & Cased) != 0;
        }
        return false;
    };
    return cased_next(at, -1) && !cased_next(at, 1);
}

void decompose(std::u32string& out, char32_t c, bool compatibility) {
    if (c >= s_base && c < s_base + s_count) {
        const char32_t s = c - s_base;
        out.push_back(l_base + s / (v_count * t_count));
        out.push_back(v_base + s % (v_count * t_count) / t_count);
        if (s % t_count) out.push_back(t_base + s % t_count);
        return;
    }
    if (!has(c, compatibility ? CompatibilityDecomposition : CanonicalDecomposition)) {
        out.push_back(c);
        return;
    }
    const Decomposition* end = decompositions + decomposition_count;
    const Decomposition* d =
        std::lower_bound(decompositions, end, c, [](const Decomposition& e, char32_t v) { return e.code_point < v; });
    const char32_t* p = pool + d->at;
    const size_t canonical = p[0] % 32, second = p[0] / 32;
    if (compatibility && second)
        out.append(p + 1 + canonical, second);
    else
        out.append(p + 1, canonical);
}

// Stable sort of every run of non-starters by combining class.
void reorder(std::u32string& s) {
    for (size_t i = 1; i < s.size(); ++i) {
        const uint8_t cc = combining_class(s[i]);
        if (cc == 0) continue;
        size_t j = i;
        const char32_t c = s[i];
        while (j > 0 && combining_class(s[j - 1]) > cc) {
            s[j] = s[j - 1];
            --j;
        }
        s[j] = c;
    }
}

// The primary composite of two characters, or 0.
char32_t compose_pair(char32_t a, char32_t b) {
    if (a >= l_base && a < l_base + l_count && b >= v_base && b < v_base + v_count)
        return s_base + ((a - l_base) * v_count + (b - v_base)) * t_count;
    if (a >= s_base && a < s_base + s_count && (a - s_base) % t_count == 0 && b > t_base && b < t_base + t_count)
        return a + (b - t_base);
    const Composition* end = compositions + composition_count;
    const Composition* it = std::lower_bound(compositions, end, std::pair(a, b), [](const Composition& e, auto v) {
        return e.first != v.first ? e.first < v.first : e.second < v.second;
    });
    return it != end && it->first == a && it->second == b ? it->composite : 0;
}

// Canonical composition of a decomposed, canonically ordered text, in place: each character joins the
// last starter when nothing between them blocks it (a starter, or a mark of the same or a higher class).
void compose(std::u32string& s) {
    size_t starter = std::u32string::npos, out = 0;
    int last_class = -1;  // of the last character written; -1 before any
    for (size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        const Record& r = record(c);
        const int cc = r.combining_class;
        // Only characters NFC may join to the one before (the others of NfcUnstable are decomposed by
        // now) are the second part of a composite.
        if ((r.flags & NfcUnstable) && starter != std::u32string::npos && (last_class == 0 || last_class < cc)) {
            if (const char32_t composite = compose_pair(s[starter], c)) {
                s[starter] = composite;
                continue;
            }
        }
        if (cc == 0) starter = out;
        last_class = cc;
        s[out++] = c;
    }
    s.resize(out);
}

// True when the text is in the form already: no character that the form changes (or that may join the
// one before it), and every run of marks in canonical order.
bool already(std::u32string_view text, Form form) {
    const uint16_t unstable = form == Form::Nfc    ? NfcUnstable
                              : form == Form::Nfd  ? CanonicalDecomposition
                              : form == Form::Nfkc ? NfkcUnstable
                                                   : CompatibilityDecomposition;
    uint8_t last = 0;
    for (char32_t c : text) {
        if (c < 0xA0) {  // nothing below U+00A0 decomposes, combines or composes
            last = 0;
            continue;
        }
        const Record& r = record(c);
        if ((r.flags & unstable) || (r.combining_class && r.combining_class < last)) return false;
        last = r.combining_class;
    }
    return true;
}

}  // namespace

Category category(char32_t c) { return record(c).category; }
uint8_t combining_class(char32_t c) { return record(c).combining_class; }

bool white_space(char32_t c) { return has(c, WhiteSpace); }
bool alphabetic(char32_t c) { return has(c, Alphabetic); }
bool grapheme_extend(char32_t c) { return has(c, GraphemeExtend); }
bool uppercase(char32_t c) { return has(c, Uppercase); }
bool lowercase(char32_t c) { return has(c, Lowercase); }
bool cased(char32_t c) { return has(c, Cased); }
bool case_ignorable(char32_t c) { return has(c, CaseIgnorable); }

char32_t simple_upper(char32_t c) { return static_cast<char32_t>(int32_t(c) + record(c).upper); }
char32_t simple_lower(char32_t c) { return static_cast<char32_t>(int32_t(c) + record(c).lower); }

std::u32string full_upper(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        const Record& r = record(c);
        if (r.flags & SpecialUpper)
            append_mapping(out, special(special_upper, special_upper_count, c));
        else
            out.push_back(static_cast<char32_t>(int32_t(c) + r.upper));
    }
    return out;
}

std::u32string full_lower(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        const Record& r = record(c);
        if (c == U'Σ' && final_sigma(text, i))
            out.push_back(U'ς');
        else if (r.flags & SpecialLower)
            append_mapping(out, special(special_lower, special_lower_count, c));
        else
            out.push_back(static_cast<char32_t>(int32_t(c) + r.lower));
    }
    return out;
}

std::u32string normalize(std::u32string_view text, Form form) {
    if (already(text, form)) return std::u32string(text);
    const bool compatibility = form == Form::Nfkc || form == Form::Nfkd;
    std::u32string out;
    out.reserve(text.size() + text.size() / 2);
    for (char32_t c : text) decompose(out, c, compatibility);
    reorder(out);
    if (form == Form::Nfc || form == Form::Nfkc) compose(out);
    return out;
}

}  // namespace stts::ucd
