#include "tok/tok.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "error.h"
#include "log.h"
#include "tensor/tensor_error.h"
#include "tok/tokenizer_file.h"

namespace stts {

using tensor::TensorError;

Tok Tok::open(const std::string& path) {
    log::info("stts::tok", "loading tokenizer", {{"path", quoted(path)}});
    const std::string context = "tokenizer " + quoted(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TensorError::context(context, TensorError::io(IoError::from_errno(errno, "cannot open the file")));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw TensorError::context(context, TensorError::io(IoError::from_errno(errno, "cannot read the file")));
    try {
        return Tok(std::make_shared<const TokenizerFile>(TokenizerFile::parse(bytes.str())));
    } catch (const TensorError& e) {
        throw TensorError::context(context, e);
    }
}

Tok Tok::from_bytes(std::string_view bytes) {
    return Tok(std::make_shared<const TokenizerFile>(TokenizerFile::parse(bytes)));
}

std::vector<uint32_t> Tok::encode(std::string_view text) const { return file_->encode(text); }
std::string Tok::decode(std::span<const uint32_t> ids) const { return file_->decode(ids); }

namespace {
[[noreturn]] void no_tokenizer() { throw TensorError::message("a speech-to-speech checkpoint has no tokenizer"); }
}  // namespace

std::vector<uint32_t> NoTokenizer::encode(std::string_view) const { no_tokenizer(); }
std::string NoTokenizer::decode(std::span<const uint32_t>) const { no_tokenizer(); }

}  // namespace stts
