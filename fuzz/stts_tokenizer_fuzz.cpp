// libFuzzer target over tokenizer.json files and the tokenizers: input starting with "{" is read as a
// file (refused with the tokenizer's error, or built and run over a few texts); any other input is a
// text encoded and decoded by the maker's two tokenizers. No crash, no sanitizer report, valid UTF-8
// out of every decoding.
// fuzz-seeds: sirel-tokenizer kind=unigram
// fuzz-seeds: sirel-tokenizer kind=bpe
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "maker/sirel_maker.h"
#include "tensor/tensor_error.h"
#include "tok/tok.h"
#include "utils.h"

namespace {

bool valid_utf8(std::string_view s) { return stts::utf8_encode(stts::utf8_decode(s)) == s; }

void run(const stts::Tokenizer& tok, std::string_view text) {
    try {
        const std::vector<uint32_t> ids = tok.encode(text);
        const std::string back = tok.decode(ids);
        if (!valid_utf8(back)) std::abort();
    } catch (const stts::tensor::TensorError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && input[0] == '{') {
        try {
            const stts::Tok tok = stts::Tok::from_bytes(input);
            for (const char* text : {"Hello world", "", "a  b\tc", "\xf0\x9f\x98\x80 <s> x", "aaaaaaaaaaaaaaaaaaaaaaaa"})
                run(tok, text);
        } catch (const stts::tensor::TensorError&) {
        }
        return 0;
    }
    static const stts::Tok unigram = stts::Tok::from_bytes(sirel_tokenizer_json("unigram"));
    static const stts::Tok bpe = stts::Tok::from_bytes(sirel_tokenizer_json("bpe"));
    run(unigram, input);
    run(bpe, input);
    return 0;
}
