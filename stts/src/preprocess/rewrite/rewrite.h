// The word pass of the normaliser: the named rewrite rules, the helpers they share, and the driver that
// walks a text word by word (en, fr, de, es and pt only; other languages only spell symbols).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "preprocess/lang.h"

namespace stts::rewrite {

using preprocess::Lang;

// A set of rule bits.
struct Rules {
    static constexpr uint32_t numbers = 1, currency = 2, dashed_digits = 4, emails = 8, urls = 16,
                              abbreviations = 32, elongations = 64, phones = 128, times = 256, dates = 512;
    static constexpr uint32_t default_bits = 127, all_bits = 1023;

    uint32_t bits = 0;

    static constexpr Rules none() { return Rules{0}; }
    static constexpr Rules defaults() { return Rules{default_bits}; }
    static constexpr Rules all() { return Rules{all_bits}; }
    // "default", "all", "none"/"off", or rule names separated by ","; throws InvalidArgument naming the
    // first piece that is no rule.
    static Rules from_str(std::string_view text);

    constexpr bool has(uint32_t bit) const { return (bits & bit) != 0; }
    friend constexpr bool operator==(Rules a, Rules b) { return a.bits == b.bits; }
};

using RuleFn = std::optional<std::string> (*)(std::string_view word, Lang lang);

struct Rule {
    std::string_view name;
    uint32_t bit;
    RuleFn apply;
};

// The ten rules in bit order.
const std::array<Rule, 10>& rule_table();

// Turns one word into its spoken form.
using Speller = std::function<std::string(std::string_view word)>;

std::string rewrite_text(std::string_view text, Lang lang, Rules rules, const Speller& speller);
std::optional<std::string> rewrite_word(std::string_view word, Lang lang, Rules rules);

// (core, trailing punctuation): the punctuation is the longest run of ! ? . : , ; … at the end.
std::pair<std::string_view, std::string_view> split_suffix(std::string_view word);
// The text itself when it is all trailing punctuation (or empty), else nothing.
std::optional<std::string_view> suffix(std::string_view text);
// (the leading digits, at most `max` of them; the rest), or nothing with fewer than `min` digits.
std::optional<std::pair<std::string_view, std::string_view>> digits(std::string_view text, size_t min, size_t max);
bool all_digits(std::string_view text);
// Two ASCII characters upper-cased with "-" between ("uk" -> "U-K"); "www"/"WWW" -> "W-W-W".
std::string spell_short(std::string_view text);
// The English abbreviation list.
std::optional<std::string> abbreviations(std::string_view word, Lang lang);

}  // namespace stts::rewrite
