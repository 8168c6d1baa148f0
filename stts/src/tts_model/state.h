// One generation's state on the voice model: the backbone's per-layer key/value buffers with their
// filled counts, and the conditioning the session set (added to every step's input).
//
// Sharing is explicit. `clone` gives a state that shares the buffers (and the conditioning): each writes
// only past its own filled count, so the source's filled prefix stays as it was, but the positions past
// it are common scratch space, so only one of the states sharing buffers may advance at a time. They
// share one writer mark: a second state that starts advancing while another holds it is refused instead
// of corrupting the first one's scratch. `deep_copy` gives buffers (and a writer mark) of its own.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "tensor/tensor.h"
#include "transformer/state.h"

namespace stts {

class TTSState {
public:
    TTSState() = default;
    TTSState(StreamingTransformerState transformer, std::optional<tensor::Tensor> conditioning)
        : transformer_state(std::move(transformer)), conditioning(std::move(conditioning)) {}
    TTSState(TTSState&&) = default;
    TTSState& operator=(TTSState&&) = default;
    TTSState(const TTSState&) = delete;
    TTSState& operator=(const TTSState&) = delete;

    // Shares the buffers, the conditioning and the writer mark.
    TTSState clone() const;
    // Fresh buffers of `budget` positions holding the filled prefix; a writer mark of its own.
    // Fails with "cannot fit F filled KV positions into a budget of B".
    TTSState deep_copy(size_t budget) const;
    // The filled count (every layer has the same).
    size_t filled() const { return transformer_state.position(); }

    // Held while the state's buffers are written; refused ("another generation is advancing a state that
    // shares this one's buffers") while another state sharing them holds it.
    class Writing {
    public:
        explicit Writing(const TTSState& state);
        ~Writing();
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;

    private:
        std::atomic<bool>* mark_;
    };

    StreamingTransformerState transformer_state;
    std::optional<tensor::Tensor> conditioning;

private:
    std::shared_ptr<std::atomic<bool>> writer_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace stts
