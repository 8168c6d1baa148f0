/*
 * Implements sharing, copying and exclusive writing of a generation state's buffers.
 */
#include "tts_model/state.h"

namespace stts {

TTSState TTSState::clone() const {
    TTSState s(transformer_state, conditioning);
    s.writer_ = writer_;
    return s;
}

TTSState TTSState::deep_copy(size_t budget) const {
    return TTSState(transformer_state.with_seq_budget(budget), conditioning);
}

TTSState::Writing::Writing(const TTSState& state) : mark_(state.writer_.get()) {
    // The exchange returns the old value, so true means another holder. Throwing here skips the
    // destructor, which leaves that holder's mark set.
    if (mark_->exchange(true, std::memory_order_acquire))
        throw tensor::TensorError::message("another generation is advancing a state that shares this one's buffers");
}

TTSState::Writing::~Writing() { mark_->store(false, std::memory_order_release); }

}  // namespace stts
