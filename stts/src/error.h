// The voice engine's error: one kind per failure family and its display text. Engine code throws it
// where an operation fails; the engine's boundary turns it into its text.
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/io_error.h"
#include "tensor/tensor_error.h"

namespace stts {

enum class ErrorKind : uint8_t {
    UnknownVoice,
    BudgetTooSmall,
    VoicePromptTooLong,
    InvalidArgument,
    NotFound,
    Unsupported,
    InvalidData,
    Busy,
    Io,
    Tensor,
};

class Error : public std::exception {
public:
    static Error unknown_voice(std::string name, std::vector<std::string> available);
    static Error budget_too_small(uint64_t needed, uint64_t primed);
    static Error voice_prompt_too_long(uint64_t prompt_frames, uint64_t budget);
    static Error invalid_argument(std::string_view message);
    static Error not_found(std::string_view message);
    static Error unsupported(std::string_view message);
    static Error invalid_data(std::string_view message);
    static Error busy(std::string_view message);
    static Error io(IoError error);
    // A tensor error: kind Io (with the whole error's text) when the innermost error of its chain is an
    // I/O error, else kind Tensor holding it unchanged.
    static Error from(tensor::TensorError error);

    // Back into the tensor layer (engine code running inside its callbacks): Io and Tensor give back
    // what they hold; every other kind becomes a plain message with this error's text.
    tensor::TensorError to_tensor() const;

    ErrorKind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }
    // The underlying cause's text: none for the first eight kinds, the I/O error's cause for Io, the
    // wrapped error for Tensor.
    std::optional<std::string> cause() const;

    const IoError* io_error() const { return kind_ == ErrorKind::Io ? &io_ : nullptr; }
    const tensor::TensorError* tensor_error() const { return kind_ == ErrorKind::Tensor ? &tensor_ : nullptr; }
    // The payload of UnknownVoice.
    const std::string& voice() const { return voice_; }
    const std::vector<std::string>& available() const { return available_; }
    // The two counts of BudgetTooSmall (needed, primed) and VoicePromptTooLong (frames, budget).
    uint64_t first_count() const { return counts_[0]; }
    uint64_t second_count() const { return counts_[1]; }

private:
    Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    ErrorKind kind_;
    std::string text_;
    std::string voice_;
    std::vector<std::string> available_;
    uint64_t counts_[2] = {0, 0};
    IoError io_;
    tensor::TensorError tensor_;
};

// Runs f, turning the tensor layer's errors into the engine's Error.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const tensor::TensorError& e) {
        throw Error::from(e);
    }
}

// A text as the engine's messages quote outside values: in double quotes, with \" \\ \t \r \n \0
// escaped and every other control, invisible or combining character written as \u{hex}. Invalid UTF-8
// shows as U+FFFD.
std::string quoted(std::string_view text);
// A file's path in messages, as the user would write it: in double quotes, its own quotes and
// backslashes as they are (a Windows path keeps single separators); other characters as quoted() writes them.
std::string quoted_path(std::string_view path);
// The texts quoted and separated by ", " between square brackets: ["a", "b"] (an empty list is []).
std::string quoted_list(const std::vector<std::string>& texts);

// What the engine accepts as a number: an optional sign, then digits with an optional "." and digits
// (at least one digit in all), then an optional exponent (e or E, optional sign, digits); or "inf",
// "infinity" or "nan" in any case. No blanks, no hexadecimal, no digit separators. Values beyond the
// range of a double give an infinity, values below it zero.
std::optional<double> parse_number(std::string_view text);

// A float in messages: the shortest decimal that reads back to it, without exponent (so -0.5 and -3);
// NaN, inf and -inf for the special values.
std::string plain_decimal(float v);

}  // namespace stts
