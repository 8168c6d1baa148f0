// The tensor layer's error: a plain message, an I/O error, or a context text wrapped around another
// tensor error. Values are cheap to copy (the wrapped error is shared and never changed).
#pragma once
#include <exception>
#include <memory>
#include <string>

#include "io_error.h"

namespace stts::tensor {

class TensorError : public std::exception {
public:
    enum class Kind { Message, Io, Context };

    static TensorError message(std::string text);
    static TensorError io(IoError error);
    // Wraps `inner` with a context text: "context: inner".
    static TensorError context(std::string text, TensorError inner);

    Kind kind() const { return kind_; }
    // The display text of this error and every wrapped one.
    const std::string& text() const { return display_; }
    const char* what() const noexcept override { return display_.c_str(); }
    // The wrapped error of a context wrapper, else null.
    const TensorError* inner() const { return inner_.get(); }
    // The innermost error of the chain (this one when nothing is wrapped).
    const TensorError& innermost() const;
    const IoError* io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }

private:
    Kind kind_ = Kind::Message;
    std::string text_;
    IoError io_;
    std::shared_ptr<const TensorError> inner_;
    std::string display_;
};

}  // namespace stts::tensor
