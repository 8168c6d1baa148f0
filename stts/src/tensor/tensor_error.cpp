/*
 * Builds the error values that carry a failure upwards: system error numbers become an IoError
 * with a kind and a text, and a TensorError holds a message, such an IoError, or a context around
 * another TensorError. The display text is composed at construction, so reading it later needs no
 * walk down the chain.
 */
#include "tensor/tensor_error.h"

#include <cerrno>
#include <cstring>

#include "os/files.h"

namespace stts {

IoError IoError::from_errno(int err, const std::string& what) {
    IoKind kind = IoKind::Other;
    switch (err) {
    case ENOENT: case ENOTDIR: kind = IoKind::NotFound; break;
    case EACCES: case EPERM: kind = IoKind::PermissionDenied; break;
    case EEXIST: kind = IoKind::AlreadyExists; break;
    case EINVAL: kind = IoKind::InvalidInput; break;
    default: break;
    }
    const std::string text = os_file_error(err);  // the system's words, or what the path is instead of a file
    return IoError{kind, what.empty() ? text : what + ": " + text, {}};
}

IoError IoError::system(int err) {
    IoError e = from_errno(err, "");
    e.message += " (os error " + std::to_string(err) + ")";
    return e;
}

}  // namespace stts

namespace stts::tensor {

TensorError TensorError::message(std::string text) {
    TensorError e;
    e.kind_ = Kind::Message;
    e.text_ = std::move(text);
    e.display_ = e.text_;
    return e;
}

TensorError TensorError::io(IoError error) {
    TensorError e;
    e.kind_ = Kind::Io;
    e.io_ = std::move(error);
    // Read from io_, because error has been moved from by now.
    e.display_ = e.io_.message;
    return e;
}

TensorError TensorError::context(std::string text, TensorError inner) {
    TensorError e;
    e.kind_ = Kind::Context;
    e.text_ = std::move(text);
    e.inner_ = std::make_shared<const TensorError>(std::move(inner));
    // The inner display already covers everything beneath it, so nested contexts read "a: b: c".
    e.display_ = e.text_ + ": " + e.inner_->display_;
    return e;
}

// The reference points into this error's chain and must not outlive it.
const TensorError& TensorError::innermost() const {
    const TensorError* e = this;
    while (e->inner_) e = e->inner_.get();
    return *e;
}

}  // namespace stts::tensor
