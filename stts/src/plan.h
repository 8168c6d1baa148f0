// The chunk planner: a text becomes a sequence of chunks, each a group of whole sentences within a token
// limit, with the two frame counts the frame loop needs; a second pass cuts chunks that are still too
// long at the best word boundary (after a sentence end, else after a clause mark, else where the halves
// are most even).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "preprocess/normalize.h"
#include "tok/tok.h"

namespace stts {

struct Chunk {
    std::string text;              // as planned, before the prompt is prepared
    std::vector<uint32_t> tokens;  // the prompt's token ids
    size_t frames_after_eos = 0;   // frames made after the end of speech is seen
    uint64_t max_frames = 0;       // the most frames made for this chunk

    // Prepares the prompt, encodes it and sizes the frames; an encoding failure is thrown as Error.
    static Chunk make(std::string text, const Tokenizer& tokenizer, double frame_rate);
};

namespace plan {

// ceil(frame_rate * (tokens / 3 + 2)), saturated to the unsigned range (0 for a negative or NaN result).
uint64_t frames_for(size_t tokens, double frame_rate);

std::vector<Chunk> chunks(const Tokenizer& tokenizer, std::string_view text, const preprocess::Normalize& normalize,
                          size_t chunk_tokens, double frame_rate);
std::vector<Chunk> fit_with_word_limit(std::vector<Chunk> chunks, size_t limit, size_t word_limit,
                                       const Tokenizer& tokenizer, double frame_rate);
std::vector<Chunk> fit(std::vector<Chunk> chunks, size_t limit, const Tokenizer& tokenizer, double frame_rate);
// fit, then the first chunk still over the limit is an InvalidArgument error.
std::vector<Chunk> fit_or_error(std::vector<Chunk> chunks, size_t limit, const Tokenizer& tokenizer,
                                double frame_rate);
// The index of the word after which a too-long chunk is cut (words.size() >= 2; cum[i] is the token
// count of words 0..i, total the count of all).
size_t cut(std::span<const std::string> words, std::span<const size_t> cum, size_t total, size_t limit);
// The largest n not above the budget with n + frames_for(n) within it; 0 when none.
size_t max_tokens_for(size_t budget, double frame_rate);

}  // namespace plan

}  // namespace stts
