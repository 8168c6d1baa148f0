// Numbers spoken as words: scale words for large numbers, decimals, negatives, ranges, leading zeros and
// runs of digit groups spelled digit by digit.
#include <array>
#include <cstdint>

#include "preprocess/chars.h"
#include "preprocess/rewrite/rewrite.h"
#include "preprocess/rewrite/rules.h"
#include "utils.h"

namespace stts::rewrite {

namespace {

// Numbers in text become scale words plus short digit groups, or single digits spelled as words.
// number_words is the core: it finds the language's thousands and decimal separators, parses the
// value with a cap, and has spoken_integer build the text. numbers tries the special shapes of a
// single word around it, while digit_run looks across several words for phone-like groups and uses
// spell. The tables are indexed by language, so their rows must stay in the same order.
constexpr std::string_view digit_words[5][10] = {
    {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"},
    {"zéro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"},
    {"null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"},
    {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"},
    {"zero", "um", "dois", "três", "quatro", "cinco", "seis", "sete", "oito", "nove"},
};

struct NumberWords {
    // The "one" forms go with a group of exactly 1, the "more" forms with 2 and above.
    std::string_view billion_one, billion_more, million_one, million_more, thousand;
    std::string_view decimal, minus, range;
    char decimal_separator;
};

constexpr NumberWords number_table[5] = {
    {"billion", "billion", "million", "million", "thousand", "point", "minus", "to", '.'},
    {"milliard", "milliards", "million", "millions", "mille", "virgule", "moins", "à", ','},
    {"Milliarde", "Milliarden", "Million", "Millionen", "Tausend", "Komma", "minus", "bis", ','},
    {"mil millones", "mil millones", "millón", "millones", "mil", "coma", "menos", "a", ','},
    {"bilhão", "bilhões", "milhão", "milhões", "mil", "vírgula", "menos", "a", ','},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The numeric value of a short all-digit text (at most 18 digits).
uint64_t value_of(std::string_view digits) {
    uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
}

// The thousands separator of en: "," only when the digits and commas the text starts with are a group of
// one to three digits and then groups of exactly three ("1,000,000"); otherwise a comma only separates
// numbers ("1,2,3", "10,20") and the text is no number.
char english_thousands(std::string_view text) {
    // The sign is skipped so that "-1,000" is judged like "1,000".
    if (!text.empty() && text[0] == '-') text.remove_prefix(1);
    size_t end = 0;
    while (end < text.size() && (is_digit(text[end]) || text[end] == ',')) ++end;
    std::string_view run = text.substr(0, end);
    while (!run.empty() && run.back() == ',') run.remove_suffix(1);  // a comma after the number ends it
    size_t comma = run.find(',');
    if (comma == std::string_view::npos) return ',';  // nothing to tell apart
    // The first group must hold one to three characters, so "1234,567" is refused.
    if (comma == 0 || comma > 3) return 0;
    while (comma != std::string_view::npos) {
        const size_t next = run.find(',', comma + 1);
        const size_t len = (next == std::string_view::npos ? run.size() : next) - comma - 1;
        if (len != 3) return 0;
        comma = next;
    }
    return ',';
}

// The thousands separator of de, es and pt: "." only when the part before the last "," holds a "." and
// every group after the first "." is exactly three characters long.
char german_thousands(std::string_view text) {
    // The last comma is taken as the decimal separator, so only what stands before it is checked:
    // for "1.234,56" that is "1.234".
    const size_t comma = text.rfind(',');
    const std::string_view head = comma == std::string_view::npos ? text : text.substr(0, comma);
    size_t dot = head.find('.');
    if (dot == std::string_view::npos) return 0;
    while (dot != std::string_view::npos) {
        const size_t next = head.find('.', dot + 1);
        const size_t len = (next == std::string_view::npos ? head.size() : next) - dot - 1;
        if (len != 3) return 0;
        dot = next;
    }
    return '.';
}

// Values below 1000 and from 1900 to 2099 stay in digits: 2024 stays "2024", while 2100 becomes "2
// thousand 100" in English. The value must be below one million million, because the loop keeps
// only three digits per scale; number_words sees to that.
std::string spoken_integer(uint64_t value, Lang lang) {
    if (value < 1000 || (value >= 1900 && value <= 2099)) return std::to_string(value);
    const NumberWords& w = number_table[lang.index()];
    std::string out;
    auto add = [&](const std::string& part) {
        if (!out.empty()) out += ' ';
        out += part;
    };
    struct Scale {
        uint64_t size;
        std::string_view one, more;
    };
    const Scale scales[3] = {{1000000000ull, w.billion_one, w.billion_more},
                             {1000000ull, w.million_one, w.million_more},
                             {1000ull, w.thousand, w.thousand}};
    for (const Scale& s : scales) {
        // Takes the three digits that belong to this scale. 1002003 gives 1, 2 and a remainder of
        // 3: "1 million 2 thousand 3".
        const uint64_t q = (value / s.size) % 1000;
        if (q == 0) continue;
        if (q >= 2) {
            // A single thousand differs by language: "mille" or "mil" without a count, "ein
            // Tausend" in German, "1 thousand" in English. Larger scales are feminine in German
            // and take "eine".
            add(std::to_string(q) + " " + std::string(s.more));
        } else if (s.size == 1000) {
            if (lang == Lang::Fr || lang == Lang::Es || lang == Lang::Pt)
                add(std::string(s.one));
            else if (lang == Lang::De)
                add("ein " + std::string(s.one));
            else
                add("1 " + std::string(s.one));
        } else {
            add((lang == Lang::De ? "eine " : "1 ") + std::string(s.one));
        }
    }
    if (value % 1000 != 0) add(std::to_string(value % 1000));
    return out;
}

}  // namespace

// Returns the spoken number and the punctuation behind it, as a view into text. Anything else
// behind the number means no result, so callers can use this as a test for "is a number".
std::optional<std::pair<std::string, std::string_view>> number_words(std::string_view text, Lang lang) {
    if (!lang.rewrites()) return std::nullopt;
    // "007" is refused here so that it can be spelled digit by digit; "0" and "0.5" pass.
    if (text.size() >= 2 && text[0] == '0' && is_digit(text[1])) return std::nullopt;
    const NumberWords& w = number_table[lang.index()];
    // Zero means no thousands separator is accepted. French always keeps it, so its integer part
    // is digits only.
    char thousands = 0;
    if (lang == Lang::En)
        thousands = english_thousands(text);
    else if (lang != Lang::Fr)
        thousands = german_thousands(text);

    std::string_view s = text;
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);

    size_t end = 0;
    while (end < s.size() && (is_digit(s[end]) || (thousands && s[end] == thousands))) ++end;
    while (end > 0 && !is_digit(s[end - 1])) --end;  // separators at the end are not part of it
    if (end == 0) return std::nullopt;
    const std::string_view integer = s.substr(0, end);
    std::string_view after = s.substr(end);

    std::string_view fraction, rest;
    // The separator counts only with a digit behind it, so in "5." the full stop stays
    // punctuation.
    if (after.size() >= 2 && after[0] == w.decimal_separator && is_digit(after[1])) {
        size_t f = 1;
        while (f < after.size() && is_digit(after[f])) ++f;
        fraction = after.substr(1, f - 1);
        rest = after.substr(f);
        if (!suffix(rest)) return std::nullopt;
    } else {
        if (!suffix(after)) return std::nullopt;
        rest = after;
    }

    // The value, refusing anything above the largest number spoken (no overflow, however long the run).
    constexpr uint64_t largest = 999999999999ull;
    uint64_t value = 0;
    for (char c : integer) {
        // Skips the thousands separators that the scan above let through.
        if (!is_digit(c)) continue;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > largest) return std::nullopt;
    }

    std::string spoken = spoken_integer(value, lang);
    // The fraction is copied as written, which keeps its zeros: "2.05" becomes "2 point 05".
    if (!fraction.empty()) spoken += " " + std::string(w.decimal) + " " + std::string(fraction);
    if (negative) spoken = std::string(w.minus) + " " + spoken;
    return std::pair{std::move(spoken), rest};
}

// Digits become words, other characters stay, and dashes vanish: "A1-7" becomes "A one seven" in
// English.
std::string spell(std::string_view text, Lang lang) {
    if (!lang.rewrites()) return std::string(text);
    std::string out;
    out.reserve(text.size() * 6);
    size_t i = 0;
    while (i < text.size()) {
        // One item per character (whole UTF-8 sequences).
        size_t len = 1;
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0)
            len = 4;
        else if (lead >= 0xE0)
            len = 3;
        else if (lead >= 0xC0)
            len = 2;
        // A sequence cut off at the end of the text is shortened to the bytes that are left.
        if (i + len > text.size()) len = text.size() - i;
        const std::string_view ch = text.substr(i, len);
        i += len;
        if (ch == "-") continue;
        if (!out.empty()) out += ' ';
        if (ch.size() == 1 && is_digit(ch[0]))
            out += digit_words[lang.index()][ch[0] - '0'];
        else
            out += ch;
    }
    return out;
}

// The order matters: leading zeros first, then ranges and Spanish ordinals, which number_words
// would not accept, then plain numbers, and last a number joined to a word.
std::optional<std::string> numbers(std::string_view word, Lang lang) {
    if (!lang.rewrites()) return std::nullopt;
    const auto [core, punct] = split_suffix(word);
    const NumberWords& w = number_table[lang.index()];

    // Leading zeros: spelled digit by digit.
    if (core.size() >= 2 && core[0] == '0' && all_digits(core)) return spell(core, lang) + std::string(punct);

    // Ranges.
    if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
        const std::string_view left = core.substr(0, dash), right = core.substr(dash + 1);
        // German takes single digits as a range, so "3-5" becomes "3 bis 5"; the other languages
        // need at least two digits on each side.
        const size_t min = lang == Lang::De ? 1 : 2;
        const bool short_left =
            left.size() >= min && left.size() <= 3 && all_digits(left) && (left == "0" || left[0] != '0');
        const bool short_right =
            right.size() >= min && right.size() <= 3 && all_digits(right) && (right.size() == 1 || right[0] != '0');
        bool range = false;
        if (short_left && short_right) {
            // Only a rising pair is a range: "10-20" is, "20-10" is not.
            range = value_of(right) > value_of(left);
        } else {
            auto year = [](std::string_view y) {
                return y.size() == 4 && all_digits(y) && (y[0] == '1' || y.substr(0, 2) == "20");
            };
            // After a year, two digits are compared with the year's last two: "2019-21" is a range
            // because 21 is above 19, while "2020-12" is not.
            if (year(left)) {
                if (right.size() == 2 && all_digits(right))
                    range = value_of(right) > value_of(left.substr(2));
                else if (year(right))
                    range = value_of(right) > value_of(left);
            }
        }
        if (range)
            return std::string(left) + " " + std::string(w.range) + " " + std::string(right) + std::string(punct);
    }

