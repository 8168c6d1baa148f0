// The web server's slot policy: who is served, who waits, who is refused, who gives a slot up.
#include "web/slots.h"

#include <algorithm>

using std::chrono::milliseconds;

// Each connection is an entry in one map that moves from idle to waiting on its first bytes, then
// to reading when step gives it a slot, and on to busy and answered through settle and answered.
// The server reports events as they happen, and step does the timing and choosing, returning
// actions for the server to carry out. Slot counters change only in take_slot and release_slot, so
// they must match the states of the entries. Nothing here locks, so calls from several threads
// must be serialized by the caller.
void morvel_slots::arrive(id c, uint32_t peer, bool pc, time_point now) {
    entry e;
    e.peer = peer;
    e.pc = pc;
    e.since = now;
    all[c] = e;
}

// The wait is timed from the first bytes, not from arrival. Later bytes can only turn whole on,
// and once the entry has left waiting they change nothing.
void morvel_slots::heard(id c, bool whole, time_point now) {
    const auto it = all.find(c);
    if (it == all.end()) return;
    entry& e = it->second;
    if (e.st == state::idle) {
        e.st = state::waiting;
        e.since = now;
    }
    if (e.st == state::waiting) e.whole = e.whole || whole;
}

bool morvel_slots::settle(id c) {
    const auto it = all.find(c);
    if (it == all.end() || !holds_slot(it->second)) return false;
    it->second.st = state::busy;
    return true;
}

void morvel_slots::answered(id c, time_point now) {
    const auto it = all.find(c);
    if (it == all.end() || !holds_slot(it->second)) return;
    it->second.st = state::answered;
    it->second.since = now;
}

void morvel_slots::leave(id c) {
    const auto it = all.find(c);
    if (it == all.end()) return;
    // An entry that gave its slot up has already released it, so holds_slot keeps the counters
    // from going down twice.
    if (holds_slot(it->second)) release_slot(it->second);
    all.erase(it);
}

bool morvel_slots::given_up(id c) const {
    const auto it = all.find(c);
    // A connection already forgotten counts as given up too.
    return it == all.end() || it->second.st == state::given_up;
}

unsigned morvel_slots::waiting() const {
    return unsigned(std::count_if(all.begin(), all.end(), [](const auto& e) { return e.second.st == state::waiting; }));
}

bool morvel_slots::holds_slot(const entry& e) const {
    return e.st == state::reading || e.st == state::busy || e.st == state::answered;
}

bool morvel_slots::take_slot(entry& e) {
    // Capping the kept share keeps the unsigned subtraction from wrapping: 20 connections with 32
    // kept give 20 kept and 0 shared slots.
    const unsigned kept_slots = std::min(limits.kept_for_pc, limits.connections);
    const unsigned shared_slots = limits.connections - kept_slots;
    if (e.pc && kept_used < kept_slots) {
        e.kept = true;
        ++kept_used;
        return true;
    }
    const auto it = peer_slots.find(e.peer);
    const unsigned mine = it == peer_slots.end() ? 0 : it->second;
    if (mine >= limits.per_peer || shared_used >= shared_slots) return false;
    e.kept = false;
    ++shared_used;
    ++peer_slots[e.peer];
    return true;
}

// Frees by the kind of slot recorded in kept and leaves the state alone, so the caller must change
// the state or erase the entry afterwards.
void morvel_slots::release_slot(entry& e) {
    if (e.kept) {
        --kept_used;
        return;
    }
    --shared_used;
    const auto it = peer_slots.find(e.peer);
    if (it != peer_slots.end() && --it->second == 0) peer_slots.erase(it);
}

