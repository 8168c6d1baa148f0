// The live loop's sizing of the worker team: the tuner, lending and the crowd watch.
#include "runtime/team_sizer.h"

#include <algorithm>
#include <cmath>

#include "runtime/team.h"

namespace {

// The tuner's judgements.
constexpr double window_ms = 1500;         // run time that fills a window
constexpr double give_up_ms = 6000;        // a trial window that never covers the baseline is given up
constexpr double covered_enough = 0.5;     // share of the baseline's time a trial must be compared over
constexpr double added_pays = 0.95;        // an added member stays when the work costs at most this
constexpr double busy_most = 0.8;          // a team busier than this keeps its members
constexpr double removed_costs = 1.02;     // a removed member stays gone while the work costs at most this
constexpr double baseline_slow = 1.15;     // ... or the baseline ran this much slower than the best
constexpr double slow_window = 1.3;        // a window this much slower than the best drops a member at once
constexpr int32_t drop_gap = 7;            // windows after a fast drop before the next
constexpr int32_t trial_every = 8;         // windows between periodic trials

// The crowd watch's judgements. An account with more than this share of its wanted time unrun finds the
// machine crowded; the waiters spin their full budgets again this long after the last such account.
constexpr double crowded_share = 0.25;
constexpr uint64_t judged_from_ns = 500'000;  // an account of less wanted time judges nothing
constexpr uint64_t calm_after_ns = 100'000'000;
// About how long a waiter spins while the machine is crowded: the short spin still covers what a phase's
// last items usually take to finish, so a waiter blocks (and pays a wake-up it may wait for behind other
// programs) only when the wait is long; one that blocked at once took the pass longer beside a crowd of
// busy threads than one that spun about this long.
constexpr double crowded_spin_us = 100;

}  // namespace

vek_team_sizer::vek_team_sizer(int32_t members, int32_t active, bool self_sizing)
    : members_(std::max(members, 1)), self_sizing_(self_sizing) {
    base_active_ = active_ = std::clamp(active, 1, members_);
}

vek_team_sizer::vek_team_sizer(vek_team& team, bool self_sizing)
    : vek_team_sizer(team.members(), team.active(), self_sizing) {
    team_ = &team;
    crowded_spin_ = std::min(team.caller_spin(), team.pauses_for_us(crowded_spin_us));
    team.set_note({[](void* c, int32_t kind, double ms, double work) {
                       static_cast<vek_team_sizer*>(c)->tune_at(kind, ms, work, vek_team::now_ms());
                   },
                   this});
    team.set_account_note({[](void* c, uint64_t now, uint64_t want, uint64_t lost) {
                               static_cast<vek_team_sizer*>(c)->note_account(now, want, lost);
                           },
                           this});
}

vek_team_sizer::~vek_team_sizer() {
    if (!team_) return;
    team_->set_note({});
    team_->set_account_note({});
    team_->cap_spin(vek_team::no_spin_cap);
    team_->set_active(active_ + lent_);  // a lent member comes back
}

void vek_team_sizer::set_active(int32_t n) {
    active_ = std::clamp(n, 1, members_);
    if (team_) team_->set_active(active_);
}

void vek_team_sizer::lend(bool lent) {
    if (self_sizing_ || lent == (lent_ != 0)) return;
    lent_ = lent ? 1 : 0;
    set_active(base_active_ - lent_);
}

vek_team_sizer::rates vek_team_sizer::rates_of(const window& w) {
    rates r{};
    for (int k = 0; k < kinds; ++k)
        if (w.runs[k] >= 2 && w.work[k] > 0) r[k] = w.ms[k] / w.work[k];
    return r;
}

