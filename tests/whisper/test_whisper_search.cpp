// The transcript search's prompt tokenizer: words cut greedily by the longest known word, and a byte that
// begins no word of the list is left out with one line in the log, however often it comes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "whisper/whisper_own.h"

namespace {

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(WhisperSearch, PromptWordsAndBytesTheListLacks) {
    vek_whisper w;
    const std::vector<std::string> words = {"h", "e", "he", "l", "lo", " ", " w", "o", "r", "d", "!", "\xEA\xB0\x80"};
    for (size_t i = 0; i < words.size(); ++i) w.word_ids.emplace(words[i], int32_t(i));
    const std::vector<std::pair<std::string, std::vector<int32_t>>> known = {
        {"hello world!", {2, 3, 4, 6, 7, 8, 3, 9, 10}},
        {"\xEA\xB0\x80", {11}},
        {"", {}},
    };
    testing::internal::CaptureStderr();
    for (const auto& [text, ids] : known) EXPECT_EQ(w.tokenize(text), ids) << text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // "z" and the Korean letter's last byte have no word: they are left out, and the log says so once.
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.tokenize("hez"), (std::vector<int32_t>{2}));
    EXPECT_EQ(w.tokenize("\xEA\xB0\x81 he"), (std::vector<int32_t>{5, 2}));
    EXPECT_EQ(w.tokenize("zzz"), (std::vector<int32_t>{}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "vek-whisper: "), 1u) << log;
    EXPECT_NE(log.find("0x7A"), std::string::npos) << log;
}

// The pick's kernels against plain loops: the largest score bit for bit (a NaN passed over), and the
// log-probabilities against softmax in double, barred and non-finite scores -inf, as are the slots past n
// up to the next multiple of 8.
TEST(WhisperSearch, LargestAndLogProbabilitiesMatchPlainLoops) {
    constexpr float minus_inf = -std::numeric_limits<float>::infinity();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> score(-30.0f, 12.0f);
    for (int32_t n : {1, 5, 8, 16, 17, 40, 51865}) {
        SCOPED_TRACE(n);
        std::vector<float> L(static_cast<size_t>(n));
        for (float& v : L) v = score(rng);
        for (int32_t i = 3; i < n; i += 5) L[size_t(i)] = minus_inf;  // barred
        if (n > 9) L[9] = std::numeric_limits<float>::quiet_NaN();
        if (n > 11) L[11] = std::numeric_limits<float>::infinity();
        for (int32_t from : {0, n / 3}) {
            float plain = minus_inf;
            for (int32_t i = from; i < n; ++i)
                if (!std::isnan(L[size_t(i)])) plain = std::max(plain, L[size_t(i)]);
            EXPECT_EQ(whisper_own::largest(L.data(), from, n), plain) << from;
        }
        if (n > 11) L[11] = 1.0f;  // a finite largest for the probabilities
        std::vector<float> logp(size_t(n + 8) / 8 * 8, 0.5f);
        whisper_own::log_probs(L.data(), n, logp.data());
        double m = -INFINITY, sum = 0;
        for (float v : L)
            if (std::isfinite(v)) m = std::max(m, double(v));
        for (float v : L)
            if (std::isfinite(v)) sum += std::exp(double(v) - m);
        for (size_t i = 0; i < size_t(n + 7) / 8 * 8; ++i) {
            if (i >= size_t(n) || !std::isfinite(L[i])) {
                EXPECT_EQ(logp[i], minus_inf) << i;
                continue;
            }
            const double want = double(L[i]) - m - std::log(sum);
            ASSERT_NEAR(logp[i], want, 4e-6 * std::max(1.0, std::fabs(want))) << i;
        }
    }
}

}  // namespace
