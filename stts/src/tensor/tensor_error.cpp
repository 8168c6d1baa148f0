#include "tensor/tensor_error.h"

#include <cerrno>
#include <cstring>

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
    return IoError{kind, what.empty() ? std::string(std::strerror(err)) : what + ": " + std::strerror(err), {}};
}

}  // namespace stts

namespace stts::tensor {

TensorError TensorError::message(std::string text) {
    TensorError e;
    e.kind_ = Kind::Message;
    e.text_ = std::move(text);
    return e;
}

TensorError TensorError::io(IoError error) {
    TensorError e;
    e.kind_ = Kind::Io;
    e.io_ = std::move(error);
    return e;
}

TensorError TensorError::context(std::string text, TensorError inner) {
    TensorError e;
    e.kind_ = Kind::Context;
    e.text_ = std::move(text);
    e.inner_ = std::make_shared<const TensorError>(std::move(inner));
    return e;
}

std::string TensorError::text() const {
    switch (kind_) {
    case Kind::Message: return text_;
    case Kind::Io: return io_.message;
    case Kind::Context: return text_ + ": " + inner_->text();
    }
    return text_;
}

const TensorError& TensorError::innermost() const {
    const TensorError* e = this;
    while (e->inner_) e = e->inner_.get();
    return *e;
}

}  // namespace stts::tensor
