/*
 * Orders the primed states by use in a deque: get and insert both leave the entry they touch at
 * the back, so the front is the one to drop when full.
 */
#include "synth/recent.h"

#include <algorithm>

namespace stts {

Primed Primed::clone() const {
    return Primed{state.clone(), null_state ? std::optional<TTSState>(null_state->clone()) : std::nullopt};
}

std::optional<Primed> Recent::get(std::string_view name, bool guided) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.name == name && e.guided == guided; });
    if (it == entries_.end()) return std::nullopt;
    Entry e = std::move(*it);
    entries_.erase(it);
    entries_.push_back(std::move(e));
    return entries_.back().primed.clone();
}

void Recent::insert(std::string name, bool guided, Primed primed) {
    // The key's old entry goes first, so replacing it in a full cache evicts no other: 16 entries
    // become 15, then 16 again.
    std::erase_if(entries_, [&](const Entry& e) { return e.name == name && e.guided == guided; });
    if (entries_.size() >= capacity) entries_.pop_front();
    entries_.push_back(Entry{std::move(name), guided, std::move(primed)});
}

void Recent::forget(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
}

}  // namespace stts
