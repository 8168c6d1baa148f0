// The voice model's text tokens: the Tokenizer interface the planner uses, Tok over a tokenizer.json
// file, and NoTokenizer for checkpoints without text input. Failures are the tensor layer's errors.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stts {

class TokenizerFile;

class Tokenizer {
public:
    virtual ~Tokenizer() = default;
    // Token ids of the text, no special tokens added.
    virtual std::vector<uint32_t> encode(std::string_view text) const = 0;
    // The text of the ids, special tokens skipped.
    virtual std::string decode(std::span<const uint32_t> ids) const = 0;
};

class Tok final : public Tokenizer {
public:
    // Loads a tokenizer.json file; the error names the path.
    static Tok open(const std::string& path);
    // The same from the file's bytes.
    static Tok from_bytes(std::string_view bytes);

    std::vector<uint32_t> encode(std::string_view text) const override;
    std::string decode(std::span<const uint32_t> ids) const override;

private:
    explicit Tok(std::shared_ptr<const TokenizerFile> file) : file_(std::move(file)) {}
    std::shared_ptr<const TokenizerFile> file_;
};

class NoTokenizer final : public Tokenizer {
public:
    std::vector<uint32_t> encode(std::string_view text) const override;
    std::string decode(std::span<const uint32_t> ids) const override;
};

}  // namespace stts
