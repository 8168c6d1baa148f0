// An I/O error as the voice engine carries it: what kind of failure, and its text.
#pragma once
#include <optional>
#include <string>

namespace stts {

enum class IoKind { NotFound, PermissionDenied, AlreadyExists, InvalidInput, InvalidData, UnexpectedEof, Other };

struct IoError {
    IoKind kind = IoKind::Other;
    std::string message;            // the display text
    std::optional<std::string> cause;  // the underlying cause's text, when there is one

    // The error of a failed system call: its kind from errno, "what: strerror".
    static IoError from_errno(int err, const std::string& what);
    // The system's text with its number: "No such file or directory (os error 2)".
    static IoError system(int err);
};

}  // namespace stts
