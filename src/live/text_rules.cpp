// Letter counting, cutting a looping translation, and the spoken form of chapter:verse references. Every index is
// checked against the text's size.
#include "live/text_rules.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace {

// Works on raw UTF-8 bytes: small ASCII tests serve the public functions, which share no state and
// can be called in any order. Non-ASCII characters are recognised only by their high bit or their
// continuation bytes, so cuts can fall between characters without decoding them. The loop cutter
// splits a translation into words, compares them in simplified form and rebuilds the result from
// the originals. The reference rewriter scans once from left to right and copies whatever it does
// not rewrite.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// word must already be lowercase, since only the text is folded. at is checked before the
// subtraction, which would wrap round for a position beyond the end.
bool starts_with_lower(std::string_view text, size_t at, std::string_view word) {
    if (at > text.size() || text.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != word[i]) return false;
    return true;
}

size_t digits_end(std::string_view text, size_t at) {
    while (at < text.size() && is_digit(text[at])) ++at;
    return at;
}

// Value of a run of digits, or 'big' when it has more than 3 of them.
int small_value(std::string_view digits, int big) {
    // Three digits keep v at 999 or less, so it cannot overflow. Leading zeros count as digits:
    // "016" gives 16, while "0016" gives big.
    if (digits.size() > 3) return big;
    int v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

}  // namespace

int32_t count_letters(const char* text, size_t len) {
    int64_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c != 0x20 && !is_continuation(c)) ++n;
    }
    // The count is clamped before it is narrowed, so a huge text gives INT32_MAX and not a wrapped
    // number.
    return static_cast<int32_t>(std::clamp<int64_t>(n, 1, INT32_MAX));
}

std::string morvel_cut_loop(std::string_view translation, int32_t letters) {
    std::vector<std::string_view> words;
    for (size_t i = 0; i < translation.size();) {
        if (translation[i] == ' ') {
            ++i;
            continue;
        }
        size_t j = translation.find(' ', i);
        if (j == std::string_view::npos) j = translation.size();
        words.push_back(translation.substr(i, j - i));
        i = j;
    }
    std::vector<std::string> keys;
    keys.reserve(words.size());
    // A key folds case and drops ASCII punctuation except the apostrophe, so "Lord," matches
    // "lord". Bytes from 0x80 up stay, which keeps Korean words distinct. A word of punctuation
    // alone gets an empty key, so that keys[i] still belongs to words[i].
    for (std::string_view w : words) {
        std::string key;
        for (char c : w) {
            auto b = static_cast<unsigned char>(c);
            if (is_letter(c) || is_digit(c) || c == '\'' || b >= 0x80) key += lower(c);
        }
        keys.push_back(std::move(key));
    }
    // Loop start: the first group of four keys that equals an earlier group. Keys hold no space,
    // so four keys joined by spaces stand for the group unambiguously.
    size_t s = words.size();
    if (words.size() >= 4) {
        std::unordered_set<std::string> seen;
        // Groups may overlap. In "go go go go go" the group at 1 equals the one at 0, so s becomes
        // 1 and one word is kept; in "a b c d a b c d" s becomes 4.
        for (size_t i = 0; i + 4 <= words.size(); ++i) {
            std::string group = keys[i] + ' ' + keys[i + 1] + ' ' + keys[i + 2] + ' ' + keys[i + 3];
            if (!seen.insert(std::move(group)).second) {
                s = i;
                break;
            }
        }
    }
    auto join = [&](size_t count) {
        std::string out;
        for (size_t i = 0; i < count; ++i) {
            if (i) out += ' ';
            out += words[i];
        }
        return out;
    };
    std::string a = join(s);
    // The length all words would have when joined by single blanks, worked out without building
    // that string.
    size_t b_size = 0;
    for (std::string_view w : words) b_size += w.size();
    if (!words.empty()) b_size += words.size() - 1;

    // The cap is in bytes of the translation: 20 letters allow 50, while 10 letters give 25, which
    // is raised to 40.
    double cap_d = std::max(40.0, std::floor(static_cast<double>(letters) * 2.5));
    size_t cap = cap_d >= 1e15 ? static_cast<size_t>(1e15) : static_cast<size_t>(cap_d);
    if (a.size() > cap) {
        // a[cap] exists because a is longer than cap. Stepping back while the first dropped byte
        // is a continuation byte keeps the last character whole.
        size_t len = cap;
        while (len > 0 && is_continuation(static_cast<unsigned char>(a[len]))) --len;
        a.resize(len);
    }
    // Equal sizes mean that neither the loop nor the cap removed anything, so the input goes back
    // with its own spacing.
    if (a.size() == b_size || a.empty()) return std::string(translation);

    size_t mark = a.find_last_of("!,.;?");
    // A mark in the first third would cost too much text, so then only the last word goes, which
    // the cap may have split. With 90 bytes, a mark at index 30 ends the text there and one at 29
    // is passed over.
    if (mark == std::string::npos || mark < a.size() / 3) {
        size_t space = a.rfind(' ');
        if (space != std::string::npos) a.resize(space);
    } else {
        a.resize(mark + 1);
    }
    while (!a.empty() && (a.back() == ' ' || a.back() == ',' || a.back() == ';')) a.pop_back();
    if (a.empty()) return std::string(translation);
    if (a.back() != '!' && a.back() != '.' && a.back() != '?') a += "...";
    return a;
}

