// The worker team: job hand-out through one generation word, spin-then-block waiting, and the members'
// accounts of time they wanted a processor and did not get, handed to the account note.
#include "runtime/team.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "os/cpus.h"
#include "os/wait.h"

int64_t (*vek_team::thread_cpu_ns)() = os_thread_cpu_ns;
int64_t (*vek_team::thread_ready_ns)() = os_thread_ready_ns;

namespace {

constexpr int32_t generation_step = 512;  // the low 9 bits of the generation word carry the run's members
constexpr int32_t active_bits = generation_step - 1;
constexpr uint64_t account_every_ns = 2'000'000;

uint64_t now_ns() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A worker's time since its last account: from `wall0` on, `off` ns were spent waiting for work or
// blocked waiting for a phase's items until they were finished; the rest it wanted a processor.
struct member_marks {
    vek_team* team = nullptr;
    uint64_t wall0 = 0;
    int64_t cpu0 = 0;
    int64_t ready0 = -1;  // -1: the system does not tell the time spent waiting for a processor
    uint64_t off = 0;
};
thread_local member_marks* my_marks = nullptr;  // null on threads that are not workers

// Hands the wanted and the unrun time since the last account to the team (at most every 2 ms:
// reading a thread's clocks takes system calls). Unrun is the time the member waited for a processor
// where the system tells it; only where it does not, the wanted time less the time it ran. The difference
// matters on an idle machine: a member woken from a block waits for its processor to come out of its
// sleep, and that wait, which grows the quieter the machine is, is no sign of other work.
void account(member_marks& m, uint64_t now) {
    if (now - m.wall0 < account_every_ns) return;
    const int64_t cpu = vek_team::thread_cpu_ns();
    if (cpu < 0) return;
    const int64_t ready = vek_team::thread_ready_ns();
    const uint64_t wall = now - m.wall0;
    const uint64_t want = wall > m.off ? wall - m.off : 0;
    const uint64_t ran = cpu > m.cpu0 ? uint64_t(cpu - m.cpu0) : 0;
    const uint64_t lost = m.ready0 >= 0 && ready >= m.ready0 ? std::min(want, uint64_t(ready - m.ready0))
                          : want > ran                     ? want - ran
                                                           : 0;
    m.ready0 = ready;
    m.team->note_account(now, want, lost);
    m.wall0 = now;
    m.cpu0 = cpu;
    m.off = 0;
}

// The part of a block from `from` to `to` that came before the wake-up was sent at `sent`: the rest
// the member wanted to run but had not been given a processor yet.
uint64_t blocked_part(uint64_t from, uint64_t to, uint64_t sent) {
    const uint64_t until = std::min(to, sent);
    return until > from ? until - from : 0;
}

// Nanoseconds one pause instruction takes, timed over 20,000 of them.
double ns_per_pause() {
    uint64_t t0 = now_ns();
    for (int i = 0; i < 20000; ++i) _mm_pause();
    return double(now_ns() - t0) / 20000.0;
}

int32_t clamp_spin(double v) {
    if (!(v >= 64)) return 64;  // also catches NaN
    if (v > 4000000) return 4000000;
    return int32_t(v);
}

// The next generation word: the run counter moves on, the low bits carry the run's active count.
int32_t next_generation(int32_t g, int32_t active) {
    uint32_t u = (uint32_t(g) & ~uint32_t(active_bits)) + uint32_t(generation_step);
    return int32_t(u | uint32_t(active));
}

}  // namespace

double vek_team::now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int32_t vek_team::caller_spin_for(const char* spin_us, double ns_per_pause) {
    double us = 1000;
    if (spin_us) {
        // A decimal count of microseconds; text that is not a number leaves the default,
        // a negative count means no spinning beyond the floor.
        char* end = nullptr;
        double v = std::strtod(spin_us, &end);
        if (end != spin_us) us = v < 0 ? 0 : v;
    }
    return clamp_spin(us * 1000.0 / std::max(ns_per_pause, 0.1));
}

int32_t vek_team::pauses_for_us(double us) const { return clamp_spin(us * 1000.0 / std::max(pause_ns_, 0.1)); }

