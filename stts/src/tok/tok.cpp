/*
 * Loads a tokenizer from a path or from bytes and passes encoding and decoding on to the parsed
 * file, held through a shared pointer to const. Failures on the path route are wrapped in a
 * context naming the path. NoTokenizer offers the same two calls but throws from both.
 */
#include "tok/tok.h"

#include <cerrno>

#include "error.h"
#include "log.h"
#include "os/files.h"
#include "tensor/tensor_error.h"
#include "tok/tokenizer_file.h"

namespace stts {

using tensor::TensorError;

namespace {
// Real tokenizers hold a few megabytes.
constexpr uint64_t max_tokenizer_bytes = uint64_t(64) << 20;
}  // namespace

Tok Tok::open(const std::string& path) {
    log::info("stts::tok", "loading tokenizer", {{"path", quoted(path)}});
    const std::string context = "tokenizer " + quoted(path);
    // Only a regular file of a tokenizer's size is read: a pipe or a device is refused at once.
    std::string bytes, why;
    // Checked apart from the read so that a missing file carries the kind NotFound; any other read
    // failure is reported as Other.
    if (os_entry_of(path, true).kind == os_entry::none)
        throw TensorError::context(context, TensorError::io(IoError::from_errno(ENOENT, "cannot open the file")));
    if (!os_read_whole(path, max_tokenizer_bytes, bytes, why))
        throw TensorError::context(context,
                                   TensorError::io(IoError{IoKind::Other, "cannot read the file: " + why, {}}));
    try {
        return Tok(std::make_shared<const TokenizerFile>(TokenizerFile::parse(bytes)));
    } catch (const TensorError& e) {
        // Parse errors don't know the path, so it is added here.
        throw TensorError::context(context, e);
    }
}

// There is no path to name, so a parse error leaves unwrapped.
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
