// One generation's state on the voice model: the backbone's per-layer key/value buffers with their
// filled counts, and the conditioning the session set (added to every step's input). Copying a state
// shares the buffers and the conditioning (see transformer/state.h for the sharing rule).
#pragma once
#include <optional>

#include "tensor/tensor.h"
#include "transformer/state.h"

namespace stts {

struct TTSState {
    StreamingTransformerState transformer_state;
    std::optional<tensor::Tensor> conditioning;
};

}  // namespace stts
