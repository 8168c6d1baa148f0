/*
 * Tidies text into the form the voice model is prompted with, and cuts long text into chunks by
 * token count. Splitting runs the same tidying first, encodes the result once, finds sentence
 * bounds among the token ids, and decodes each sentence back to text before packing neighbours
 * together. Lengths are therefore counted in tokens of the tidied prompt, not in characters of the
 * input.
 */
#include "tts_model/prompt.h"

#include <unordered_map>

#include "preprocess/chars.h"
#include "ucd/ucd.h"
#include "utils.h"

namespace stts {

namespace {

using preprocess::is_whitespace;

std::u32string trim(std::u32string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && is_whitespace(s[a])) ++a;
    while (b > a && is_whitespace(s[b - 1])) --b;
    return std::u32string(s.substr(a, b - a));
}

std::string trim_text(std::string_view s) { return utf8_encode(trim(utf8_decode(s))); }

// Kana, CJK ideographs and half-width katakana. Hangul syllables lie outside these ranges, so text
// ending in one gets an ordinary full stop.
bool wide(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFF66 && c <= 0xFF9F) || (c >= 0x20000 && c <= 0x2FA1F);
}

}  // namespace

std::pair<std::string, size_t> prepare_text_prompt(std::string_view text) {
    std::u32string s = trim(utf8_decode(text));
    if (s.empty()) return {std::string(), 3};
    for (char32_t& c : s)
        if (c == U'\n' || c == U'\r') c = U' ';
    std::u32string joined;
    size_t words = 0;
    for (size_t i = 0; i < s.size();) {
        while (i < s.size() && is_whitespace(s[i])) ++i;
        if (i == s.size()) break;
        size_t j = i;
        while (j < s.size() && !is_whitespace(s[j])) ++j;
        if (!joined.empty()) joined += U' ';
        joined.append(s, i, j - i);
        ++words;
        i = j;
    }
    const size_t frames_after_eos = words < 5 ? 3 : 1;
    // The full mapping can lengthen the text: a leading "ß" becomes "SS". That is why the first
    // character is replaced as a string.
    std::u32string out = ucd::full_upper(joined.substr(0, 1)) + joined.substr(1);
    const char32_t last = out.back();
    // Text that already ends in punctuation or another symbol is left as it is.
    if (preprocess::is_alphanumeric(last)) {
        if (last >= 0x0900 && last <= 0x097F) {
            out += U'\u0964';
        } else if (wide(last)) {
            // A lone wide character after a space gets a space before its mark too: "A 好" becomes
            // "A 好 。".
            if (out.size() >= 2 && out[out.size() - 2] == U' ') out += U' ';
            out += U'\u3002';
        } else {
            out += U'.';
        }
    }
    return {utf8_encode(out), frames_after_eos};
}

std::vector<std::string> split_into_best_sentences(const Tokenizer& tokenizer, std::string_view text,
                                                   std::optional<size_t> limit) {
    const size_t L = limit.value_or(50);
    const std::string prompt = trim_text(prepare_text_prompt(text).first);
    const std::vector<uint32_t> ids = tokenizer.encode(prompt);

    std::unordered_map<uint32_t, bool> ends;
    // Decodes one id at a time and remembers the answer, since the same ids recur and the loop
    // below asks about most of them twice.
    auto is_end = [&](uint32_t id) {
        if (auto it = ends.find(id); it != ends.end()) return it->second;
        const std::string t = trim_text(tokenizer.decode(std::span<const uint32_t>(&id, 1)));
        const bool end = t == "." || t == "!" || t == "?" || t == "..." || t == "\u3002" || t == "\uff01" ||
                         t == "\uff1f" || t == "\u0964" || t == "\u061f";
        ends.emplace(id, end);
        return end;
    };
    // A sentence starts at the first ordinary token after a run of end marks, so repeated marks
    // stay with the sentence they close. For tokens "Hi", "!", "!", "Yes", "." the bounds are 0, 3
    // and 5.
    std::vector<size_t> bounds = {0};
    for (size_t n = 1; n < ids.size(); ++n)
        if (is_end(ids[n - 1]) && !is_end(ids[n])) bounds.push_back(n);
    bounds.push_back(ids.size());

    std::vector<std::string> groups;
    std::string group;
    size_t total = 0;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        const std::span<const uint32_t> sentence(ids.data() + bounds[k], bounds[k + 1] - bounds[k]);
        const std::string sentence_text = tokenizer.decode(sentence);
        if (group.empty()) {
            group = sentence_text;
            total = sentence.size();
            continue;
        }
        // Counts the sentence before deciding where it goes. With a limit of 50, sentences of 20,
        // 25 and 10 tokens give 20, 45, then 55, so the first two form one group and the third
        // starts the next with a total of 10.
        total += sentence.size();
        if (total <= L) {
            group += " " + sentence_text;
        } else {
            groups.push_back(trim_text(group));
            group = sentence_text;
            total = sentence.size();
        }
    }
    if (!group.empty()) groups.push_back(trim_text(group));
    return groups;
}

}  // namespace stts