bool vek_team_sizer::price(const window& w, const rates& a, const rates& b, double& ratio, double& share) {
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

void vek_team_sizer::try_active(int32_t x, int32_t m, bool not_busy) {
    if (x <= 0 || x > members_) return;
    t_.trial_from = m;
    t_.not_busy_at_trial = not_busy;
    set_active(x);
}

void vek_team_sizer::tune_at(int32_t kind, double ms, double work, double now) {
    if (kind < 0 || kind >= kinds || !(work > 0)) return;
    if (!self_sizing_ || members_ <= 1) return;

    if (t_.window.start_ms == 0) t_.window.start_ms = now - ms;
    t_.window.ms[kind] += ms;
    t_.window.work[kind] += work;
    t_.window.runs[kind] += 1;
    t_.window.total_ms += ms;
    if (t_.window.total_ms < window_ms) return;

    const int32_t M = active_;
    const double span = now - t_.window.start_ms;
    t_.busy = span > 1 ? t_.window.total_ms / span : t_.window.total_ms;
    const rates r = rates_of(t_.window);
    for (int k = 0; k < kinds; ++k)
        if (r[k] > 0 && (t_.best[M][k] == 0 || t_.best[M][k] > r[k])) t_.best[M][k] = r[k];

    if (t_.trial_from != 0) {
        const int32_t U = t_.trial_from;
        double ratio = 0, share = 0;
        if (!price(t_.saved, r, t_.saved_rates, ratio, share) || share < covered_enough) {
            if (t_.window.total_ms < give_up_ms) return;  // let the window grow until it covers the baseline
            set_active(U);
            t_.trial_from = 0;
            t_.window = {};
            return;
        }
        t_.trial_from = 0;
        double q1 = 1.0, q2 = ratio, s = 0;
        if (!price(t_.saved, t_.saved_rates, t_.best[U], q1, s)) q1 = 1.0;
        if (!price(t_.saved, r, t_.best[U], q2, s)) q2 = ratio;
        bool keep;
        if (M >= U)
            keep = ratio <= added_pays;
        else
            keep = t_.busy <= busy_most && (t_.not_busy_at_trial ? (ratio <= removed_costs && (q1 > baseline_slow || q2 <= removed_costs))
                                                             : ratio <= added_pays);
        if (keep)
            ++t_.changes;
        else
            set_active(U);
        t_.window = {};
        return;
    }

    t_.saved = t_.window;
    t_.saved_rates = r;
    t_.window = {};
    double v = 1.0, s = 0;
    if (!price(t_.saved, r, t_.best[M], v, s)) v = 1.0;
    const int32_t W = ++t_.windows;
    bool not_busy = false;
    if (M >= 2) {
        // The same work would keep one member fewer busy less than most of the time.
        not_busy = double(M) * t_.busy / double(M - 1) < busy_most;
        if (v > slow_window && W - t_.last_drop > drop_gap) {
            t_.last_drop = W;
            try_active(M - 1, M, not_busy);
            return;
        }
    }
    if (W % trial_every != 0) return;
    const bool prefer_down = t_.down_first;
    t_.down_first = !t_.down_first;
    if (!prefer_down) {
        if (M < members_)
            try_active(M + 1, M, not_busy);
        else if (not_busy)
            try_active(M - 1, M, not_busy);
    } else {
        if (not_busy)
            try_active(M - 1, M, not_busy);
        else if (M < members_)
            try_active(M + 1, M, not_busy);
    }
}

void vek_team_sizer::note_account(uint64_t now, uint64_t want, uint64_t lost) {
    if (want < judged_from_ns) return;
    if (double(lost) > crowded_share * double(want)) {
        crowded_at_ns_.store(now, std::memory_order_relaxed);
        if (crowded_.load(std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> hold(crowd_change_);
        if (crowded_.load(std::memory_order_relaxed)) return;
        crowded_.store(true, std::memory_order_relaxed);
        crowded_spells_.fetch_add(1, std::memory_order_relaxed);
        if (team_) team_->cap_spin(crowded_spin_);
    } else if (crowded_.load(std::memory_order_relaxed)) {
        auto calm = [&] { return now - std::min(now, crowded_at_ns_.load(std::memory_order_relaxed)) > calm_after_ns; };
        if (!calm()) return;
        std::lock_guard<std::mutex> hold(crowd_change_);
        if (!crowded_.load(std::memory_order_relaxed) || !calm()) return;
        crowded_.store(false, std::memory_order_relaxed);
        if (team_) team_->cap_spin(vek_team::no_spin_cap);
    }
}
