// libFuzzer target over the live text rules and the terms: no crash, no read outside the text, and
// valid UTF-8 out whenever the text in is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "live/terms.h"
#include "live/text_rules.h"

namespace {

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
        for (size_t k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

void must_be_valid(bool input_valid, const std::string& out) {
    if (input_valid && !valid_utf8(out)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The views look straight at libFuzzer's buffer of exactly `size` bytes, so that any read past
    // either end is seen by the address sanitizer (a std::string would hide one byte behind its NUL).
    std::string_view view(reinterpret_cast<const char*>(data), size);
    std::string text(view);
    bool ok = valid_utf8(view);

    must_be_valid(ok, vek_en_piece(text));
    must_be_valid(ok, vek_en_last_word(view));
    vek_en_sentence_end(view);
    vek_en_joining_end(view);
    vek_en_open_word(view);
    vek_en_short_form(view);

    vek_ko_tail tail = vek_ko_tail_of(view);
    if (tail.syllables.size() > 3) std::abort();
    for (uint32_t s : tail.syllables)
        if (s < 0xAC00 || s > 0xD7A3) std::abort();
    vek_ko_sentence_end(view);
    must_be_valid(ok, vek_ko_piece(text));

    vek_loops(view);
    vek_says_again(view);
    int32_t letters = count_letters(view);
    if (letters < 1) std::abort();
    must_be_valid(ok, morvel_cut_loop(view, size ? data[0] : 0));
    must_be_valid(ok, morvel_cut_loop(view, letters));
    must_be_valid(ok, morvel_spoken(view));

    // Terms: the text up to the first NUL is the terms list, the rest is the sentence.
    size_t cut = view.find('\0');
    std::string_view terms_text = view.substr(0, cut);
    std::string_view sentence = cut == std::string_view::npos ? view : view.substr(cut + 1);
    bool terms_ok = valid_utf8(terms_text), sentence_ok = valid_utf8(sentence);
    auto terms = morvel_parse_terms(terms_text);
    for (const auto& [left, right] : terms) {
        if (left.empty() || right.empty()) std::abort();
        must_be_valid(terms_ok, left);
        must_be_valid(terms_ok, right);
    }
    must_be_valid(terms_ok && sentence_ok, morvel_apply_terms(sentence, terms, false));
    must_be_valid(terms_ok && sentence_ok, morvel_apply_terms(sentence, terms, true));
    return 0;
}
