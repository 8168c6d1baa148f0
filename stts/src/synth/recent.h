// A registered voice, one voice's primed generation states, and the cache of the 16 most recently
// used (voice name, guided) pairs. The cache's owner holds its mutex around every operation here.
#pragma once
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "tensor/tensor.h"
#include "tts_model/state.h"

namespace stts {

struct Voice {
    tensor::Tensor latents;                      // (1, frames, width)
    std::optional<tensor::Tensor> null_latents;  // silence as long as the source sound, for the null branch
    std::optional<tensor::Tensor> conditioning;  // the voice's own summed conditioning
};

struct Primed {
    TTSState state;                      // primed with the voice, buffers exactly the prompt's length
    std::optional<TTSState> null_state;  // the guidance null branch, present for guided keys

    // Shares the buffers (a cached entry is never written after priming: sessions grow their copies
    // into buffers of their own before writing).
    Primed clone() const;
};

class Recent {
public:
    static constexpr size_t capacity = 16;

    // The entry for the key, moved to the back (most recent), as a clone; nothing when absent.
    std::optional<Primed> get(std::string_view name, bool guided);
    // Replaces any entry of the key; drops the least recent when full; appends at the back.
    void insert(std::string name, bool guided, Primed primed);
    // Drops every entry of the name, guided or not.
    void forget(std::string_view name);
    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }

    struct Entry {
        std::string name;
        bool guided;
        Primed primed;
    };
    const std::deque<Entry>& entries() const { return entries_; }

private:
    std::deque<Entry> entries_;  // front: least recently used
};

}  // namespace stts
