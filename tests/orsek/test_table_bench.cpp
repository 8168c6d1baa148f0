// Table benchmark on a tiny synthetic Orsek: repeats below one run nothing, the best of the repeats is
// the least, and the job multiplies every table with the members' test inputs (one or two at once).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "maker/maker.h"
#include "support/made_models.h"
#include "orsek/table_bench.h"

namespace {

// Checks the table benchmark from its timing helper down to the products it computes. A
// vek_table_bench collects pointers to a loaded model's tables in make, and its run is then called
// by each member of the model's team. The members share the model's work counters, which run_one
// sets to zero before every run. Results land in out0 and, with two inputs, out1, where they are
// compared with products computed group by group.
std::string model_path() { return made_model("orsek", "orsek", {}, 13); }

struct loaded {
    vek_orsek m;
    bool ok = false;
    explicit loaded(int32_t threads) {
        testing::internal::CaptureStderr();
        ok = m.load(model_path(), threads, 32, nullptr);
        testing::internal::GetCapturedStderr();
    }
};

TEST(TableBench, RepeatsBelowOneRunNothing) {
    loaded t(2);
    ASSERT_TRUE(t.ok);
    // A recognisable value in each counter shows whether the benchmark reset or took any work.
    for (int32_t i = 0; i < t.m.n_work; ++i) t.m.work[size_t(i)].n.store(777);
    for (int32_t repeats : {0, -3}) EXPECT_EQ(t.m.bench_tables(1, repeats), 1e9);
    for (int32_t i = 0; i < t.m.n_work; ++i) ASSERT_EQ(t.m.work[size_t(i)].n.load(), 777) << "counter " << i;

    int calls = 0;
    // 1e9 is the result when nothing was timed; the call count proves that the function was not
    // run even once.
    EXPECT_EQ(vek_bench_best(0, [&] { return double(++calls); }), 1e9);
    EXPECT_EQ(calls, 0);
}

TEST(TableBench, TheLeastOfTheRepeatsNotTheMean) {
    // The least time is neither first nor last, and the mean would be 4.75, so returning any of
    // those fails.
    const std::vector<double> times = {5.0, 3.0, 7.0, 4.0};
    size_t next = 0;
    EXPECT_EQ(vek_bench_best(4, [&] { return times[next++]; }), 3.0);
    EXPECT_EQ(next, 4u);
    next = 0;
    // One repeat must stop after 5.0, although a smaller time follows in the list.
    EXPECT_EQ(vek_bench_best(1, [&] { return times[next++]; }), 5.0);
}

TEST(TableBench, SingleAndPairedInputsBothTime) {
    loaded t(2);
    ASSERT_TRUE(t.ok);
    for (int32_t inputs : {1, 2, 5}) {
        const double ms = t.m.bench_tables(inputs, 3);
        EXPECT_GT(ms, 0.0) << inputs;
        // A result under 1e9 means that at least one repeat was really measured.
        EXPECT_LT(ms, 1e9) << inputs;
    }
    // The model is usable afterwards: the benchmark took the counters, not the memory.
    EXPECT_EQ(t.m.pos, 0);
    t.m.step(1, nullptr, true);
    EXPECT_EQ(t.m.pos, 1);
}

TEST(TableBench, TableListInLayerOrderWithoutEmptyTables) {
    loaded t(1);
    ASSERT_TRUE(t.ok);
    vek_table_bench b;
    std::string why;
    ASSERT_TRUE(b.make(t.m, 1, why)) << why;
    std::vector<const vek_q4*> want;
    // Expected order within a layer: the two conv or two attention tables first, then the gate_up
    // and down tables that both kinds have.
    for (const vek_orsek::layer& L : t.m.layers) {
        if (L.is_conv) {
            want.push_back(&L.in_proj);
            want.push_back(&L.out_proj);
        } else {
            want.push_back(&L.qkvg);
            want.push_back(&L.attn_out);
        }
        want.push_back(&L.gate_up);
        want.push_back(&L.down);
    }
    // Pointers are compared, not contents. The list refers into the model, so the model has to
    // outlive the benchmark.
    EXPECT_EQ(b.tables, want);
    EXPECT_GE(b.out0.size(), 32768u);
    EXPECT_GE(b.out1.size(), 32768u);

    vek_orsek none;
    // A model that was never loaded is refused by the return value.
    EXPECT_FALSE(b.make(none, 1, why));
}

TEST(TableBench, TestVectorsDifferByMember) {
    struct value_case {
        int32_t member, i;
        // The values fit ((member + 7 * i) % 13) * 0.01 - 0.06. For member 12 and i = 1 that is 19
        // % 13 = 6, which gives 0.0.
        float want;
    } cases[] = {{0, 0, -0.06f}, {0, 1, 0.01f}, {0, 2, -0.05f}, {3, 0, -0.03f}, {12, 1, 0.0f}, {5, 13, -0.01f}};
    for (const value_case& vc : cases)
        EXPECT_NEAR(vek_table_bench::test_value(vc.member, vc.i), vc.want, 1e-7f) << vc.member << " " << vc.i;
}

// Runs the job once on the model's team for one table.
void run_one(vek_orsek& m, vek_table_bench& b, const vek_q4* table) {
    b.tables = {table};
    std::fill(b.out0.begin(), b.out0.end(), 0.0f);
    std::fill(b.out1.begin(), b.out1.end(), 0.0f);
    // Without this a second run would start from counters the previous one had already used up.
    m.zero_work(m.n_work);
    m.team->run([&](int32_t member) { b.run(m, member); });
}

TEST(TableBench, JobMultipliesEveryTableWithTheTestInputs) {
    loaded t(1);  // one member: every group against member 0's vector
    ASSERT_TRUE(t.ok);
    vek_table_bench one, two, five;
    std::string why;
    ASSERT_TRUE(one.make(t.m, 1, why));
    ASSERT_TRUE(two.make(t.m, 2, why));
    ASSERT_TRUE(five.make(t.m, 5, why));
    EXPECT_EQ(five.inputs, 2);
    // A copy is needed because run_one replaces one.tables while this loop is going through the
    // list.
    const std::vector<const vek_q4*> tables = one.tables;
    for (const vek_q4* T : tables) {
        // One value more than the columns, because the second input is the same sequence shifted
        // by one.
        std::vector<float> v(size_t(T->cols) + 1);
        // This is member 0's test vector. fma rounds once, where a separate product and sum could
        // differ in the last bit and upset the exact comparison below.
        for (size_t i = 0; i < v.size(); ++i) v[i] = std::fma(float((7 * i) % 13), 0.01f, -0.06f);
        vek_q8 x0, x1;
        x0.from(v.data(), T->cols);
        x1.from(v.data() + 1, T->cols);
        std::vector<float> want0(size_t(T->rows)), want1(size_t(T->rows));
        // Each group yields 8 rows, so the row-by-row check below relies on row counts that are
        // multiples of 8.
        for (int32_t g = 0; g < T->rows / 8; ++g) {
            vek_q4_group(*T, x0, g, want0.data() + size_t(g) * 8);
            vek_q4_group(*T, x1, g, want1.data() + size_t(g) * 8);
        }
        run_one(t.m, one, T);
        run_one(t.m, two, T);
        run_one(t.m, five, T);
        for (int32_t r = 0; r < T->rows; ++r) {
            ASSERT_EQ(one.out0[size_t(r)], want0[size_t(r)]) << r;
            ASSERT_EQ(one.out1[size_t(r)], 0.0f) << "one input leaves the second buffer alone";
            // Paired inputs may round differently from single ones, so they get a tolerance that
            // grows with the value: 1e-5 near zero, 1e-4 at 9.
            ASSERT_NEAR(two.out0[size_t(r)], want0[size_t(r)], 1e-5f * (1 + std::fabs(want0[size_t(r)])));
            ASSERT_NEAR(two.out1[size_t(r)], want1[size_t(r)], 1e-5f * (1 + std::fabs(want1[size_t(r)])));
            // Five inputs are cut to two, so both benchmarks do the same work and must agree
            // exactly.
            ASSERT_EQ(five.out0[size_t(r)], two.out0[size_t(r)]);
            ASSERT_EQ(five.out1[size_t(r)], two.out1[size_t(r)]);
        }
    }
}

}  // namespace
