// Synthetic word lists for test and demo model files: a byte-level BPE (all 256 byte symbols, merges
// learnt from a little English and Korean, the chat special tokens) in the GGUF tokenizer keys.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class gguf_writer;

// A word list as the GGUF keys hold it: token texts in the byte alphabet, token types, merges.
struct maker_words {
    std::vector<std::string> tokens;  // "tokenizer.ggml.tokens"
    std::vector<int32_t> types;       // "tokenizer.ggml.token_type": 1 normal, 3 control, 4 user-defined
    std::vector<std::string> merges;  // "tokenizer.ggml.merges": "left right", best first
};

// The special tokens of the list, with their types, at ids 0, 1, ... in this order:
// "<|pad|>", "<|startoftext|>", "<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|vision_start|>",
// "<|vision_end|>", "<|audio_start|>" (control) and "<think>", "</think>" (user-defined).
const std::vector<std::pair<std::string, int32_t>>& maker_words_specials();

// Builds a word list of exactly max(n_vocab, minimum) tokens, the minimum being the specials, the 256
// byte tokens and 32 merges. The same seed gives the same list.
maker_words maker_make_words(uint64_t seed, int n_vocab);

// Writes a list from maker_make_words into the tokenizer keys ("tokenizer.ggml.model" = "gpt2",
// tokens, token_type, merges) and returns its token count.
int maker_add_words(gguf_writer& w, uint64_t seed, int n_vocab_min);
void maker_add_words(gguf_writer& w, const maker_words& list);