std::map<morvel_slots::id, morvel_slots::entry>::iterator morvel_slots::victim(const entry& w, time_point now) {
    const auto mine = peer_slots.find(w.peer);
    // A waiter already at its per-peer limit gains nothing from another address's shared slot,
    // since take_slot would still refuse it.
    const bool share_left = mine == peer_slots.end() || mine->second < limits.per_peer;
    const auto stale = now - milliseconds(limits.evict_after_ms);
    // With the defaults, a whole request may displace a reader that has held its slot for 500 ms,
    // any other only after 2000 ms.
    const auto slow = now - milliseconds(std::min(limits.evict_slow_ms, limits.evict_after_ms));
    // An answered connection goes first (its peer has its reply); then the oldest request that has
    // taken too long. A request that comes promptly, or one being answered, is never taken.
    auto best = all.end();
    bool best_answered = false;
    for (auto it = all.begin(); it != all.end(); ++it) {
        const entry& h = it->second;
        const bool done = h.st == state::answered;
        if (!done && !(h.st == state::reading && (h.since <= stale || (w.whole && h.since <= slow)))) continue;
        if (!(h.kept ? w.pc : h.peer == w.peer || share_left)) continue;
        if (best == all.end() || (done && !best_answered) ||
            (done == best_answered && h.since < best->second.since)) {
            best = it;
            best_answered = done;
        }
    }
    return best;
}

std::map<morvel_slots::id, morvel_slots::entry>::iterator morvel_slots::surplus(state st) {
    std::map<uint32_t, unsigned> per;
    uint32_t most = 0;
    for (const auto& [c, e] : all)
        if (e.st == st && ++per[e.peer] > per[most]) most = e.peer;
    // That address's oldest, a request still coming before one that has come whole.
    auto pick = all.end();
    // Ids ascend, so the first match is the oldest. With 3 whole and 5 and 7 incomplete, 3 is
    // picked first, then replaced by 5, and the loop stops.
    for (auto it = all.begin(); it != all.end(); ++it) {
        const entry& e = it->second;
        if (e.st != st || e.peer != most) continue;
        if (pick == all.end() || (pick->second.whole && !e.whole)) pick = it;
        if (!e.whole) break;
    }
    return pick;
}

std::vector<morvel_slots::action> morvel_slots::step(time_point now) {
    std::vector<action> out;
    const auto first_byte_due = now - milliseconds(limits.header_timeout_ms);
    const auto wait_over = now - milliseconds(limits.slot_wait_ms);
    // Expired entries go first, so a request whose wait is over can't take a slot below.
    for (auto it = all.begin(); it != all.end();) {
        const entry& e = it->second;
        if (e.st == state::idle && e.since <= first_byte_due) {
            out.push_back({it->first, act::close});
        } else if (e.st == state::waiting && e.since <= wait_over) {
            out.push_back({it->first, act::refuse});
        } else {
            ++it;
            continue;
        }
        it = all.erase(it);
    }
    // Waiting requests take slots in the order their first bytes came.
    std::vector<std::map<id, entry>::iterator> queue;
    for (auto it = all.begin(); it != all.end(); ++it)
        if (it->second.st == state::waiting) queue.push_back(it);
    std::stable_sort(queue.begin(), queue.end(),
                     [](const auto& a, const auto& b) { return a->second.since < b->second.since; });
    // Nothing is erased in this loop, so the queued iterators stay valid. A waiter that finds no
    // slot is passed over, as one from another address may still get in.
    for (const auto& it : queue) {
        entry& w = it->second;
        if (!take_slot(w)) {
            const auto v = victim(w, now);
            if (v == all.end()) continue;
            entry& h = v->second;
            out.push_back({v->first, h.st == state::answered ? act::shut : act::tell_busy});
            release_slot(h);
            // The entry stays until leave, so settle can tell the server that the slot is gone,
            // and victim can't pick it again.
            h.st = state::given_up;
            if (!take_slot(w)) continue;
        }
        w.st = state::reading;
        // The eviction clock starts afresh with the slot, so time spent waiting doesn't count
        // against the request.
        w.since = now;
        out.push_back({it->first, act::serve});
    }
    // Trimmed only after slots are handed out, so served requests don't count. A limit of 0 acts
    // as 1, and surplus recounts each turn because the busiest address can change.
    for (unsigned n = waiting(); n > std::max(1u, limits.waiting); --n) {
        const auto it = surplus(state::waiting);
        out.push_back({it->first, act::refuse});
        all.erase(it);
    }
    unsigned idle = unsigned(std::count_if(all.begin(), all.end(), [](const auto& e) { return e.second.st == state::idle; }));
    for (; idle > std::max(1u, limits.idle); --idle) {
        const auto it = surplus(state::idle);
        out.push_back({it->first, act::close});
        all.erase(it);
    }
    return out;
}
