// Who holds the web server's connection slots, who waits for one, and who must go: the policy alone,
// over connection numbers and the time the caller gives, so that it is tested without sockets. The server
// keeps the sockets, threads and I/O, and does what the policy says.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

// What one peer can cost the server. Defaults suit a room with a screen and many phones.
//
// A connection takes a slot once its request's first bytes have come; until then it only waits (a
// browser's spare connection, or one that connects first and asks later, holds nothing), and one that
// asks nothing within `header_timeout_ms` is closed. Slots: `kept_for_pc` of the `connections` are only
// for the PC itself; every address, the PC's too, may hold `per_peer` of the others. When a request finds
// no slot it may take, the oldest connection of its own address (or, while it has slots left, of anybody
// in the shared slots) that has been answered and waits for its peer to close, or that has gone
// `evict_after_ms` without its whole request (`evict_slow_ms` when the newcomer's header block has come
// whole), gives its slot up; a request under way that gives its slot up is answered 503. A request that
// comes promptly never loses its slot to a newcomer: with no such connection the newcomer waits for a
// slot (at most `waiting` of them wait, and each for at most `slot_wait_ms`), and one that cannot be let
// in is answered 503. So every connection that asks gets a reply, and no crowd of slow requests, from
// the PC or elsewhere, keeps the room screen or a phone out for long.
struct morvel_server_limits {
    unsigned connections = 256;       // connections served at once (each holds a thread)
    unsigned per_peer = 32;           // of the slots not kept for the PC, those one address may hold
    unsigned kept_for_pc = 32;        // of `connections`, slots only the PC itself can take
    unsigned waiting = 64;            // requests waiting for a slot; over this the oldest of the address
                                      // with the most waiting is answered 503 (a slow one before a whole one)
    unsigned idle = 512;              // connections that have asked nothing yet; over this the oldest of the
                                      // address with the most of them is closed
    int slot_wait_ms = 10000;         // a request waits this long for a slot, then gets 503
    int evict_after_ms = 2000;        // a connection still without its whole request this long may give
                                      // its slot up to a newcomer
    int evict_slow_ms = 500;          // the same, to a newcomer whose header block has come whole
    unsigned streams = 200;           // event streams from other addresses than the PC; over this, 503
    unsigned streams_per_peer = 8;    // event streams from one address; a new one ends its oldest
    int io_timeout_ms = 10000;        // a send or receive blocked this long ends the connection
    int header_timeout_ms = 10000;    // the whole header block must arrive within this (and a first byte
                                      // within this of the connection)
    int request_timeout_ms = 120000;  // the whole request, body included
    int keep_alive_ms = 10000;        // an event stream idle this long gets the ": still here" comment
    int linger_ms = 2000;             // after a reply, the peer's time to close first (its unread bytes
                                      // would otherwise turn our close into a reset that can lose the reply)
};

class morvel_slots {
public:
    using id = uint64_t;  // a connection's number; later connections have larger ones
    using time_point = std::chrono::steady_clock::time_point;

    // What the server is to do with a connection.
    enum class act {
        serve,       // it has a slot now: serve its request
        refuse,      // it waited and gets no slot: answer 503 and close (the policy has forgotten it)
        close,       // it asked nothing: close without a word (the policy has forgotten it)
        tell_busy,   // it gives its slot up with its request under way: answer 503 and end it
        shut,        // it gives its slot up after its reply: end it
    };
    struct action {
        id who;
        act what;
    };

    explicit morvel_slots(const morvel_server_limits& limits) : limits(limits) {}

    // A new connection: it waits for its first bytes, without a slot.
    void arrive(id c, uint32_t peer, bool pc, time_point now);
    // Bytes of a connection without a slot have come; whole: its header block is complete.
    void heard(id c, bool whole, time_point now);
    // Its request is whole and being answered: its slot is not given up from now on. False when it has
    // given it up already.
    bool settle(id c);
    // Its reply has gone out; it waits for its peer to close, and its slot may go at any time.
    void answered(id c, time_point now);
    // It has ended: its slot (if it still had one) is free.
    void leave(id c);
    // What is due now: slots for waiting requests (taken from connections that give theirs up), refusals
    // of requests that waited too long or are too many, connections that asked nothing in time.
    std::vector<action> step(time_point now);

    bool given_up(id c) const;
    unsigned held() const { return kept_used + shared_used; }  // connections that hold a slot
    unsigned waiting() const;                                   // requests waiting for a slot

private:
    enum class state { idle, waiting, reading, busy, answered, given_up };
    struct entry {
        uint32_t peer = 0;
        bool pc = false;
        state st = state::idle;
        bool whole = false;    // waiting: its header block has come whole
        bool kept = false;     // holds one of the slots kept for the PC, else a shared one
        time_point since{};    // idle: arrived; waiting: first bytes; reading: got its slot; answered: replied
    };
    const morvel_server_limits& limits;
    std::map<id, entry> all;  // in the order they came
    unsigned kept_used = 0, shared_used = 0;
    std::map<uint32_t, unsigned> peer_slots;  // shared slots held per address

    bool take_slot(entry& e);
    void release_slot(entry& e);
    bool holds_slot(const entry& e) const;
    // A holder whose slot this waiter may take now, or all.end().
    std::map<id, entry>::iterator victim(const entry& w, time_point now);
    // Over the cap of entries in state st: the one the address with the most of them lets go.
    std::map<id, entry>::iterator surplus(state st);
};