    // Spanish ordinals.
    if (lang == Lang::Es) {
        if (core == "1er" || core == "1.er") return "primer" + std::string(punct);
        if (core == "3er" || core == "3.er") return "tercer" + std::string(punct);
    }

    // The whole word is passed, not the core, since number_words separates the punctuation itself
    // and hands it back.
    if (auto n = number_words(word, lang)) return n->first + std::string(n->second);

    // A number joined to a word: "2.5-fold".
    if (const size_t dash = word.find('-'); dash != std::string_view::npos && dash + 1 < word.size()) {
        // Four bytes hold any one UTF-8 character. They may cut a later one in half, but only the
        // first is looked at.
        const std::u32string next = utf8_decode(word.substr(dash + 1, 4));
        if (!next.empty() && preprocess::is_alphabetic(next[0])) {
            // The part before the dash must be a number with nothing behind it: "2.5-fold" becomes
            // "2 point 5-fold".
            if (auto n = number_words(word.substr(0, dash), lang); n && n->second.empty())
                return n->first + std::string(word.substr(dash));
        }
    }
    return std::nullopt;
}

// Collects neighbouring groups from the start of words and spells them if they look like a code or
// phone number. Returns the text and the number of words it replaces. In English "020 7946." gives
// "zero two zero, seven nine four six." and 2.
std::optional<std::pair<std::string, size_t>> digit_run(std::span<const std::string_view> words, Lang lang) {
    if (words.empty()) return std::nullopt;
    bool plus = false;
    std::vector<std::string_view> groups;
    std::string_view run_punct;
    size_t consumed = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        auto [core, punct] = split_suffix(words[i]);
        // A plus sign counts only on the first word and is taken off before the group is checked.
        if (i == 0 && !core.empty() && core[0] == '+') {
            plus = true;
            core.remove_prefix(1);
        }
        // A group has one to eight digits or capital letters, with at least one digit among them.
        bool is_group = core.size() >= 1 && core.size() <= 8;
        bool digit = false;
        for (char c : core) {
            if (is_digit(c))
                digit = true;
            else if (!(c >= 'A' && c <= 'Z'))
                is_group = false;
        }
        if (!is_group || !digit) break;
        groups.push_back(core);
        consumed = i + 1;
        // Punctuation closes the run after this word, so the run never reaches past a comma or
        // full stop.
        if (!punct.empty()) {
            run_punct = punct;
            break;
        }
    }
    bool speak = false;
    if (groups.size() >= 3) {
        // Three or more groups are spelled unless each is a four-digit number starting with 19 or
        // 20, so a list of years is left alone.
        for (std::string_view g : groups)
            if (!(g.size() == 4 && all_digits(g) && (g.substr(0, 2) == "19" || g.substr(0, 2) == "20"))) speak = true;
    } else if (groups.size() == 2) {
        // Two groups are weaker evidence and need a plus sign or a leading zero.
        speak = plus || groups[0][0] == '0' || groups[1][0] == '0';
    }
    if (!speak) return std::nullopt;
    std::string piece;
    if (plus) piece = std::string(lang.special_chars().plus) + " ";
    for (size_t i = 0; i < groups.size(); ++i) {
        if (i) piece += ", ";
        piece += spell(groups[i], lang);
    }
    piece += run_punct;
    return std::pair{std::move(piece), consumed};
}

}  // namespace stts::rewrite