std::string morvel_spoken(std::string_view text) {
    static constexpr std::string_view en_dash = "\xE2\x80\x93";
    std::string out;
    out.reserve(text.size() + 16);
    size_t n = text.size();
    size_t p = 0;
    while (p < n) {
        // Digits after a digit or a colon start no number, so the "15" of "10:30:15" is copied and
        // never taken for a chapter.
        bool number_start = is_digit(text[p]) && (p == 0 || (!is_digit(text[p - 1]) && text[p - 1] != ':'));
        if (!number_start) {
            out += text[p++];
            continue;
        }
        size_t chapter_end = digits_end(text, p);
        if (!(chapter_end + 1 < n && text[chapter_end] == ':' && is_digit(text[chapter_end + 1]))) {
            out.append(text.substr(p, chapter_end - p));
            p = chapter_end;
            continue;
        }
        size_t verse_begin = chapter_end + 1;
        size_t ref_end = digits_end(text, verse_begin);
        std::string_view chapter = text.substr(p, chapter_end - p);
        std::string_view verse = text.substr(verse_begin, ref_end - verse_begin);

        size_t look = ref_end;
        while (look < n && text[look] == ' ') ++look;
        // A time of day stays as written. The letter test before "at " tells "at 3:16" from "that
        // 3:16"; p == 3 comes first because there is no text[p - 4] then.
        bool clock = (p >= 3 && starts_with_lower(text, p - 3, "at ") && (p == 3 || !is_letter(text[p - 4]))) ||
                     starts_with_lower(text, look, "am") || starts_with_lower(text, look, "pm") ||
                     starts_with_lower(text, look, "a.m") || starts_with_lower(text, look, "p.m");
        // Both fallbacks lie outside the limits below, so a number of four or more digits fails on
        // either side of the colon.
        int ch = small_value(chapter, 999);
        int vs = small_value(verse, -1);  // 4 or more digits: never a verse
        bool reference = !clock && ch >= 1 && ch <= 150 && vs >= 1 && vs <= 176;
        if (!reference || (ref_end < n && text[ref_end] == ':')) {
            out.append(text.substr(p, ref_end - p));
            p = ref_end;
            continue;
        }
        // A range: "3:16-18", "3:16 – 18".
        size_t q = ref_end;
        while (q < n && text[q] == ' ') ++q;
        bool dash = false;
        if (q < n && text[q] == '-') {
            dash = true;
            q += 1;
        } else if (text.substr(q, en_dash.size()) == en_dash) {
            dash = true;
            q += en_dash.size();
        }
        if (dash) {
            while (q < n && text[q] == ' ') ++q;
            size_t to_end = digits_end(text, q);
            // Without digits after the dash this is a single verse. p then moves only to ref_end,
            // so the blanks and the dash are still copied.
            if (to_end > q) {
                if (to_end + 1 < n && text[to_end] == ':' && is_digit(text[to_end + 1])) {
                    // Into another chapter ("3:16-4:2"): left as written.
                    size_t all_end = digits_end(text, to_end + 1);
                    // Both references are consumed together; otherwise the "4:2" would be met next
                    // and rewritten on its own.
                    out.append(text.substr(p, all_end - p));
                    p = all_end;
                    continue;
                }
                out.append(chapter).append(", verses ").append(verse).append(" to ");
                out.append(text.substr(q, to_end - q));
                p = to_end;
                continue;
            }
        }
        out.append(chapter).append(", verse ").append(verse);
        p = ref_end;
    }
    return out;
}

std::string morvel_whisper_prompt(std::string_view last_heard, std::string_view pending) {
    std::string prompt(last_heard);
    if (!prompt.empty() && !pending.empty()) prompt += ' ';
    prompt += pending;
    // The 100th character from the end, counting lead bytes.
    size_t chars = 0, cut = 0;
    for (size_t i = prompt.size(); i-- > 0;) {
        if ((uint8_t(prompt[i]) & 0xC0) != 0x80) ++chars;
        if (chars == 100) {
            cut = i;
            break;
        }
    }
    // A cut at 0 means the text has exactly 100 characters, so nothing is dropped, not even a
    // first word.
    if (chars < 100 || cut == 0) return prompt;
    const size_t blank = prompt.find(' ', cut);
    // Starting after a blank avoids opening with half a word. Without a blank the text starts at
    // cut, which is a lead byte, so no character is split.
    return blank != std::string::npos ? prompt.substr(blank + 1) : prompt.substr(cut);
}
