// Stretched English words shortened: "sooo" -> "so", "Nooo!" -> "No!".
#include "preprocess/rewrite/rewrite.h"
#include "preprocess/rewrite/rules.h"

namespace stts::rewrite {

namespace {

// Shortens English words by cutting long runs of one vowel, "y", "h" or "w" to a single letter.
// elongations first checks that the word is plain ASCII letters with some lower case, then copies
// it run by run.
bool stretchable(char c) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    return std::string_view("aeiouyhw").find(lower) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> elongations(std::string_view word, Lang lang) {
    if (lang != Lang::En) return std::nullopt;
    const auto [core, punct] = split_suffix(word);
    if (core.size() < 3) return std::nullopt;
    bool lower_seen = false;
    for (char c : core) {
        const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
        if (!upper && !lower) return std::nullopt;
        lower_seen = lower_seen || lower;
    }
    // Words all in capitals are left alone, so "WWW" is not shortened.
    if (!lower_seen) return std::nullopt;

    // Runs of three or more equal stretchable letters shrink to one.
    std::string out;
    bool stretched = false;
    size_t i = 0;
    while (i < core.size()) {
        size_t j = i;
        while (j < core.size() && core[j] == core[i]) ++j;
        // Letters are compared with their case and pairs are kept: "good" stays, and "OOoo" is two
        // runs of two.
        if (j - i >= 3 && stretchable(core[i])) {
            out += core[i];
            stretched = true;
        } else {
            out.append(core.substr(i, j - i));
        }
        i = j;
    }
    // Nothing to shorten means no result, not an unchanged copy.
    if (!stretched) return std::nullopt;
    return out + std::string(punct);
}

}  // namespace stts::rewrite
