// Digit groups joined by "-" or "_" spoken group by group; dates stay as they are.
#include "preprocess/rewrite/rewrite.h"
#include "preprocess/rewrite/rules.h"

namespace stts::rewrite {

namespace {

// Words made of digits and at least two separators, such as phone numbers, are split into groups
// that are spoken one after another. dashed_digits checks the characters, lets looks_like_date
// hold back dates, then walks the pieces; day_month and small_number do the range checks for the
// date test.
int small_number(std::string_view s) {
    if (s.empty() || s.size() > 2 || !all_digits(s)) return -1;
    return s.size() == 1 ? s[0] - '0' : (s[0] - '0') * 10 + (s[1] - '0');
}

}  // namespace

bool day_month(std::string_view a, std::string_view b) {
    const int x = small_number(a), y = small_number(b);
    if (x < 0 || y < 0) return false;
    // Accepts either order. The second half starts at 13 because smaller values already pass the
    // first: 25 and 12 pass, 12 and 25 pass, 13 and 13 do not.
    return (x >= 1 && x <= 31 && y >= 1 && y <= 12) || (x >= 1 && x <= 12 && y >= 13 && y <= 31);
}

// Three "-"-separated pieces that read as year-month-day or day-month-year.
bool looks_like_date(std::string_view core) {
    if (core.find('_') != std::string_view::npos) return false;
    const size_t d1 = core.find('-');
    if (d1 == std::string_view::npos) return false;
    const size_t d2 = core.find('-', d1 + 1);
    // Exactly two dashes are required.
    if (d2 == std::string_view::npos || core.find('-', d2 + 1) != std::string_view::npos) return false;
    const std::string_view a = core.substr(0, d1), b = core.substr(d1 + 1, d2 - d1 - 1), c = core.substr(d2 + 1);
    return (a.size() == 4 && day_month(b, c)) || ((c.size() == 2 || c.size() == 4) && day_month(a, b));
}

std::optional<std::string> dashed_digits(std::string_view word, Lang lang) {
    if (!lang.rewrites()) return std::nullopt;
    const auto [core, punct] = split_suffix(word);
    size_t separators = 0;
    for (char c : core) {
        if (c == '-' || c == '_') ++separators;
        else if (c < '0' || c > '9') return std::nullopt;
    }
    // One separator is not enough, so "10-20" is left for the range reading in numbers.
    if (separators < 2) return std::nullopt;
    if (looks_like_date(core)) return std::nullopt;

    std::string out;
    auto item = [&](std::string_view s) {
        if (!out.empty()) out += ' ';
        out += s;
    };
    size_t start = 0;
    // The bound includes the end, so a core ending in a separator yields an empty last piece and
    // is refused.
    while (start <= core.size()) {
        size_t end = start;
        while (end < core.size() && core[end] != '-' && core[end] != '_') ++end;
        const std::string_view piece = core.substr(start, end - start);
        if (piece.empty()) return std::nullopt;
        // Short pieces stay whole and longer ones are split: "555-123-4567" becomes "555 123 4 5 6
        // 7".
        if (piece.size() < 4) {
            item(piece);
        } else {
            for (char c : piece) item(std::string_view(&c, 1));
        }
        // An underscore is spoken; a dash only separates.
        if (end < core.size() && core[end] == '_') item(lang.special_chars().underscore);
        start = end + 1;
    }
    return out + std::string(punct);
}

}  // namespace stts::rewrite
