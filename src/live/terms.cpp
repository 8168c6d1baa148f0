// Terms: parsing terms.txt and marking a sentence's terms.
#include "live/terms.h"

#include <algorithm>
#include <array>
#include <string>

#include "runtime/utf8.h"

namespace {

bool is_trim(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_trim(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_trim(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

void morvel_sort_terms(std::vector<morvel_term>& terms) {
    std::stable_sort(terms.begin(), terms.end(),
                     [](const morvel_term& a, const morvel_term& b) { return a.first.size() > b.first.size(); });
}

std::vector<morvel_term> morvel_parse_terms(std::string_view text, int* skipped) {
    if (skipped) *skipped = 0;
    // A byte-order mark (as some editors write) would otherwise glue itself to the first term,
    // which then could never match.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<morvel_term> terms;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        size_t eq = line.find('=');
        std::string_view left = eq == std::string_view::npos ? std::string_view() : trim(line.substr(0, eq));
        std::string_view right = eq == std::string_view::npos ? std::string_view() : trim(line.substr(eq + 1));
        // A line that is not text (a file of another kind, or of another encoding) can never match what
        // is heard, and would show as garbage on the screen.
        if (left.empty() || right.empty() || !vek_utf8_valid(line)) {
            if (skipped && !trim(line).empty()) ++*skipped;
            continue;
        }
        terms.emplace_back(std::string(left), std::string(right));
    }
    morvel_sort_terms(terms);
    return terms;
}

std::string morvel_apply_terms(std::string_view sentence, std::vector<morvel_term> terms, bool english_heard) {
    if (terms.empty()) return std::string(sentence);
    if (english_heard) {
        for (auto& t : terms) std::swap(t.first, t.second);
        morvel_sort_terms(terms);
    }
    // Candidates by first byte, in list order, so each position tries only the terms that can
    // start there; the first that matches wins, as in a scan of the whole list.
    std::array<std::vector<const morvel_term*>, 256> by_first;
    for (const auto& t : terms)
        if (!t.first.empty()) by_first[static_cast<unsigned char>(t.first[0])].push_back(&t);

    std::string out;
    out.reserve(sentence.size() + sentence.size() / 4);
    size_t p = 0;
    while (p < sentence.size()) {
        const morvel_term* hit = nullptr;
        for (const morvel_term* t : by_first[static_cast<unsigned char>(sentence[p])]) {
            if (sentence.size() - p >= t->first.size() && sentence.compare(p, t->first.size(), t->first) == 0) {
                hit = t;
                break;
            }
        }
        if (!hit) {
            out += sentence[p++];
            continue;
        }
        out.append(hit->first).append("(").append(hit->second).append(")");
        p += hit->first.size();
    }
    return out;
}

std::string morvel_terms_note(std::string_view text, size_t pairs, int skipped) {
    if (skipped == 0 && (pairs > 0 || trim(text).empty())) return {};
    std::string note = pairs == 0 ? "no terms in it" : std::to_string(pairs) + (pairs == 1 ? " term" : " terms");
    if (skipped > 0)
        note += "; " + std::to_string(skipped) + (skipped == 1 ? " line was" : " lines were") +
                " skipped: each line is a Korean term, '=' and its English, in UTF-8 text";
    return note;
}
