// Threads that use the engine's per-thread scratch (product panels, convolution columns, the big-buffer
// cache, log spans, the flat interface's last error) and end: every thread's objects are its own and
// go when it ends, and a program that starts and ends many such threads runs to its end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "runtime/per_thread.h"
#include "stts.h"
#include "tensor/gemm.h"
#include "tensor/tensor.h"

namespace {

using namespace stts::tensor;

std::atomic<int> made{0}, ended{0};

struct Counted {
    Counted() { made.fetch_add(1); }
    ~Counted() { ended.fetch_add(1); }
    std::vector<int> seen;
};

TEST(ThreadEnd, EachThreadHasItsOwnObjectUntilItEnds) {
    made = 0;
    ended = 0;
    constexpr int threads = 16;
    std::vector<Counted*> objects(threads);
    std::latch all_have_one(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            Counted& c = vek_per_thread<Counted>();
            objects[t] = &c;
            all_have_one.arrive_and_wait();  // every thread's object is alive from here on
            for (int i = 0; i < 100; ++i) vek_per_thread<Counted>().seen.push_back(t);
            EXPECT_EQ(c.seen, std::vector<int>(100, t));  // no other thread wrote into it
        });
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(made.load(), threads);
    EXPECT_EQ(ended.load(), threads);  // each went with its thread (join waits for the thread's end)
    for (int a = 0; a < threads; ++a)
        for (int b = a + 1; b < threads; ++b) EXPECT_NE(objects[a], objects[b]);
}

TEST(ThreadEnd, AThreadThatNeverAsksMakesNone) {
    made = 0;
    ended = 0;
    std::thread([] {}).join();
    EXPECT_EQ(made.load(), 0);
    EXPECT_EQ(ended.load(), 0);
}

// One short thread's work: products whose operands are copied into panels (a transposed A, B's rows far
// apart), a transposed convolution (its columns), tensors big enough for the big-buffer cache, an open
// span and a failed stts_new.
void short_thread_work(int seed) {
    constexpr size_t m = 24, n = 40, k = 32, ldb = 4 * n;
    std::vector<float> a(m * k), b(k * ldb), c(m * n);
    for (size_t i = 0; i < a.size(); ++i) a[i] = float((i * 7 + seed) % 13) - 6.0f;
    for (size_t i = 0; i < b.size(); ++i) b[i] = float((i * 5 + seed) % 11) - 5.0f;
    gemm_nn(m, n, k, a.data(), 1, m, b.data(), ldb, c.data(), n);
    const Tensor x = Tensor::full({1, 8, 64}, 0.5f), w = Tensor::full({8, 4, 8}, 0.25f);
    const Tensor y = conv_transpose1d(x, w, std::nullopt, {.stride = 4});
    const Tensor big = Tensor::full({1, 300 * 1024}, float(seed));
    const Tensor sum = add(big, big);
    stts::log::Span span("stts::test", "short-thread");
    SttsHandle* none = stts_new("no such folder, with a name long enough to leave the short-string room", 0, "en");
    if (none || !stts_last_error(nullptr) || c[0] != c[0] || y.numel() == 0 || sum.numel() == 0) std::abort();
}

// Many rounds of threads that each do the above and end, several at a time, so that memory freed at one
// thread's end is soon taken by another's. Run in a child process: a fault in a thread's end can end a
// program (under Wine with exit code 0) before its test reports, and the child's last line tells.
TEST(ThreadEnd, ManyShortThreadsUsingTheScratchEndCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            stts::log::set_level(stts::log::Level::info);
            for (int round = 0; round < 60; ++round) {
                std::vector<std::thread> pool;
                for (int t = 0; t < 6; ++t) pool.emplace_back(short_thread_work, round * 6 + t);
                for (std::thread& t : pool) t.join();
            }
            std::fputs("every thread ended\n", stderr);
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "every thread ended");
}

}  // namespace
