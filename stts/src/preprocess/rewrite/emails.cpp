// E-mail addresses spoken piece by piece: "john.doe@example.co.uk" -> "john dot doe at example dot co dot U-K".
#include "preprocess/rewrite/rewrite.h"
#include "preprocess/rewrite/rules.h"

namespace stts::rewrite {

namespace {

// An address is checked in full before anything is spoken: the part before the at sign, then the
// dot-separated labels, then the trailing punctuation. The pieces are then collected in a list,
// with signs replaced by the language's words, and joined with spaces. The last label goes through
// spell_short instead.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool label_char(char c) { return ascii_alnum(c) || c == '-'; }

}  // namespace

std::optional<std::string> emails(std::string_view word, Lang lang) {
    if (!lang.rewrites()) return std::nullopt;
    const size_t at = word.find('@');
    // At least one character must stand before the at sign.
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    const std::string_view local = word.substr(0, at), domain = word.substr(at + 1);
    for (char c : local)
        if (!(ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '+')) return std::nullopt;

    std::vector<std::string_view> labels;
    size_t i = 0;
    while (i < domain.size() && label_char(domain[i])) ++i;
    if (i == 0) return std::nullopt;
    labels.push_back(domain.substr(0, i));
    while (i < domain.size() && domain[i] == '.') {
        size_t end = i + 1;
        while (end < domain.size() && label_char(domain[end])) ++end;
        // A dot with no label behind it is not part of the domain. It stays in the tail, so a full
        // stop that ends the sentence is kept as punctuation.
        if (end == i + 1) break;
        labels.push_back(domain.substr(i + 1, end - i - 1));
        i = end;
    }
    const std::string_view after = domain.substr(i);
    // A domain needs at least two labels, so "a@b" is refused.
    if (!suffix(after) || labels.size() < 2) return std::nullopt;

    const Lang::Special& w = lang.special_chars();
    std::vector<std::string> parts;
    std::string piece;
    auto flush = [&] {
        // Signs may stand side by side or at an edge; the test keeps empty pieces out of the list.
        if (!piece.empty()) parts.push_back(piece);
        piece.clear();
    };
    for (char c : local) {
        std::string_view sign;
        switch (c) {
        case '+': sign = w.plus; break;
        case '-': sign = w.dash; break;
        case '_': sign = w.underscore; break;
        case '.': sign = w.dot; break;
        default: piece += c; continue;
        }
        flush();
        parts.emplace_back(sign);
    }
    flush();
    parts.emplace_back(w.at);
    // The last label is left out here because it is spoken differently. The dot before it is added
    // after the loop.
    for (size_t k = 0; k + 1 < labels.size(); ++k) {
        if (k) parts.emplace_back(w.dot);
        for (char c : labels[k]) {
            if (c == '-') {
                flush();
                parts.emplace_back(w.dash);
            } else {
                piece += c;
            }
        }
        flush();
    }
    parts.emplace_back(w.dot);
    std::string out;
    // Each part brings its own space, so the last label follows without further separation.
    for (const std::string& p : parts) out += p + " ";
    return out + spell_short(labels.back()) + std::string(after);
}

}  // namespace stts::rewrite