int32_t vek_team::worker_spin_for(double ns_per_pause) {
    if (ns_per_pause <= 0.1) return 4000000;
    return clamp_spin(1000000.0 / ns_per_pause);
}

void vek_team::start(int32_t n) {
    if (!threads_.empty()) return;  // a team is started once
    members_ = std::clamp(n, 1, max_members);
    active_ = run_members_ = std::min(members_, 4);
    pause_ns_ = ns_per_pause();
    caller_spin_ = caller_spin_for(std::getenv("VEK_SPIN_US"), pause_ns_);
    worker_spin_ = worker_spin_for(pause_ns_);
    slots_ = std::make_unique<member_slot[]>(size_t(members_));
    int32_t seen = generation_.load(std::memory_order_acquire);
    for (int32_t i = 1; i < members_; ++i) {
        if (start_hook && !start_hook(i)) break;
        try {
            threads_.emplace_back(&vek_team::worker, this, i, seen);
        } catch (const std::system_error&) {
            break;  // keep the members that did start
        }
    }
    if (int32_t started = int32_t(threads_.size()) + 1; started < members_) {
        members_ = started;
        active_ = run_members_ = std::min(members_, 4);
    }
}

vek_team::~vek_team() {
    stopping_.store(true, std::memory_order_seq_cst);
    generation_.store(next_generation(generation_.load(std::memory_order_relaxed), 0), std::memory_order_seq_cst);
    for (size_t k = 1; k < threads_.size() + 1; ++k) {
        slots_[k].call.fetch_add(1, std::memory_order_seq_cst);
        os_wake_all(slots_[k].call);
    }
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void vek_team::run(vek_job j, int32_t n) {
    const int32_t a = std::clamp(n, 1, members_);
    if (members_ == 1) {
        run_members_ = 1;
        j.fn(j.ctx, 0);
        return;
    }
    // The caller is a member too: its thread asks for short slices once.
    static thread_local bool sliced = false;
    if (!sliced) {
        sliced = true;
        os_thread_short_slices(member_slice_us);
    }
    job_ = j;
    run_members_ = a;
    done_.store(0, std::memory_order_relaxed);
    run_start_ns_.store(now_ns(), std::memory_order_relaxed);
    generation_.store(next_generation(generation_.load(std::memory_order_relaxed), a), std::memory_order_seq_cst);
    // Members of this run that block are woken one by one; members that sit it out sleep on.
    for (int32_t k = 1; k < a; ++k)
        if (slots_[size_t(k)].sleeping.load(std::memory_order_seq_cst)) {
            slots_[size_t(k)].call.fetch_add(1, std::memory_order_seq_cst);
            os_wake_all(slots_[size_t(k)].call);
        }
    j.fn(j.ctx, 0);
    wait_done(a);
}

void vek_team::run(vek_job j, int32_t kind, double work) {
    const double t0 = now_ms();
    run(j, active_);
    note(kind, now_ms() - t0, work);
}

void vek_team::wait_done(int32_t need) {
    if (done_.load(std::memory_order_acquire) + 1 >= need) return;
    uint64_t t0 = now_ns();
    int32_t checks = 0;
    const int32_t spin = wait_spin();
    for (int32_t d; (d = done_.load(std::memory_order_acquire)) + 1 < need;) {
        if (checks < spin) {
            ++checks;
            _mm_pause();
        } else {
            // Past the spin budget the caller blocks, so a busy machine's processors go to the members
            // it waits for (the last member to finish wakes it).
            caller_sleeping_.store(true, std::memory_order_seq_cst);
            if (done_.load(std::memory_order_seq_cst) == d) os_wait_while(done_, d);
            caller_sleeping_.store(false, std::memory_order_relaxed);
        }
    }
    waited_ns.fetch_add(now_ns() - t0, std::memory_order_relaxed);
}

void vek_team::worker(int32_t member, int32_t seen) {
    member_slot& slot = slots_[size_t(member)];
    os_thread_short_slices(member_slice_us);
    member_marks marks;
    marks.team = this;
    marks.wall0 = now_ns();
    marks.cpu0 = std::max<int64_t>(0, thread_cpu_ns());
    marks.ready0 = thread_ready_ns();
    my_marks = &marks;
    bool spin = true;
    for (;;) {
        int32_t g = generation_.load(std::memory_order_acquire);
        if (g == seen) {
            if (spin) {
                uint64_t t0 = now_ns();
                const int32_t budget = std::min(worker_spin_, spin_cap_.load(std::memory_order_relaxed));
                for (int32_t i = 0; i < budget && g == seen; ++i) {
                    _mm_pause();
                    g = generation_.load(std::memory_order_acquire);
                }
                idled_ns.fetch_add(now_ns() - t0, std::memory_order_relaxed);
            }
            // Block on the member's own word: the caller wakes only the members a run takes.
            while (g == seen) {
                slot.sleeping.store(true, std::memory_order_seq_cst);
                const int32_t c = slot.call.load(std::memory_order_seq_cst);
                g = generation_.load(std::memory_order_seq_cst);
                if (g == seen) {
                    const uint64_t b0 = now_ns();
                    os_wait_while(slot.call, c);
                    const uint64_t b1 = now_ns();
                    g = generation_.load(std::memory_order_acquire);  // orders the run's start time before it
                    marks.off += blocked_part(b0, b1, run_start_ns_.load(std::memory_order_relaxed));
                }
                slot.sleeping.store(false, std::memory_order_relaxed);
            }
        }
        if (stopping_.load(std::memory_order_acquire)) return;
        // The run's member count comes with the generation word itself: a worker that wakes late
        // can never mistake a later run's count for this one's.
        if (member < (g & active_bits)) {
            if (job_hook) job_hook(member);
            job_.fn(job_.ctx, member);
            account(marks, now_ns());
            // The caller counts itself: the run is over when n - 1 members are done.
            if (done_.fetch_add(1, std::memory_order_seq_cst) + 2 >= (g & active_bits) &&
                caller_sleeping_.load(std::memory_order_seq_cst))
                os_wake_all(done_);
            spin = true;
        } else {
            spin = false;  // sat out: block at once next time and leave the processor free
        }
        seen = g;
    }
}

void vek_team::finish_items(std::atomic<int32_t>& finished, int32_t n, int32_t total) {
    if (finished.fetch_add(n, std::memory_order_seq_cst) + n < total) return;
    items_done_ns_.store(now_ns(), std::memory_order_relaxed);
    if (item_sleepers_.load(std::memory_order_seq_cst) > 0) os_wake_all(finished);
}

void vek_team::wait_items(const std::atomic<int32_t>& finished, int32_t total) {
    if (finished.load(std::memory_order_acquire) >= total) return;
    const uint64_t t0 = now_ns();
    // Spins the waiters' budget, then blocks on the count. A wake-up comes when the last item is
    // finished; one for any other count only brings it back here.
    uint64_t slept_from = 0;
    int32_t checks = 0;
    const int32_t spin = wait_spin();
    for (int32_t seen; (seen = finished.load(std::memory_order_acquire)) < total;) {
        if (checks < spin) {
            ++checks;
            _mm_pause();
        } else {
            if (slept_from == 0) slept_from = now_ns();
            item_sleepers_.fetch_add(1, std::memory_order_seq_cst);
            if (finished.load(std::memory_order_seq_cst) == seen) os_wait_while(finished, seen);
            item_sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
    const uint64_t t1 = now_ns();
    if (my_marks) {
        // Time asleep before the last item was finished is not time the member wanted to run.
        if (slept_from != 0) my_marks->off += blocked_part(slept_from, t1, items_done_ns_.load(std::memory_order_relaxed));
        account(*my_marks, t1);  // a pass that goes badly is noticed within it
    }
    waited_ns.fetch_add(t1 - t0, std::memory_order_relaxed);
}

void vek_claims::reset(size_t phases) {
    if (next.size() < phases) {
        next = std::vector<std::atomic<int32_t>>(phases);
        finished = std::vector<std::atomic<int32_t>>(phases);
    }
    for (size_t p = 0; p < phases; ++p) {
        next[p].store(0, std::memory_order_relaxed);
        finished[p].store(0, std::memory_order_relaxed);
    }
    room = phases;
}

void vek_phase_walk::overflow() const {
    std::fprintf(stderr, "%s: the job has more phases than its claims made room for\n", owner_);
    std::abort();
}
