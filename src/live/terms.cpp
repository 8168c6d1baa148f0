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

// Why a line gives no pair, or nullptr when it gives one (blank lines give none and are not counted).
const char* skip_reason(std::string_view line) {
    if (trim(line).empty()) return nullptr;
    // A line that is not text (a file of another kind, or of another encoding) can never match what is
    // heard, and would show as garbage on the screen.
    if (!vek_utf8_valid(line)) return "not UTF-8 text";
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return "no '='";
    if (trim(line.substr(0, eq)).empty() || trim(line.substr(eq + 1)).empty()) return "nothing on one side of '='";
    return nullptr;
}

// The text's lines, numbered from 1, after a byte-order mark (as some editors write, which would
// otherwise glue itself to the first term, which then could never match).
template <typename F>
void each_line(std::string_view text, F&& f) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t at = 0;
    for (int number = 1; at < text.size(); ++number) {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        f(number, text.substr(at, nl - at));
        at = nl + 1;
    }
}

}  // namespace

void morvel_sort_terms(std::vector<morvel_term>& terms) {
    std::stable_sort(terms.begin(), terms.end(),
                     [](const morvel_term& a, const morvel_term& b) { return a.first.size() > b.first.size(); });
}

std::vector<morvel_term> morvel_parse_terms(std::string_view text, int* skipped) {
    if (skipped) *skipped = 0;
    std::vector<morvel_term> terms;
    each_line(text, [&](int, std::string_view line) {
        const size_t eq = line.find('=');
        const bool blank = trim(line).empty();
        if (blank || skip_reason(line)) {
            if (skipped && !blank) ++*skipped;
            return;
        }
        terms.emplace_back(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
    });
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
    if (skipped > 0) {
        // The first few are named, so that they can be found in a long list.
        constexpr int named = 3;
        std::string which;
        int seen = 0;
        each_line(text, [&](int number, std::string_view line) {
            const char* why = skip_reason(line);
            if (!why || seen++ >= named) return;
            which += which.empty() ? " (" : "; ";
            which += "line " + std::to_string(number);
            if (vek_utf8_valid(line)) {
                std::string_view shown = trim(line);
                size_t cut = 0;
                while (cut < shown.size() && cut < 40) cut += vek_utf8_char(shown.substr(cut));
                which += " \"" + std::string(shown.substr(0, cut)) + (cut < shown.size() ? "...\"" : "\"");
            }
            which += ": ";
            which += why;
        });
        if (seen > named) which += "; and " + std::to_string(seen - named) + " more";
        if (!which.empty()) which += ")";
        note += "; " + std::to_string(skipped) + (skipped == 1 ? " line was" : " lines were") + " skipped" + which +
                ": each line is a Korean term, '=' and its English, in UTF-8 text";
    }
    return note;
}
