// The rewrite rules, one module each, and the pieces of them the driver calls directly.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// Every character but "-" as one item, digits as their words, joined by one space (en, fr, de, es, pt;
// other languages get the text back).
std::string spell(std::string_view text, Lang lang);
// A run of digit groups from the first of `words` on, spoken group by group: (piece, words consumed).
std::optional<std::pair<std::string, size_t>> digit_run(std::span<const std::string_view> words, Lang lang);
// An amount with its currency sign followed by a scale word ("$5 million"): (piece, 2).
std::optional<std::pair<std::string, size_t>> scaled(std::span<const std::string_view> words, Lang lang);

}  // namespace stts::rewrite
