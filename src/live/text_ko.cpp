// Korean text rules: the last Hangul syllables of a text, sentence ends judged by the final
// syllables, and cleaning of heard pieces. Only whole 3-byte sequences are ever read.
#include "live/text_rules.h"

namespace {

bool is_hangul(uint32_t cp) { return cp >= 0xAC00 && cp <= 0xD7A3; }
// Final consonant (jongseong) index: 0 none, 4 ㄴ, 8 ㄹ, 17 ㅂ.
uint32_t final_consonant(uint32_t syllable) { return (syllable - 0xAC00) % 28; }

bool is_tail_mark(char c) { return c == '\n' || c == ' ' || c == '!' || c == ',' || c == '.' || c == '?'; }
bool is_end_mark(char c) { return c == '!' || c == '.' || c == '?'; }

}  // namespace

vek_ko_tail vek_ko_tail_of(std::string_view text) {
    vek_ko_tail tail;
    size_t pos = text.size();
    while (pos > 0 && is_tail_mark(text[pos - 1])) {
        if (text[pos - 1] == '!' || text[pos - 1] == '?') tail.marked = true;
        --pos;
    }
    while (pos >= 3 && tail.syllables.size() < 3) {
        auto b0 = static_cast<unsigned char>(text[pos - 3]);
        auto b1 = static_cast<unsigned char>(text[pos - 2]);
        auto b2 = static_cast<unsigned char>(text[pos - 1]);
        if ((b0 & 0xF0) != 0xE0) break;
        uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
        if (!is_hangul(cp)) break;
        tail.syllables.insert(tail.syllables.begin(), cp);
        pos -= 3;
    }
    return tail;
}

namespace {

// The sentence-end rules over a tail.
bool tail_ends(const vek_ko_tail& tail) {
    const auto& s = tail.syllables;
    if (s.empty()) return false;
    uint32_t last = s.back();
    bool has_second = s.size() >= 2;
    uint32_t second = has_second ? s[s.size() - 2] : 0;

    if (last == U'다' || last == U'요' || last == U'죠' || last == U'라' || last == U'오') return true;
    if (last == U'까') {
        if (!has_second || second != U'니') return true;
        // 습니까, 입니까, 합니까 end a question; a bare 니까 is a connective.
        return s.size() >= 3 && final_consonant(s[s.size() - 3]) == 17;
    }
    if (!tail.marked) return false;
    if (last == U'니' || last == U'냐' || last == U'나' || last == U'가' || last == U'래') return true;
    if (last == U'지') {
        if (!has_second) return true;
        if (second == U'는' || second == U'은') return false;
        uint32_t f = final_consonant(second);
        return f != 4 && f != 8;
    }
    return false;
}

}  // namespace

bool vek_ko_sentence_end(std::string_view text) { return tail_ends(vek_ko_tail_of(text)); }

std::string vek_ko_piece(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t lead = 0;
    while (lead < text.size() && text[lead] == ' ') ++lead;
    text.erase(0, lead);
    // Removing marks never changes the syllables, only whether a '!' or '?' is still among the
    // trailing marks; so the tail is read once and the count of those marks kept by hand (a long
    // run of marks stays linear).
    vek_ko_tail tail = vek_ko_tail_of(text);
    size_t run = text.size();
    while (run > 0 && is_tail_mark(text[run - 1])) --run;
    size_t asks = 0;
    for (size_t i = run; i < text.size(); ++i) asks += (text[i] == '!' || text[i] == '?');
    while (!text.empty() && is_end_mark(text.back())) {
        tail.marked = asks > 0;
        if (tail_ends(tail)) break;
        if (text.back() != '.') --asks;
        text.pop_back();
    }
    return text;
}
