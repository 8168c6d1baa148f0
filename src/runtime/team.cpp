// The worker team: job hand-out through one generation word, spin-then-block waiting, barriers, the
// tuner that tries one member more or fewer and keeps the change only when it pays, and the load watch.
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

constexpr int32_t active_bits = vek_team::generation_step - 1;  // low 9 bits of `generation`
constexpr uint64_t account_every_ns = 2'000'000;

uint64_t now_ns() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A worker's time since its last account: from `wall0` on, `off` ns were spent waiting for work or
// blocked at a barrier until it opened; the rest it wanted a processor.
struct member_marks {
    vek_team* team = nullptr;
    vek_team::member_slot* slot = nullptr;
    uint64_t wall0 = 0;
    int64_t cpu0 = 0;
    int64_t ready0 = -1;  // -1: the system does not tell the time spent waiting for a processor
    uint64_t off = 0;
};
thread_local member_marks* my_marks = nullptr;  // null on threads that are not workers

// Adds the wanted and the unrun time since the last account to the member's slot (at most every 2 ms:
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
    m.slot->want_ns.store(m.slot->want_ns.load(std::memory_order_relaxed) + want, std::memory_order_relaxed);
    const uint64_t lost = m.ready0 >= 0 && ready >= m.ready0 ? std::min(want, uint64_t(ready - m.ready0))
                          : want > ran                     ? want - ran
                                                           : 0;
    m.ready0 = ready;
    m.slot->lost_ns.store(m.slot->lost_ns.load(std::memory_order_relaxed) + lost, std::memory_order_relaxed);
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
    uint32_t u = (uint32_t(g) & ~uint32_t(active_bits)) + uint32_t(vek_team::generation_step);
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

int32_t vek_team::worker_spin_for(double ns_per_pause) {
    if (ns_per_pause <= 0.1) return 4000000;
    return clamp_spin(1000000.0 / ns_per_pause);
}

void vek_team::start(int32_t n) {
    if (!threads.empty()) return;  // a team is started once
    members = std::clamp(n, 1, max_members);
    base_active = active = run_active = std::min(members, 4);
    room = members;
    watching = thread_cpu_ns() >= 0;
    const double pause_ns = ns_per_pause();
    caller_spin = caller_spin_for(std::getenv("VEK_SPIN_US"), pause_ns);
    worker_spin = worker_spin_for(pause_ns);
    crowded_spin = std::min(caller_spin, clamp_spin(crowded_spin_us * 1000.0 / std::max(pause_ns, 0.1)));
    slots = std::make_unique<member_slot[]>(size_t(members));
    int32_t seen = generation.load(std::memory_order_acquire);
    for (int32_t i = 1; i < members; ++i) {
        if (start_hook && !start_hook(i)) break;
        try {
            threads.emplace_back(&vek_team::worker, this, i, seen);
        } catch (const std::system_error&) {
            break;  // keep the members that did start
        }
    }
    if (int32_t started = int32_t(threads.size()) + 1; started < members) {
        members = started;
        base_active = active = run_active = std::min(members, 4);
        room = members;
    }
}

