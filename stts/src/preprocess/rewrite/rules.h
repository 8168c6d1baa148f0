// The rewrite rules, one module each, and the pieces of them the driver calls directly.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "preprocess/lang.h"

namespace stts::rewrite {

using preprocess::Lang;

std::optional<std::string> numbers(std::string_view word, Lang lang);
std::optional<std::string> currency(std::string_view word, Lang lang);
std::optional<std::string> dashed_digits(std::string_view word, Lang lang);
std::optional<std::string> emails(std::string_view word, Lang lang);
std::optional<std::string> urls(std::string_view word, Lang lang);
std::optional<std::string> elongations(std::string_view word, Lang lang);
std::optional<std::string> phones(std::string_view word, Lang lang);
std::optional<std::string> times(std::string_view word, Lang lang);
std::optional<std::string> dates(std::string_view word, Lang lang);

// (spoken number, rest) of a written number, the rest being trailing punctuation only; nothing when the
// text is no number of the language or the number is above 999,999,999,999.
std::optional<std::pair<std::string, std::string_view>> number_words(std::string_view text, Lang lang);
// Every character but "-" as one item, digits as their words, joined by one space (en, fr, de, es, pt;
// other languages get the text back).
std::string spell(std::string_view text, Lang lang);
// A run of digit groups from the first of `words` on, spoken group by group: (piece, words consumed).
std::optional<std::pair<std::string, size_t>> digit_run(std::span<const std::string_view> words, Lang lang);
// An amount with its currency sign followed by a scale word ("$5 million"): (piece, 2).
std::optional<std::pair<std::string, size_t>> scaled(std::span<const std::string_view> words, Lang lang);

// Currency symbols and how amounts with them are spoken.
enum class Currency { Dollar, Euro, Pound, Yen, Cent, Real };
std::optional<std::pair<Currency, std::string_view>> split_symbol(std::string_view text, Lang lang);
std::optional<std::string> with_scale(std::string_view amount, std::string_view scale, Currency kind, Lang lang);
std::string with_name(std::string_view spoken, std::string_view name, Lang lang);

// Web addresses: the spoken pieces of one host label or path, added to `parts`.
void speak(std::string_view text, const Lang::Special& words, std::vector<std::string>& parts);
// True when the label, upper-cased, is a top-level domain.
bool is_tld(std::string_view label);
// The generated list's look-up of an upper-case name.
bool tld_listed(std::string_view upper);

// Dates: a and b are one or two digits each and can be a day and a month in either order.
bool day_month(std::string_view a, std::string_view b);
bool looks_like_date(std::string_view core);

// Clock times: (hour, minutes, separator, rest).
struct ParsedTime {
    std::string hour;
    std::string_view minutes;
    char separator;
    std::string_view rest;
};
std::optional<ParsedTime> parse(std::string_view word, std::string_view separators);

// Phone numbers in digit groups.
std::string group(std::string_view digits, std::span<const size_t> sizes, size_t further, bool digit_by_digit,
                  Lang lang);
std::string uk(std::string_view digits, Lang lang);
std::string de(std::string_view digits, Lang lang);

}  // namespace stts::rewrite
