/*
 * Splits a text at spaces, turns each word or short run of words into one spoken piece, and joins
 * the pieces with spaces again. At each position rewrite_text tries the forms that span several
 * words first, then rewrite_word, and last the caller's speller. rewrite_word walks a constant
 * table whose order decides which rule wins, and Rules::from_str looks up names in that same table
 * to build the set of enabled rules. split_suffix, suffix and digits return views into their
 * argument, so its storage has to outlive their results.
 */
#include "preprocess/rewrite/rewrite.h"

#include <vector>

#include "error.h"
#include "preprocess/chars.h"
#include "preprocess/rewrite/rules.h"

namespace stts::rewrite {

namespace {

// Order is priority, since the first enabled rule with a result ends the search. Names have to be
// lower-case and free of commas, because from_str lowers its input and splits it at commas before
// comparing.
constexpr std::array<Rule, 10> rules_in_order = {{
    {"numbers", Rules::numbers, &numbers},
    {"currency", Rules::currency, &currency},
    {"dashed-digits", Rules::dashed_digits, &dashed_digits},
    {"emails", Rules::emails, &emails},
    {"urls", Rules::urls, &urls},
    {"abbreviations", Rules::abbreviations, &abbreviations},
    {"elongations", Rules::elongations, &elongations},
    {"phones", Rules::phones, &phones},
    {"times", Rules::times, &times},
    {"dates", Rules::dates, &dates},
}};

// The length in bytes of the trailing-punctuation mark that ends `text`, or 0.
size_t trailing_mark(std::string_view text) {
    if (text.empty()) return 0;
    switch (text.back()) {
    case '!': case '?': case '.': case ':': case ',': case ';': return 1;
    default: break;
    }
    // The ellipsis takes three bytes in UTF-8, so it is compared and removed as a unit.
    if (text.size() >= 3 && text.substr(text.size() - 3) == "\u2026") return 3;
    return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The ending-in form: "ends in -1234." after "ends", "ended" or "ending".
std::optional<std::string> ending_in(const std::string* previous, std::string_view word, std::string_view next,
                                     Lang lang) {
    // `previous` is the last finished piece, not the source word, so the match depends on how that
    // word was spoken. It is null at the start of the text.
    if (!previous || word != "in") return std::nullopt;
    const std::string prev = preprocess::lower_text(*previous);
    if (prev != "ends" && prev != "ended" && prev != "ending") return std::nullopt;
    auto [core, punct] = split_suffix(next);
    if (core.size() < 2 || core[0] != '-') return std::nullopt;
    bool digit = false;
    // After the first "-" only digits, capitals and further "-" are allowed, with at least one
    // digit. "-AB12" passes, while "-ab12" and "-AB" do not.
    for (char c : core.substr(1)) {
        if (is_digit(c)) digit = true;
        else if (!((c >= 'A' && c <= 'Z') || c == '-')) return std::nullopt;
    }
    if (!digit) return std::nullopt;
    return "in " + spell(core.substr(1), lang) + std::string(punct);
}

}  // namespace

const std::array<Rule, 10>& rule_table() { return rules_in_order; }

Rules Rules::from_str(std::string_view text) {
    // The keywords count only as the whole text. In "default,phones" the word "default" is looked
    // up as a rule name and throws.
    const std::string lowered = preprocess::lower_text(preprocess::trim_text(text));
    if (lowered == "all") return all();
    if (lowered == "off" || lowered == "none") return none();
    if (lowered == "default") return defaults();
    Rules out;
    size_t start = 0;
    while (true) {
        const size_t comma = lowered.find(',', start);
        const std::string_view piece =
            std::string_view(lowered).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::string name = preprocess::trim_text(piece);
        bool found = false;
        for (const Rule& r : rules_in_order) {
            if (r.name == name) {
                // Naming a rule twice is harmless, as the same bit is set again.
                out.bits |= r.bit;
                found = true;
                break;
            }
        }
        // An empty piece, as in "numbers,,dates" or after a trailing comma, matches no name and
        // also ends here.
        if (!found) {
            std::string names;
            for (const Rule& r : rules_in_order) names += (names.empty() ? "" : ", ") + std::string(r.name);
            throw Error::invalid_argument("unknown rewrite rule: " + std::string(piece) +
                                          "; expected default, all, none, or any of: " + names);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::pair<std::string_view, std::string_view> split_suffix(std::string_view word) {
    // Marks are taken off one at a time from the end, so mixed runs work: "what?!" gives "what"
    // and "?!". The two views always add up to the whole word.
    size_t end = word.size();
    while (size_t n = trailing_mark(word.substr(0, end))) end -= n;
    return {word.substr(0, end), word.substr(end)};
}

std::optional<std::string_view> suffix(std::string_view text) {
    // Empty text yields an engaged optional holding an empty view. Callers have to test the
    // optional itself, or words without punctuation would be refused.
    if (split_suffix(text).first.empty()) return text;
    return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> digits(std::string_view text, size_t min, size_t max) {
    size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    if (n < min) return std::nullopt;
    // Digits beyond `max` are not an error but stay at the front of the rest: "12345" with a
    // maximum of 4 gives "1234" and "5".
    if (n > max) n = max;
    return std::pair{text.substr(0, n), text.substr(n)};
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c)) return false;
    return true;
}

std::string spell_short(std::string_view text) {
    if (text == "www" || text == "WWW") return "W-W-W";
    // Both bytes have to be ASCII, since a single accented letter also takes two bytes and must
    // not be cut apart. The casts are needed because char may be signed.
    if (text.size() == 2 && static_cast<unsigned char>(text[0]) < 0x80 && static_cast<unsigned char>(text[1]) < 0x80) {
        auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
        return std::string{up(text[0]), '-', up(text[1])};
    }
    return std::string(text);
}

std::optional<std::string> rewrite_word(std::string_view word, Lang lang, Rules rules) {
    if (!lang.rewrites()) return std::nullopt;
    for (const Rule& r : rules_in_order) {
        if (!rules.has(r.bit)) continue;
        if (auto out = r.apply(word, lang)) return out;
    }
    return std::nullopt;
}

std::string rewrite_text(std::string_view text, Lang lang, Rules rules, const Speller& speller) {
    std::vector<std::string_view> words;
    size_t start = 0;
    while (true) {
        const size_t space = text.find(' ', start);
        // Empty words between double spaces are kept, so joining restores the spacing. The speller
        // can therefore receive an empty word.
        words.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }

    std::string out;
    out.reserve(text.size() + text.size() / 4);
    // The explicit flag matters when the first piece is empty: a test on out.empty() would lose a
    // leading space.
    auto add = [&](std::string_view piece, bool first) {
        if (!first) out += ' ';
        out += piece;
    };
    if (!lang.rewrites()) {
        for (size_t i = 0; i < words.size(); ++i) add(speller(words[i]), i == 0);
        return out;
    }

    std::vector<std::string> pieces;
    pieces.reserve(words.size());
    const std::span<const std::string_view> all(words);
    size_t i = 0;
    while (i < words.size()) {
        const std::span<const std::string_view> rest = all.subspan(i);
        const std::string* previous = pieces.empty() ? nullptr : &pieces.back();
        // A single-word rule cannot see the word after it, so an amount with a scale word has to
        // be tried before rewrite_word gets the amount alone.
        if (rules.has(Rules::currency)) {
            if (auto hit = scaled(rest, lang)) {
                pieces.push_back(std::move(hit->first));
                i += hit->second;
                continue;
            }
        }
        if (rules.has(Rules::numbers)) {
            if (auto hit = digit_run(rest, lang)) {
                pieces.push_back(std::move(hit->first));
                // A hit that reports no consumed words still moves on by one, which keeps the loop
                // from standing still.
                i += hit->second > 0 ? hit->second : 1;
                continue;
            }
            if (rest.size() >= 2) {
                if (auto hit = ending_in(previous, rest[0], rest[1], lang)) {
                    pieces.push_back(std::move(*hit));
                    i += 2;
                    continue;
                }
            }
        }
        // Both words are taken together before the abbreviations rule can handle "Lt" by itself.
        // Punctuation is kept from the second word: "Lt Col," gives "Lieutenant Colonel,".
        if (rules.has(Rules::abbreviations) && lang == Lang::En && rest.size() >= 2 && rest[0] == "Lt") {
            auto [core, punct] = split_suffix(rest[1]);
            if (core == "Col") {
                pieces.push_back("Lieutenant Colonel" + std::string(punct));
                i += 2;
                continue;
            }
        }
        if (auto hit = rewrite_word(rest[0], lang, rules)) {
            pieces.push_back(std::move(*hit));
        } else {
            // The speller gets only words that nothing above has rewritten; rule output is not
            // passed through it.
            pieces.push_back(speller(rest[0]));
        }
        ++i;
    }
    for (size_t k = 0; k < pieces.size(); ++k) add(pieces[k], k == 0);
    return out;
}

}  // namespace stts::rewrite
