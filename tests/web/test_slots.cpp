// The web server's slot policy without sockets: which connection gets a slot, which waits, which is
// refused or closed, and which gives its slot up to a newcomer, at the times the test gives it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "web/slots.h"

using namespace std::chrono_literals;

namespace {

using act = morvel_slots::act;
using time_point = morvel_slots::time_point;

const time_point t0 = time_point{} + 1000h;
constexpr uint32_t pc_address = 0x7F000001, phone = 0xC0A80105, other_phone = 0xC0A80106;

// What a step says, by connection.
std::map<morvel_slots::id, act> step(morvel_slots& s, time_point now) {
    std::map<morvel_slots::id, act> out;
    for (const auto& a : s.step(now)) {
        EXPECT_EQ(out.count(a.who), 0u) << "two actions for " << a.who;
        out[a.who] = a.what;
    }
    return out;
}

const char* name(act a) {
    switch (a) {
        case act::serve:
            return "serve";
        case act::refuse:
            return "refuse";
        case act::close:
            return "close";
        case act::tell_busy:
            return "tell_busy";
        case act::shut:
            return "shut";
    }
    return "?";
}

std::string show(const std::map<morvel_slots::id, act>& m) {
    std::string s;
    for (const auto& [who, what] : m) s += std::to_string(who) + ":" + name(what) + " ";
    return s;
}

// A connection that arrives and asks at once.
void ask(morvel_slots& s, morvel_slots::id c, uint32_t peer, bool whole, time_point now) {
    s.arrive(c, peer, peer == pc_address, now);
    s.heard(c, whole, now);
}

morvel_server_limits small(unsigned connections = 3, unsigned kept_for_pc = 1, unsigned per_peer = 1) {
    morvel_server_limits l;
    l.connections = connections;
    l.kept_for_pc = kept_for_pc;
    l.per_peer = per_peer;
    l.waiting = 4;
    l.idle = 4;
    return l;
}

}  // namespace

// A connection takes a slot only once it has asked: those that asked nothing hold none, however many.
// The PC takes its kept slot first, then a shared one; every address holds at most its share of those.
TEST(ServerSlots, SlotsGoToThoseThatAsk) {
    const morvel_server_limits l = small();
    morvel_slots s(l);
    for (morvel_slots::id c = 1; c <= 4; ++c) s.arrive(c, pc_address, true, t0);
    EXPECT_EQ(show(step(s, t0)), "");
    EXPECT_EQ(s.held(), 0u);
    s.heard(4, true, t0 + 1ms);
    s.heard(2, false, t0 + 2ms);
    s.heard(3, true, t0 + 3ms);
    // In the order they asked: the kept slot, the PC's share of the others; the third waits.
    EXPECT_EQ(show(step(s, t0 + 3ms)), "2:serve 4:serve ");
    EXPECT_EQ(s.held(), 2u);
    EXPECT_EQ(s.waiting(), 1u);
    ask(s, 5, phone, true, t0 + 4ms);
    ask(s, 6, phone, true, t0 + 4ms);
    EXPECT_EQ(show(step(s, t0 + 4ms)), "5:serve ");
    // A slot that comes free goes to the one that has waited longest.
    s.leave(4);
    EXPECT_EQ(show(step(s, t0 + 5ms)), "3:serve ");
    EXPECT_EQ(s.held(), 3u);
}

