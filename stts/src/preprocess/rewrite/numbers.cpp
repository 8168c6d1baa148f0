// Numbers spoken as words.
#include "preprocess/rewrite/rules.h"

namespace stts::rewrite {

namespace {

constexpr std::string_view digit_words[5][10] = {
    {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"},
    {"zéro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"},
    {"null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"},
    {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"},
    {"zero", "um", "dois", "três", "quatro", "cinco", "seis", "sete", "oito", "nove"},
};

}  // namespace

std::string spell(std::string_view text, Lang lang) {
    if (!lang.rewrites()) return std::string(text);
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // One item per character (whole UTF-8 sequences).
        size_t len = 1;
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0) len = 4;
        else if (lead >= 0xE0) len = 3;
        else if (lead >= 0xC0) len = 2;
        if (i + len > text.size()) len = text.size() - i;
        const std::string_view ch = text.substr(i, len);
        i += len;
        if (ch == "-") continue;
        if (!out.empty()) out += ' ';
        if (ch.size() == 1 && ch[0] >= '0' && ch[0] <= '9')
            out += digit_words[lang.index()][ch[0] - '0'];
        else
            out += ch;
    }
    return out;
}

}  // namespace stts::rewrite
