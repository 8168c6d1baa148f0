/*
 * Splits a word's slash list or speaks its "+" and "@", then offers the resulting space-separated
 * parts to the rewrite rules. The slash list is tried first, with trailing punctuation set aside.
 * A word that is no slash list and has neither symbol is returned as it came, without reaching the
 * rules.
 */
#include "preprocess/spell.h"

#include <vector>

#include "preprocess/appender.h"
#include "preprocess/chars.h"
#include "utils.h"

namespace stts::preprocess {

namespace {

constexpr std::string_view units[] = {"km",  "kg",  "mg", "ml",  "mL",   "dL",  "mol", "kJ", "kW",  "kWh",
                                      "Hz",  "min", "hr", "hrs", "sec",  "ft",  "lb",  "lbs", "oz", "mi",
                                      "mph", "kph", "yd", "cm",  "mm",   "yr",  "wk",  "mo",  "kcal", "rpm"};
static_assert(sizeof(units) / sizeof(units[0]) == 30);

// Length is counted in code points, so a lone accented letter is refused although it takes two
// bytes. Units match by exact case: "km/h" is no list, both because "km" is a unit and because "h"
// is too short.
bool slash_piece(std::string_view piece) {
    const std::u32string chars = utf8_decode(piece);
    if (chars.size() < 2) return false;
    for (char32_t c : chars)
        if (!is_alphabetic(c)) return false;  // ASCII letters are Alphabetic too
    for (std::string_view u : units)
        if (u == piece) return false;
    return true;
}

// Yields at least one piece, and an empty one between adjacent separators: "a//b" gives "a", ""
// and "b". The views point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t i = text.find(at, start);
        out.push_back(text.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
        if (i == std::string_view::npos) return out;
        start = i + 1;
    }
}

}  // namespace

std::string spell_symbols(std::string_view word, Lang lang, rewrite::Rules rules) {
    // The tail: ASCII punctuation other than "/" at the end.
    size_t body_end = word.size();
    while (body_end > 0) {
        const char c = word[body_end - 1];
        // "/" stays in the body, so "and/or/" ends in an empty piece and is not taken for a list.
        if (c == '/' || !is_ascii_punct(static_cast<unsigned char>(c))) break;
        --body_end;
    }
    const std::string_view body = word.substr(0, body_end), tail = word.substr(body_end);

    std::string text;
    const std::vector<std::string_view> pieces = split(body, '/');
    bool slash_list = pieces.size() >= 2;
    for (std::string_view p : pieces) slash_list = slash_list && slash_piece(p);
    if (slash_list) {
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i) text += ' ';
            text += pieces[i];
        }
        text += tail;
    } else if (word.find_first_of("+@") == std::string_view::npos) {
        return std::string(word);
    } else {
        StringAppender out;
        const Lang::Special& sp = lang.special_chars();
        // Reads the whole word, since the "++" of "C++" was cut into the tail.
        for (char32_t c : utf8_decode(word)) {
            if (c == U'@') out.push_spoken(sp.at);
            else if (c == U'+') out.push_spoken(sp.plus);
            else out.push(c);
        }
        out.pop_whitespace();
        text = out.to_utf8();
    }

    std::string result;
    const std::vector<std::string_view> parts = split(text, ' ');
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) result += ' ';
        if (auto rewritten = rewrite::rewrite_word(parts[i], lang, rules)) result += *rewritten;
        else result += parts[i];
    }
    return result;
}

}  // namespace stts::preprocess
