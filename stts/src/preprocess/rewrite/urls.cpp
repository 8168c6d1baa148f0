// Web addresses and host names spoken piece by piece: "www.shop.co.uk" -> "W-W-W dot shop dot C-O dot U-K".
#include "preprocess/chars.h"
#include "preprocess/rewrite/rewrite.h"
#include "preprocess/rewrite/rules.h"
#include "ucd/ucd.h"
#include "utils.h"

namespace stts::rewrite {

namespace {

bool host_char(char32_t c) { return c == U'-' || preprocess::is_alphanumeric(c); }

bool has_upper_and_lower(std::string_view text) {
    bool upper = false, lower = false;
    for (char32_t c : utf8_decode(text)) {
        upper = upper || ucd::uppercase(c);
        lower = lower || ucd::lowercase(c);
    }
    return upper && lower;
}

}  // namespace

bool is_tld(std::string_view label) {
    if (label.empty()) return false;
    // The list holds upper-case names, so the label is converted first, which makes the test
    // independent of case.
    return tld_listed(utf8_encode(ucd::full_upper(utf8_decode(label))));
}

void speak(std::string_view text, const Lang::Special& words, std::vector<std::string>& parts) {
    std::string run;
    // Has to run before each symbol or digit is added, and once at the end, to keep the pieces in
    // order. "my-shop24" gives "M-Y", the dash word, "shop", "2" and "4".
    auto flush = [&] {
        if (!run.empty()) parts.push_back(spell_short(run));
        run.clear();
    };
    for (char c : text) {
        if (c == '-') {
            flush();
            parts.emplace_back(words.dash);
        } else if (c == '/') {
            flush();
            parts.emplace_back(words.slash);
        } else if (c >= '0' && c <= '9') {
            flush();
            parts.emplace_back(1, c);
        } else {
            run += c;  // bytes of other characters stay together
        }
    }
    flush();
}

// Matches scheme, host labels, path and trailing punctuation from left to right, and gives up on
// the whole word as soon as a part does not fit.
std::optional<std::string> urls(std::string_view word, Lang lang) {
    // Two labels at least: no "." means no address.
    if (!lang.rewrites() || word.find('.') == std::string_view::npos) return std::nullopt;
    const Lang::Special& w = lang.special_chars();
    std::vector<std::string> parts;
    std::string_view rest = word;
    bool scheme = false;
    for (std::string_view s : {std::string_view("https://"), std::string_view("http://")}) {
        if (rest.substr(0, s.size()) == s) {
            parts.emplace_back(s.size() == 8 ? "H-T-T-P-S" : "H-T-T-P");
            parts.emplace_back(w.colon);
            parts.emplace_back(w.slash);
            parts.emplace_back(w.slash);
            rest.remove_prefix(s.size());
            scheme = true;
            if (rest.empty()) return std::nullopt;
            break;
        }
    }

    // Work on characters, keeping their byte offsets into `rest`.
    const std::u32string chars = utf8_decode(rest);
    // The extra last entry holds the byte length of `rest`, so an index one past the last
    // character is still a valid end for a slice.
    std::vector<size_t> offset(chars.size() + 1, rest.size());
    {
        size_t at = 0;
        for (size_t i = 0; i < chars.size(); ++i) {
            offset[i] = at;
            std::string one;
            utf8_append(one, chars[i]);
            at += one.size();
        }
    }
    // Returns the index of the first character from i on that is not allowed, or i itself when
    // there is no run.
    auto run_end = [&](size_t i, auto allowed) {
        while (i < chars.size() && allowed(chars[i])) ++i;
        return i;
    };
    std::vector<std::string_view> labels;
    size_t i = run_end(0, host_char);
    if (i == 0) return std::nullopt;
    labels.push_back(rest.substr(0, offset[i]));
    while (i < chars.size() && chars[i] == U'.') {
        const size_t end = run_end(i + 1, host_char);
        // A dot with no label after it stays unconsumed, so the final "." of "shop.com." is later
        // accepted as punctuation.
        if (end == i + 1) break;
        labels.push_back(rest.substr(offset[i + 1], offset[end] - offset[i + 1]));
        i = end;
    }
    // Paths hold only slashes, letters, digits and "-". In "shop.com/a.html" the path ends after
    // "/a", and the leftover ".html" makes the word fail the test below.
    const size_t path_end = run_end(i, [](char32_t c) { return c == U'/' || host_char(c); });
    const std::string_view path = rest.substr(offset[i], offset[path_end] - offset[i]);
    const std::string_view after = rest.substr(offset[path_end]);
    if (!suffix(after)) return std::nullopt;
    if (labels.size() < 2 || !is_tld(labels.back())) return std::nullopt;
    // A mixed-case ending as in "done.It" looks more like two sentences without a space than an
    // address. A scheme or a leading "www" label settles the doubt and lets it through.
    if (has_upper_and_lower(labels.back()) && !scheme && preprocess::lower_text(labels[0]) != "www")
        return std::nullopt;

    speak(labels[0], w, parts);
    for (size_t k = 1; k < labels.size(); ++k) {
        parts.emplace_back(w.dot);
        speak(labels[k], w, parts);
    }
    if (!path.empty()) speak(path, w, parts);
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += ' ';
        out += parts[k];
    }
    // The punctuation follows the last piece directly, without a space.
    return out + std::string(after);
}

}  // namespace stts::rewrite