// Who gives a slot up to a waiting request: an answered connection at any time, a request still coming
// after `evict_after_ms`, or after `evict_slow_ms` when the newcomer's header block has come whole; a
// request being answered never, and a kept slot only to the PC.
TEST(ServerSlots, WhoGivesASlotUp) {
    struct row {
        const char* what;
        uint32_t holder_peer;
        int holder_state;  // 0 still coming, 1 being answered, 2 answered
        std::chrono::milliseconds age;
        uint32_t newcomer_peer;
        bool newcomer_whole;
        std::string acts;  // the holder is 1, the newcomer 2
    };
    const row rows[] = {
        {"prompt enough", pc_address, 0, 100ms, pc_address, true, ""},
        {"slow, to a whole request", pc_address, 0, 600ms, pc_address, true, "1:tell_busy 2:serve "},
        {"slow, to a request still coming", pc_address, 0, 600ms, pc_address, false, ""},
        {"stale", pc_address, 0, 2100ms, pc_address, false, "1:tell_busy 2:serve "},
        {"answered", pc_address, 2, 0ms, pc_address, false, "1:shut 2:serve "},
        {"being answered", pc_address, 1, 3600s, pc_address, true, ""},
        {"the PC's kept slot, to a phone", pc_address, 2, 3600s, phone, true, ""},
        {"a phone's slot, to its own", phone, 0, 2100ms, phone, true, "1:tell_busy 2:serve "},
        {"a phone's slot, to another with its share left", phone, 2, 0ms, other_phone, false, "1:shut 2:serve "},
    };
    for (const row& r : rows) {
        const morvel_server_limits l = small(1, r.holder_peer == pc_address ? 1 : 0);
        morvel_slots s(l);
        ask(s, 1, r.holder_peer, false, t0);
        ASSERT_EQ(show(step(s, t0)), "1:serve ") << r.what;
        if (r.holder_state >= 1) {
            EXPECT_TRUE(s.settle(1));
        }
        if (r.holder_state == 2) s.answered(1, t0);
        const time_point now = t0 + r.age;
        ask(s, 2, r.newcomer_peer, r.newcomer_whole, now);
        EXPECT_EQ(show(step(s, now)), r.acts) << r.what;
        EXPECT_EQ(s.given_up(1), !r.acts.empty()) << r.what;
        // A slot given up is not given up again, and its request can no longer be answered.
        if (!r.acts.empty()) {
            EXPECT_FALSE(s.settle(1)) << r.what;
        }
    }
}

// Of several that could give their slot up, an answered one goes first, then the oldest slow one.
TEST(ServerSlots, AnAnsweredConnectionGoesBeforeASlowRequest) {
    const morvel_server_limits l = small(2, 0, 2);
    morvel_slots s(l);
    ask(s, 1, phone, false, t0);
    ask(s, 2, phone, false, t0 + 1ms);
    EXPECT_EQ(show(step(s, t0 + 1ms)), "1:serve 2:serve ");
    ASSERT_TRUE(s.settle(2));
    s.answered(2, t0 + 5s);
    ask(s, 3, phone, true, t0 + 5s);
    EXPECT_EQ(show(step(s, t0 + 5s)), "2:shut 3:serve ");
    ask(s, 4, phone, true, t0 + 6s);
    EXPECT_EQ(show(step(s, t0 + 6s)), "1:tell_busy 4:serve ");
}

// Too many waiting: the address with the most of them lets one go, a request still coming before one
// that has come whole, the oldest first; another address's waiting request stays.
TEST(ServerSlots, TooManyWaiting) {
    morvel_server_limits l = small(0, 0);
    l.waiting = 3;
    morvel_slots s(l);
    ask(s, 1, pc_address, true, t0);
    ask(s, 2, pc_address, false, t0 + 1ms);
    ask(s, 3, phone, false, t0 + 2ms);
    ask(s, 4, pc_address, false, t0 + 3ms);
    EXPECT_EQ(show(step(s, t0 + 3ms)), "2:refuse ");
    ask(s, 5, pc_address, true, t0 + 4ms);
    EXPECT_EQ(show(step(s, t0 + 4ms)), "4:refuse ");
    ask(s, 6, pc_address, true, t0 + 5ms);
    EXPECT_EQ(show(step(s, t0 + 5ms)), "1:refuse ");
    EXPECT_EQ(s.waiting(), 3u);
}

// Deadlines: a connection that asks nothing within the header time is closed without a word, a request
// that waits past `slot_wait_ms` is refused; and over the cap of connections that asked nothing, the
// address with the most of them closes its oldest.
TEST(ServerSlots, DeadlinesAndTheCapOfThoseThatAskNothing) {
    morvel_server_limits l = small(0, 0);
    l.header_timeout_ms = 1000;
    l.slot_wait_ms = 3000;
    l.idle = 3;
    morvel_slots s(l);
    s.arrive(1, phone, false, t0);
    ask(s, 2, phone, true, t0);
    EXPECT_EQ(show(step(s, t0 + 999ms)), "");
    EXPECT_EQ(show(step(s, t0 + 1000ms)), "1:close ");
    EXPECT_EQ(show(step(s, t0 + 2999ms)), "");
    EXPECT_EQ(show(step(s, t0 + 3000ms)), "2:refuse ");
    for (morvel_slots::id c = 10; c < 14; ++c) s.arrive(c, pc_address, true, t0 + 4s);
    s.arrive(20, phone, false, t0 + 4s);
    EXPECT_EQ(show(step(s, t0 + 4s)), "10:close 11:close ");
    // What is gone is forgotten: it holds nothing and has nothing more due.
    s.leave(10);
    EXPECT_EQ(show(step(s, t0 + 4s)), "");
}
