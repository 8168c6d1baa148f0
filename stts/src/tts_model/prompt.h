// The text prompt the voice model is primed with, and the grouping of a text's sentences into chunks
// of at most a number of tokens.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tok/tok.h"

namespace stts {

// (prompt, frames after end of speech): white space tidied, the first character upper-cased, a final
// mark added after a letter or number; 3 frames after end of speech below five words, else 1.
std::pair<std::string, size_t> prepare_text_prompt(std::string_view text);

// The texts of the sentence groups (each at most `limit` tokens unless one sentence alone is longer;
// 50 when no limit is given). Tokenizer failures are thrown as they come (tensor::TensorError).
std::vector<std::string> split_into_best_sentences(const Tokenizer& tokenizer, std::string_view text,
                                                   std::optional<size_t> limit);

}  // namespace stts
