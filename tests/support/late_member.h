// Member 3 of a team comes late to every job while a late_member lives: it starts only once a given
// phase of a job's claims has had its first claim, as a member the system keeps from running would.
// Passes that walk claimed phases must give the same bits all the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "runtime/team.h"

namespace morvel_test {

class late_member {
public:
    // A negative phase holds nobody back.
    late_member(const vek_claims& claims, int phase) {
        phase_ = phase;
        claims_ = &claims;
        vek_team::job_hook = hold;
    }
    ~late_member() {
        vek_team::job_hook = nullptr;
        claims_ = nullptr;
    }
    late_member(const late_member&) = delete;
    late_member& operator=(const late_member&) = delete;

private:
    static void hold(int32_t member) {
        const vek_claims* c = claims_.load();
        const int p = phase_.load();
        // Jobs of other claims come before the first reset (no phases yet): nobody waits there.
        if (member != 3 || !c || p < 0 || size_t(p) >= c->next.size()) return;
        while (c->next[size_t(p)].load() == 0) std::this_thread::yield();
    }
    static inline std::atomic<const vek_claims*> claims_{nullptr};
    static inline std::atomic<int> phase_{-1};
};

}  // namespace morvel_test