vek_team::~vek_team() {
    stopping.store(true, std::memory_order_seq_cst);
    generation.store(next_generation(generation.load(std::memory_order_relaxed), 0), std::memory_order_seq_cst);
    for (size_t k = 1; k < threads.size() + 1; ++k) {
        slots[k].call.fetch_add(1, std::memory_order_seq_cst);
        os_wake_all(slots[k].call);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void vek_team::run(vek_job j) {
    const int32_t a = std::clamp(std::min(active, room), 1, members);
    if (members == 1) {
        run_active = 1;
        j.fn(j.ctx, 0);
        return;
    }
    // The caller is a member too: its thread asks for short slices once.
    static thread_local bool sliced = false;
    if (!sliced) {
        sliced = true;
        os_thread_short_slices(member_slice_us);
    }
    const uint64_t t0 = now_ns();
    job = j;
    run_active = a;
    done.store(0, std::memory_order_relaxed);
    run_start_ns.store(now_ns(), std::memory_order_relaxed);
    generation.store(next_generation(generation.load(std::memory_order_relaxed), a), std::memory_order_seq_cst);
    // Members of this run that block are woken one by one; members that sit it out sleep on.
    for (int32_t k = 1; k < a; ++k)
        if (slots[size_t(k)].sleeping.load(std::memory_order_seq_cst)) {
            slots[size_t(k)].call.fetch_add(1, std::memory_order_seq_cst);
            os_wake_all(slots[size_t(k)].call);
        }
    j.fn(j.ctx, 0);
    wait_done(a);
    in_runs_ns += (now_ns() - t0) * uint64_t(a);
    if (watching) watch_after_run();
}

void vek_team::watch_after_run() {
    uint64_t want = 0, lost = 0;
    for (int32_t k = 1; k < members; ++k) {
        want += slots[size_t(k)].want_ns.load(std::memory_order_relaxed);
        lost += slots[size_t(k)].lost_ns.load(std::memory_order_relaxed);
    }
    watch_at(now_ms(), want, lost, stall_ns.load(std::memory_order_relaxed), in_runs_ns);
}

void vek_team::watch_at(double now, uint64_t want_total, uint64_t lost_total, uint64_t stall_total,
                        uint64_t in_runs_total) {
    if (members <= 1) return;
    const int32_t wanted = std::clamp(active, 1, members);
    // A probe: one member more, judged by the next window alone. Only from a count that ran freely
    // (or from the caller alone, which no window judges).
    if (probe_from == 0 && room < wanted && now >= probe_at_ms && (room == 1 || room_ran_freely)) {
        probe_from = room;
        probe_started_ms = now;
        room += 1;
        room_ran_freely = false;
        judged_want_ns = want_total;
        judged_lost_ns = lost_total;
        judged_stall_ns = stall_total;
        judged_in_runs_ns = in_runs_total;
        return;
    }
    const double want_ms = double(want_total - judged_want_ns) / 1e6;
    const double lost_ms = double(lost_total - judged_lost_ns) / 1e6;
    if (want_ms < watch_window_ms) return;
    judged_want_ns = want_total;
    judged_lost_ns = lost_total;
    lost_share = lost_ms / want_ms;
    const uint64_t in_runs = in_runs_total - judged_in_runs_ns;
    stall_share = in_runs > 0 ? double(stall_total - judged_stall_ns) / double(in_runs) : 1.0;
    judged_stall_ns = stall_total;
    judged_in_runs_ns = in_runs_total;
    const bool crowded = lost_share > crowded_share && stall_share > stalled_share;
    if (probe_from != 0) {
        if (crowded) {
            // Back off: twice the last wait, and at least ten times what the failed probe cost.
            room = probe_from;
            probe_gap_ms =
                std::clamp(std::max(2 * probe_gap_ms, 10 * (now - probe_started_ms)), probe_first_ms, probe_last_ms);
        } else {
            ++room_changes;
            room_ran_freely = true;
            probe_gap_ms = probe_first_ms;
        }
        probe_from = 0;
        probe_at_ms = now + probe_gap_ms;
        return;
    }
    const int32_t running = std::min(wanted, room);
    if (crowded && running > 1) {
        room = std::max(1, running / 2);
        room_ran_freely = false;
        ++room_changes;
        probe_at_ms = now + probe_gap_ms;
    } else if (!crowded) {
        room_ran_freely = true;
    }
}

void vek_team::wait_done(int32_t need) {
    if (done.load(std::memory_order_acquire) + 1 >= need) return;
    uint64_t t0 = now_ns();
    int32_t checks = 0;
    const int32_t spin = wait_spin();
    for (int32_t d; (d = done.load(std::memory_order_acquire)) + 1 < need;) {
        if (checks < spin) {
            ++checks;
            _mm_pause();
        } else {
            // Past the spin budget the caller blocks, so a busy machine's processors go to the members
            // it waits for (the last member to finish wakes it).
            caller_sleeping.store(true, std::memory_order_seq_cst);
            if (done.load(std::memory_order_seq_cst) == d) os_wait_while(done, d);
            caller_sleeping.store(false, std::memory_order_relaxed);
        }
    }
    const uint64_t waited = now_ns() - t0;
    waited_ns.fetch_add(waited, std::memory_order_relaxed);
    stall_ns.fetch_add(waited, std::memory_order_relaxed);
}

void vek_team::run(vek_job j, int32_t kind, double work) {
    double t0 = now_ms();
    run(j);
    double t1 = now_ms();
    // A run squeezed by the load watch says nothing about the speed of the count the tuner chose.
    if (run_active == std::clamp(active, 1, members)) tune_at(kind, t1 - t0, work, t1);
}

void vek_team::worker(int32_t member, int32_t seen) {
    member_slot& slot = slots[size_t(member)];
    os_thread_short_slices(member_slice_us);
    member_marks marks;
    marks.team = this;
    marks.slot = &slot;
    marks.wall0 = now_ns();
    marks.cpu0 = std::max<int64_t>(0, thread_cpu_ns());
    marks.ready0 = thread_ready_ns();
    my_marks = &marks;
    bool spin = true;
    for (;;) {
        int32_t g = generation.load(std::memory_order_acquire);
        if (g == seen) {
            if (spin) {
                uint64_t t0 = now_ns();
                const int32_t budget = crowded.load(std::memory_order_relaxed) ? crowded_spin : worker_spin;
                for (int32_t i = 0; i < budget && g == seen; ++i) {
                    _mm_pause();
                    g = generation.load(std::memory_order_acquire);
                }
                idled_ns.fetch_add(now_ns() - t0, std::memory_order_relaxed);
            }
            // Block on the member's own word: the caller wakes only the members a run takes.
            while (g == seen) {
                slot.sleeping.store(true, std::memory_order_seq_cst);
                const int32_t c = slot.call.load(std::memory_order_seq_cst);
                g = generation.load(std::memory_order_seq_cst);
                if (g == seen) {
                    const uint64_t b0 = now_ns();
                    os_wait_while(slot.call, c);
                    const uint64_t b1 = now_ns();
                    g = generation.load(std::memory_order_acquire);  // orders the run's start time before it
                    marks.off += blocked_part(b0, b1, run_start_ns.load(std::memory_order_relaxed));
                }
                slot.sleeping.store(false, std::memory_order_relaxed);
            }
        }
        if (stopping.load(std::memory_order_acquire)) return;
        // The run's active count comes with the generation word itself: a worker that wakes late
        // can never mistake a later run's count for this one's.
        if (member < (g & active_bits)) {
            if (job_hook) job_hook(member);
            job.fn(job.ctx, member);
            account(marks, now_ns());
            // The caller counts itself: the run is over when active - 1 members are done.
            if (done.fetch_add(1, std::memory_order_seq_cst) + 2 >= (g & active_bits) &&
                caller_sleeping.load(std::memory_order_seq_cst))
                os_wake_all(done);
            spin = true;
        } else {
            spin = false;  // sat out: block at once next time and leave the processor free
        }
        seen = g;
    }
}

namespace {

// Waits until done(word) holds: spins the team's waiters' budget, then blocks on the word (counted in
// `sleepers`, so the one that changes it knows to wake them). Returns when it first blocked, or 0.
template <class Done>
uint64_t spin_then_block(const vek_team& team, const std::atomic<int32_t>& word, std::atomic<int32_t>& sleepers, Done done) {
    uint64_t slept_from = 0;
    int32_t checks = 0;
    const int32_t spin = team.wait_spin();
    for (int32_t seen; !done(seen = word.load(std::memory_order_acquire));) {
        if (checks < spin) {
            ++checks;
            _mm_pause();
        } else {
            if (slept_from == 0) slept_from = now_ns();
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            if (word.load(std::memory_order_seq_cst) == seen) os_wait_while(word, seen);
            sleepers.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
    return slept_from;
}

// Books a member's wait from t0 until now (returned): the time it slept before what it waited for came
// at `came_ns` was not time it wanted to run.
uint64_t waited(uint64_t t0, uint64_t slept_from, uint64_t came_ns) {
    const uint64_t t1 = now_ns();
    if (my_marks) {
        if (slept_from != 0) my_marks->off += blocked_part(slept_from, t1, came_ns);
        account(*my_marks, t1);  // a pass that goes badly is noticed within it
    }
    vek_team::waited_ns.fetch_add(t1 - t0, std::memory_order_relaxed);
    return t1;
}

}  // namespace

void vek_team::sync() {
    int32_t a = run_active;
    if (a <= 1) return;
    int32_t bg = barrier_generation.load(std::memory_order_acquire);
    if (arrived.fetch_add(1, std::memory_order_seq_cst) + 1 == a) {
        arrived.store(0, std::memory_order_relaxed);
        barrier_open_ns.store(now_ns(), std::memory_order_relaxed);
        barrier_generation.store(bg + 1, std::memory_order_seq_cst);
        if (barrier_sleepers.load(std::memory_order_seq_cst) > 0) os_wake_all(barrier_generation);
        return;
    }
    const uint64_t t0 = now_ns();
    const uint64_t slept_from = spin_then_block(*this, barrier_generation, barrier_sleepers, [bg](int32_t g) { return g != bg; });
    // Time asleep until the barrier opened is not time the member wanted to run.
    const uint64_t t1 = waited(t0, slept_from, barrier_open_ns.load(std::memory_order_relaxed));
    stall_ns.fetch_add(t1 - t0, std::memory_order_relaxed);
}

void vek_team::finish_items(std::atomic<int32_t>& finished, int32_t n, int32_t total) {
    if (finished.fetch_add(n, std::memory_order_seq_cst) + n < total) return;
    items_done_ns.store(now_ns(), std::memory_order_relaxed);
    if (item_sleepers.load(std::memory_order_seq_cst) > 0) os_wake_all(finished);
}

void vek_team::wait_items(const std::atomic<int32_t>& finished, int32_t total) {
    if (finished.load(std::memory_order_acquire) >= total) return;
    const uint64_t t0 = now_ns();
    // A wake-up comes when the last item is finished; one for any other count only brings it back here.
    const uint64_t slept_from = spin_then_block(*this, finished, item_sleepers, [total](int32_t n) { return n >= total; });
    // Not counted as a stall: a member waiting here waits for work held by a member, not for members
    // to arrive, so fewer members would not make it shorter.
    waited(t0, slept_from, items_done_ns.load(std::memory_order_relaxed));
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

void vek_team::note_account(uint64_t now, uint64_t want, uint64_t lost) {
    if (want < account_every_ns / 4) return;  // too little wanted time to judge
    if (double(lost) > crowded_share * double(want)) {
        crowded_at_ns.store(now, std::memory_order_relaxed);
        if (!crowded.exchange(true, std::memory_order_relaxed)) crowded_spells.fetch_add(1, std::memory_order_relaxed);
    } else if (crowded.load(std::memory_order_relaxed) &&
               now - std::min(now, crowded_at_ns.load(std::memory_order_relaxed)) > calm_after_ns) {
        crowded.store(false, std::memory_order_relaxed);
    }
}

vek_team::rates vek_team::rates_of(const struct window& w) {
    rates r{};
    for (int k = 0; k < kinds; ++k)
        if (w.runs[k] >= 2 && w.work[k] > 0) r[k] = w.ms[k] / w.work[k];
    return r;
}

bool vek_team::price(const struct window& w, const rates& a, const rates& b, double& ratio, double& share) {
    double covered = 0, A = 0, B = 0;
    for (int k = 0; k < kinds; ++k) {
        if (w.runs[k] < 2 || !(a[k] > 0) || !(b[k] > 0)) continue;
        covered += w.ms[k];
        A = std::fma(a[k], w.work[k], A);
        B = std::fma(b[k], w.work[k], B);
    }
    if (B <= 0 || w.total_ms <= 0) return false;
    ratio = A / B;
    share = covered / w.total_ms;
    return true;
}

void vek_team::tune(int32_t kind, double ms, double work) { tune_at(kind, ms, work, now_ms()); }

void vek_team::try_active(int32_t x, int32_t m, bool not_busy) {
    if (x <= 0 || x > members) return;
    trial_from = m;
    not_busy_at_trial = not_busy;
    active = std::min(x, members);
}

void vek_team::tune_at(int32_t kind, double ms, double work, double now) {
    if (kind < 0 || kind >= kinds || !(work > 0)) return;
    if (!self_sizing || members <= 1) return;

    if (window.start_ms == 0) window.start_ms = now - ms;
    window.ms[kind] += ms;
    window.work[kind] += work;
    window.runs[kind] += 1;
    window.total_ms += ms;
    if (window.total_ms < 1500) return;

    int32_t M = std::clamp(active, 1, members);
    double span = now - window.start_ms;
    busy = span > 1 ? window.total_ms / span : window.total_ms;
    rates r = rates_of(window);
    for (int k = 0; k < kinds; ++k)
        if (r[k] > 0 && (best[M][k] == 0 || best[M][k] > r[k])) best[M][k] = r[k];

    if (trial_from != 0) {
        int32_t U = trial_from;
        double ratio = 0, share = 0;
        if (!price(saved, r, saved_rates, ratio, share) || share < 0.5) {
            if (window.total_ms < 6000) return;  // let the window grow until it covers the baseline
            active = std::clamp(U, 1, members);
            trial_from = 0;
            window = {};
            return;
        }
        trial_from = 0;
        double q1 = 1.0, q2 = ratio, s = 0;
        if (!price(saved, saved_rates, best[U], q1, s)) q1 = 1.0;
        if (!price(saved, r, best[U], q2, s)) q2 = ratio;
        bool keep;
        if (M >= U) {
            keep = ratio <= 0.95;
        } else {
            keep = busy <= 0.8 && (not_busy_at_trial ? (ratio <= 1.02 && (q1 > 1.15 || q2 <= 1.02)) : ratio <= 0.95);
        }
        if (keep)
            ++changes;
        else
            active = std::clamp(U, 1, members);
        window = {};
        return;
    }

    saved = window;
    saved_rates = r;
    window = {};
    double v = 1.0, s = 0;
    if (!price(saved, r, best[M], v, s)) v = 1.0;
    int32_t W = ++windows;
    bool not_busy = false;
    if (M >= 2) {
        not_busy = double(M) * busy / double(M - 1) < 0.8;
        if (v > 1.3 && W - last_drop > 7) {
            last_drop = W;
            try_active(M - 1, M, not_busy);
            return;
        }
    }
    if (W % 8 != 0) return;
    bool prefer_down = down_first;
    down_first = !down_first;
    if (!prefer_down) {
        if (M < members)
            try_active(M + 1, M, not_busy);
        else if (not_busy)
            try_active(M - 1, M, not_busy);
    } else {
        if (not_busy)
            try_active(M - 1, M, not_busy);
        else if (M < members)
            try_active(M + 1, M, not_busy);
    }
}
