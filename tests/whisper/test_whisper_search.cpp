// The transcript search's prompt tokenizer: words cut greedily by the longest known word, and a byte that
// begins no word of the list is left out with one line in the log, however often it comes.
#include <gtest/gtest.h>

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

}  // namespace
