// Sirel model files written by the maker: tokenizer.json files of the kinds the voice engine reads.
#pragma once
#include <string>

// A small tokenizer.json: kind "unigram" (Unigram model, Metaspace pre-tokenizer, ByteFallback and
// Metaspace decoder, byte fallback) or "bpe" (BPE with byte fallback, Prepend/Replace normaliser, Replace/ByteFallback/Fuse/
// Strip decoder). Both know the same English words, digits, punctuation and a few CJK characters, have
// the special tokens "<unk>" (0), "<s>" (1) and "</s>" (2) and the plain added token "<br>".
// Empty for an unknown kind.
std::string sirel_tokenizer_json(const std::string& kind);
