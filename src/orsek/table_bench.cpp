// Orsek's table benchmark: the table list, each member's test vector and quantised inputs, the job that
// shares the tables' 8-row groups among the members, and the best time of the repetitions.
#include "orsek/table_bench.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

// Times one pass over the model's non-empty tables and reports the fastest in milliseconds.
// bench_tables calls make once, then before each repetition clears both sets of counters and sends
// the team into run, where members claim groups from a table's work counter and report them to its
// finished counter. The outputs are shared between tables, so members wait for a table to be
// complete before they start the next. The inputs are a fixed cycle from -0.06 to 0.06: member 2,
// index 3 gives 23 mod 13 = 10, hence 0.04.
float vek_table_bench::test_value(int32_t member, int32_t i) {
    const int32_t k = int32_t((int64_t(member) + 7 * int64_t(i)) % 13);
    return std::fma(float(k), 0.01f, -0.06f);
}

bool vek_table_bench::make(const vek_orsek& m, int32_t n_inputs, std::string& why) {
    if (!m.team || !m.work || m.layers.empty()) {
        why = "no model is loaded";
        return false;
    }
    // Counts above 1 become 2, and zero or negative ones become 1.
    inputs = n_inputs > 1 ? 2 : 1;
    tables.clear();
    int32_t rows = out_rows, width = m.n_ff;
    for (const vek_orsek::layer& L : m.layers) {
        for (const vek_q4* t : {&L.in_proj, &L.out_proj, &L.qkvg, &L.attn_out, &L.gate_up, &L.down}) {
            if (t->rows < 1) continue;
            tables.push_back(t);
            rows = std::max(rows, t->rows);
            width = std::max(width, t->cols);
        }
    }
    if (int64_t(tables.size()) > m.n_work) {
        why = std::to_string(tables.size()) + " tables but " + std::to_string(m.n_work) + " work counters";
        return false;
    }
    // Atomics can be neither copied nor moved, so the vector is built at its final length and
    // moved in whole instead of being resized.
    finished = std::vector<std::atomic<int32_t>>(tables.size());
    out0.assign(size_t(rows), 0.0f);
    out1.assign(size_t(rows), 0.0f);
    const size_t members = size_t(std::max(m.team->members(), m.team->active()));
    in0.assign(members, {});
    in1.assign(members, {});
    // One value more than the widest input, so the second input (from value 1 on) stays inside.
    test.assign(members, std::vector<float>(size_t(width) + 1, 0.0f));
    return true;
}

void vek_table_bench::run(vek_orsek& m, int32_t member) {
    std::vector<float>& v = test[size_t(member)];
    for (size_t i = 0; i < v.size(); ++i) v[i] = test_value(member, int32_t(i));
    vek_q8& x0 = in0[size_t(member)];
    vek_q8& x1 = in1[size_t(member)];
    for (size_t t = 0; t < tables.size(); ++t) {
        const vek_q4& T = *tables[t];
        x0.from(v.data(), T.cols);
        if (inputs > 1) x1.from(v.data() + 1, T.cols);
        const int32_t groups = T.rows / 8;
        for (;;) {
            // With 10 groups the claims start at 0, 4 and 8, and the last is cut to [8, 10). Later
            // claims get 12 or more and leave the loop, so the counter ends beyond the group
            // count.
            const int32_t g0 = m.work[t].n.fetch_add(4);
            if (g0 >= groups) break;
            const int32_t g1 = std::min(g0 + 4, groups);
            for (int32_t g = g0; g < g1; ++g) {
                if (inputs > 1)
                    vek_q4_group2(T, x0, x1, g, out0.data() + size_t(g) * 8, out1.data() + size_t(g) * 8);
                else
                    vek_q4_group(T, x0, g, out0.data() + size_t(g) * 8);
            }
            m.team->finish_items(finished[t], g1 - g0, groups);
        }
        m.team->wait_items(finished[t], groups);
    }
}

double vek_bench_best(int32_t repeats, const std::function<double()>& once) {
    double best = 1e9;
    for (int32_t i = 0; i < repeats; ++i) best = std::min(best, once());
    return best;
}

double vek_orsek::bench_tables(int32_t inputs, int32_t repeats) {
    vek_table_bench b;
    std::string why;
    if (!b.make(*this, inputs, why)) {
        fprintf(stderr, "vek-orsek: table benchmark: %s\n", why.c_str());
        return 1e9;
    }
    return vek_bench_best(repeats, [&] {
        for (size_t t = 0; t < b.tables.size(); ++t) {
            // Without this reset the counters of the last repetition would make each member find
            // the tables used up, and nothing would be multiplied.
            work[t].n.exchange(0);
            b.finished[t].store(0);
        }
        const auto t0 = std::chrono::steady_clock::now();
        // The timed span holds all of run, so filling the test vectors and quantising the inputs
        // count as well.
        team->run([&](int32_t member) { b.run(*this, member); });
        const auto t1 = std::chrono::steady_clock::now();
        return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
    });
}
