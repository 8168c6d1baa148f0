// Day and month with slashes: "12/25/2024" -> "12-25 2024".
#include "preprocess/rewrite/rewrite.h"
#include "preprocess/rewrite/rules.h"

namespace stts::rewrite {

// Reads one or two digits, a slash, one or two digits and an optional slash with a two to four
// digit year, then rebuilds them with a dash and a space. The language plays no part.
std::optional<std::string> dates(std::string_view word, Lang) {
    const auto a = digits(word, 1, 2);
    if (!a) return std::nullopt;
    std::string_view rest = a->second;
    if (rest.size() < 2 || rest[0] != '/') return std::nullopt;
    const auto b = digits(rest.substr(1), 1, 2);
    if (!b) return std::nullopt;
    rest = b->second;
    std::string_view year;
    if (rest.size() >= 3 && rest[0] == '/' && digits(rest.substr(1), 2, 4)) {
        const auto y = digits(rest.substr(1), 2, 4);
        year = y->first;
        rest = y->second;
    }
    // A tail that is not plain punctuation, including a slash without a usable year, refuses the
    // whole word.
    const auto punct = suffix(rest);
    if (!punct) return std::nullopt;
    std::string out = std::string(a->first) + "-" + std::string(b->first);
    if (!year.empty()) out += " " + std::string(year);
    return out + std::string(*punct);
}

}  // namespace stts::rewrite
