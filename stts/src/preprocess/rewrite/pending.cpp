// Rules that do not rewrite anything yet: each leaves every word to the next rule.
#include "preprocess/rewrite/rules.h"

namespace stts::rewrite {

// An empty optional means "no match": rewrite_word then offers the same word to the next enabled
// rule, and a word that no rule takes ends at the speller in rewrite_text. The signatures have to
// match RuleFn, because the rule table stores pointers to these functions.
std::optional<std::string> numbers(std::string_view, Lang) { return std::nullopt; }
std::optional<std::string> currency(std::string_view, Lang) { return std::nullopt; }
std::optional<std::string> dashed_digits(std::string_view, Lang) { return std::nullopt; }
std::optional<std::string> emails(std::string_view, Lang) { return std::nullopt; }
std::optional<std::string> urls(std::string_view, Lang) { return std::nullopt; }
std::optional<std::string> elongations(std::string_view, Lang) { return std::nullopt; }
std::optional<std::string> phones(std::string_view, Lang) { return std::nullopt; }
std::optional<std::string> times(std::string_view, Lang) { return std::nullopt; }
std::optional<std::string> dates(std::string_view, Lang) { return std::nullopt; }
// rewrite_text passes the current word and all that follow it. An empty result consumes no word,
// so the driver goes on to its next form at the same position.
std::optional<std::pair<std::string, size_t>> digit_run(std::span<const std::string_view>, Lang) {
    return std::nullopt;
}
std::optional<std::pair<std::string, size_t>> scaled(std::span<const std::string_view>, Lang) {
    return std::nullopt;
}

}  // namespace stts::rewrite
