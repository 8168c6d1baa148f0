// Live text rules over UTF-8: English and Korean piece cleaning and sentence ends, repeat and loop
// cutting of written text, and the spoken form of chapter:verse references. All pure, no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/repeats.h"

// A text's size in letters: bytes that are neither a blank (0x20) nor a UTF-8 continuation byte,
// at least 1 (an empty text counts 1).
int32_t count_letters(const char* text, size_t len);
inline int32_t count_letters(std::string_view text) { return count_letters(text.data(), text.size()); }

// English (letters and digits are ASCII only; lowercasing is ASCII lowercasing).
std::string vek_en_last_word(std::string_view text);  // last word, lowercased; "" without one
bool vek_en_open_word(std::string_view word);         // a sentence cannot end after it
bool vek_en_short_form(std::string_view word);        // its period ends no sentence ("dr", "e.g")
std::string vek_en_piece(std::string text);           // heard piece, cleaned
bool vek_en_joining_end(std::string_view text);       // breaks off where the sentence must go on
bool vek_en_sentence_end(std::string_view text);

// Korean, judged by the last Hangul syllables.
struct vek_ko_tail {
    std::vector<uint32_t> syllables;  // at most 3, in text order; the last is the final syllable
    bool marked = false;              // a '!' or '?' stood among the marks passed over at the end
};
vek_ko_tail vek_ko_tail_of(std::string_view text);
bool vek_ko_sentence_end(std::string_view text);
std::string vek_ko_piece(std::string text);

// Repeats (vek_loops, vek_says_again): runtime/repeats.h, below the models that stop on them.
// Cuts a finished translation where it starts to repeat itself and caps its length by the heard
// sentence's letter count (count_letters of it).
std::string morvel_cut_loop(std::string_view translation, int32_t letters);

// The text for a voice: chapter:verse references become words ("John 3, verse 16").
std::string morvel_spoken(std::string_view text);

// The prompt Whisper hears a piece after: the last sentence's heard text and the pending sentence, a
// blank between when both are there; of a longer text its last 100 characters, from just after the first
// blank at or after the cut when there is one.
std::string morvel_whisper_prompt(std::string_view last_heard, std::string_view pending);
