// English text rules: the last word, the open-word and short-form lists, piece cleaning, joining
// ends and sentence ends. Bytes from 0x80 up are never letters, so UTF-8 is never split.
#include "live/text_rules.h"

#include <algorithm>
#include <array>

namespace {

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_end_byte(unsigned char c) { return is_alnum(c) || c == '\''; }
bool is_word_byte(unsigned char c) { return is_word_end_byte(c) || c == '.'; }

template <size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::array<std::string_view, 68> open_words = {
    "a",     "an",    "the",  "and",     "or",    "but",  "so",    "nor",      "of",     "to",    "in",   "on",
    "at",    "for",   "with", "from",    "by",    "as",   "into",  "onto",     "about",  "than",  "that", "which",
    "who",   "whose", "whom", "because", "if",    "when", "while", "although", "though", "is",    "are",  "was",
    "were",  "be",    "been", "am",      "my",    "your", "his",   "her",      "our",    "their", "its",  "this",
    "these", "those", "very", "will",    "would", "can",  "could", "should",   "shall",  "must",  "may",  "might",
    "have",  "has",   "had",  "do",      "does",  "did",  "not",   "every"};

constexpr std::array<std::string_view, 15> short_forms = {"mr", "mrs", "ms",  "dr",  "st", "rev", "vs", "jr",
                                                          "sr", "e.g", "i.e", "etc", "no", "vol", "ch"};

constexpr std::array<std::string_view, 11> joining_words = {"so",   "if",   "or",    "and",   "but",    "who",
                                                            "when", "then", "which", "while", "because"};

// A period ends no sentence after an empty word, an open word or a short form.
bool period_holds(std::string_view before) {
    std::string w = vek_en_last_word(before);
    return !(w.empty() || vek_en_open_word(w) || vek_en_short_form(w));
}

}  // namespace

std::string vek_en_last_word(std::string_view text) {
    size_t end = text.size();
    while (end > 0 && !is_word_end_byte(static_cast<unsigned char>(text[end - 1]))) --end;
    if (end == 0) return {};
    size_t begin = end;
    while (begin > 0 && is_word_byte(static_cast<unsigned char>(text[begin - 1]))) --begin;
    std::string word(text.substr(begin, end - begin));
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return word;
}

bool vek_en_open_word(std::string_view word) { return in_list(open_words, word); }
bool vek_en_short_form(std::string_view word) { return in_list(short_forms, word); }

std::string vek_en_piece(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t lead = 0;
    while (lead < text.size() && text[lead] == ' ') ++lead;
    text.erase(0, lead);
    // Each final period is judged by the last word before it; periods are never part of a word's
    // end, so that word is the same for every period of the final run: one look decides them all.
    if (!text.empty() && text.back() == '.' && !period_holds(std::string_view(text.data(), text.size() - 1))) {
        while (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text;
}

bool vek_en_joining_end(std::string_view text) {
    size_t end = text.size();
    while (end > 0 && text[end - 1] == ' ') --end;
    if (end == 0) return false;
    char last = text[end - 1];
    if (last == ',' || last == ':' || last == ';') return true;
    return in_list(joining_words, vek_en_last_word(text));
}

bool vek_en_sentence_end(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        char c = text[end - 1];
        if (c != '\n' && c != ' ' && c != '"' && c != '\'') break;
        --end;
    }
    if (end == 0) return false;
    char last = text[end - 1];
    if (last == '?' || last == '!') return true;
    if (last == '.') return period_holds(text.substr(0, end - 1));
    return false;
}
