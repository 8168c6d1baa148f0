// The voice engine's error type, its quoting and number-syntax helpers, and UTF-8 reading.
#include <gtest/gtest.h>

#include <cmath>

#include "error.h"
#include "utils.h"

namespace {

using stts::Error;
using stts::ErrorKind;
using stts::IoError;
using stts::IoKind;
using stts::tensor::TensorError;

// Each row pairs an error made by one factory with its expected kind and exact text. The loop
// reads that text three ways, by text(), by what() and by what() through a std::exception
// reference, so a wording change in the library has to be repeated here to the letter.
TEST(SttsError, KindsDisplayTheirTexts) {
    struct Case {
        Error error;
        ErrorKind kind;
        const char* text;
    };
    // The budget row gives the needed count first and the primed one second. The frame count
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value: printed through a
    // signed type it would come out as -1.
    const Case cases[] = {
        {Error::unknown_voice("bob", {"default", "alto"}), ErrorKind::UnknownVoice,
         "no voice 'bob' is registered; this model has default, alto"},
        {Error::budget_too_small(300, 200), ErrorKind::BudgetTooSmall,
         "needs a KV budget of 300 but the session was primed with 200; build the session with a larger "
         "max_seq_len, or split the text"},
        {Error::voice_prompt_too_long(18446744073709551615ull, 0), ErrorKind::VoicePromptTooLong,
         "the voice prompt alone is 18446744073709551615 frames, which does not fit a KV budget of 0; build "
         "the session with a larger max_seq_len, or use a shorter voice prompt"},
        {Error::invalid_argument("bad"), ErrorKind::InvalidArgument, "bad"},
        {Error::not_found("no such voice file"), ErrorKind::NotFound, "no such voice file"},
        {Error::unsupported("f16 weights"), ErrorKind::Unsupported, "f16 weights"},
        {Error::invalid_data(std::string("short file")), ErrorKind::InvalidData, "short file"},
        {Error::busy("in use"), ErrorKind::Busy, "in use"},
        {Error::io(IoError{IoKind::PermissionDenied, "cannot open x: Permission denied", {}}), ErrorKind::Io,
         "cannot open x: Permission denied"},
        {Error::from(TensorError::message("shape mismatch")), ErrorKind::Tensor, "shape mismatch"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
        const std::exception& as_base = c.error;  // display through a reference
        EXPECT_STREQ(as_base.what(), c.text);
        // The two kinds left out can carry a cause taken from the error they wrap, which the next
        // test checks. Every other row must report none.
        if (c.kind != ErrorKind::Io && c.kind != ErrorKind::Tensor) {
            EXPECT_FALSE(c.error.cause());
        }
    }
    // With no voices to list the sentence just stops after "has ", trailing space included; the
    // empty list is not an error of its own.
    EXPECT_EQ(Error::unknown_voice("bob", {}).text(), "no voice 'bob' is registered; this model has ");
}

TEST(SttsError, TensorErrorsConvertBothWays) {
    // An I/O error under two context wrappers: kind Io, the I/O kind kept, the whole chain's text.
    const TensorError chain = TensorError::context(
        "loading model.safetensors",
        TensorError::context("reading header", TensorError::io(IoError{IoKind::NotFound, "No such file", {}})));
    const Error io = Error::from(chain);
    ASSERT_EQ(io.kind(), ErrorKind::Io);
    // The ASSERT ends the test here on null, so the next line cannot follow a null pointer.
    ASSERT_NE(io.io_error(), nullptr);
    EXPECT_EQ(io.io_error()->kind, IoKind::NotFound);
    EXPECT_EQ(io.text(), "loading model.safetensors: reading header: No such file");

    // Anything else stays a tensor error, whose cause is the wrapped error.
    const TensorError shape = TensorError::context("matmul", TensorError::message("shapes (2, 3) and (4, 5)"));
    const Error t = Error::from(shape);
    ASSERT_EQ(t.kind(), ErrorKind::Tensor);
    EXPECT_EQ(t.text(), "matmul: shapes (2, 3) and (4, 5)");
    // The cause is the text one level further in: the full text without its leading "matmul: ".
    EXPECT_EQ(t.cause(), "shapes (2, 3) and (4, 5)");

    // Back into the tensor layer.
    EXPECT_EQ(t.to_tensor().text(), shape.text());
    // The kind is checked besides the text because a conversion that flattened the chain into one
    // message would give the same text but lose the wrapper.
    EXPECT_EQ(t.to_tensor().kind(), TensorError::Kind::Context);
    const TensorError back_io = io.to_tensor();
    ASSERT_NE(back_io.io_error(), nullptr);
    EXPECT_EQ(back_io.io_error()->kind, IoKind::NotFound);
    // A kind that the tensor layer has no counterpart for crosses over as a plain message with its
    // text unchanged.
    const TensorError plain = Error::budget_too_small(5, 4).to_tensor();
    EXPECT_EQ(plain.kind(), TensorError::Kind::Message);
    EXPECT_EQ(plain.text(), Error::budget_too_small(5, 4).text());

    // The I/O error's own cause is reported as the cause.
    const Error with_cause = Error::io(IoError{IoKind::Other, "read failed", std::string("disk gone")});
    EXPECT_EQ(with_cause.cause(), "disk gone");
}

TEST(SttsError, ErrorsFromErrno) {
    EXPECT_EQ(IoError::from_errno(ENOENT, "cannot open a").kind, IoKind::NotFound);
    EXPECT_EQ(IoError::from_errno(EACCES, "x").kind, IoKind::PermissionDenied);
    // An errno without a kind of its own falls to Other instead of failing.
    EXPECT_EQ(IoError::from_errno(EIO, "x").kind, IoKind::Other);
    // The message is the caller's context, a colon and a space, then the system's own wording for
    // the errno, so this comparison also depends on the platform's text.
    EXPECT_EQ(IoError::from_errno(ENOENT, "cannot open a").message, "cannot open a: No such file or directory");
}

TEST(SttsQuoted, EscapesAsMessagesShowThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"config.json", "\"config.json\""},
        {"a \"b\" c", "\"a \\\"b\\\" c\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"it's", "\"it's\""},
        {"tab\tnew\nret\r", "\"tab\\tnew\\nret\\r\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"caf\xc3\xa9 \xed\x95\x9c", "\"caf\xc3\xa9 \xed\x95\x9c\""},  // printable letters stay
        {"a\xc2\xa0z", "\"a\\u{a0}z\""},                             // no-break space
        {"e\xcc\x81", "\"e\\u{301}\""},                              // combining acute
        {"\xe2\x80\x8b", "\"\\u{200b}\""},                            // zero-width space (format)
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},               // emoji
        {"bad\xff", "\"bad\xef\xbf\xbd\""},                           // invalid byte
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(stts::quoted(in), out) << in;
}

TEST(SttsQuoted, PathsAsTheUserWritesThem) {
    // Backslashes and quotes as they stand (a Windows path keeps single separators); what a terminal
    // would act on is still escaped.
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\\xeb\xaf\xbc\xec\x88\x98\\sirel\\config.json", "\"C:\\Users\\\xeb\xaf\xbc\xec\x88\x98\\sirel\\config.json\""},
        {"\\\\server\\share\\config.json", "\"\\\\server\\share\\config.json\""},
        {"/home/a/we\"ird.json", "\"/home/a/we\"ird.json\""},
        {"/tmp/new\nline\t.json", "\"/tmp/new\\nline\\t.json\""},
        {"/tmp/\x1b[31m.json", "\"/tmp/\\u{1b}[31m.json\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(stts::quoted_path(in), out) << in;
}

TEST(SttsParseNumber, AcceptsTheNumberSyntaxOnly) {
    // Values outside the range of a double are accepted, not refused: 1e400 becomes infinity and
    // 1e-400 becomes 0. Leading zeros do not mean octal, so "007" is 7, and a digit is needed on
    // just one side of the point.
    const std::pair<const char*, double> good[] = {
        {"0", 0},     {"42", 42},         {"-1.5", -1.5},  {"+2", 2},       {".5", 0.5},     {"5.", 5},
        {"1e3", 1e3}, {"1E-2", 0.01},     {"2.5e+1", 25},  {"007", 7},      {"1e400", HUGE_VAL},
        {"-1e400", -HUGE_VAL}, {"1e-400", 0}, {"0.000001e-400", 0}, {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL},
        {"INF", HUGE_VAL},
    };
    for (const auto& [text, value] : good) {
        auto v = stts::parse_number(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(*v, value) << text;
    }
    // NaN compares unequal even to itself, so it cannot sit in the table above and is tested with
    // isnan.
    auto nan = stts::parse_number("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
    // The whole text must be a number: "nan1" and "1e5.0" start with a valid one but leave
    // characters over. Leading space and hexadecimal, which strtod would take, are refused, and so
    // is the last entry, a digit outside ASCII.
    const char* bad[] = {"", "-", "+", ".", "e5", "1e", "1e+", " 1", "1 ", "0x10", "1_000", "1,5", "--1",
                         "1.2.3", "infinit", "nan1", "1e5.0", "١"};
    for (const char* text : bad) EXPECT_FALSE(stts::parse_number(text)) << text;
}

TEST(SttsUtf8, IllFormedPartsBecomeOneReplacementEach) {
    // One replacement stands for the longest run that could still begin a valid character. The
    // bytes e2 82 begin a three-byte character, so together they give one. After ed the next byte
    // may be at most 9f, so a0 cannot follow and each of the three bytes gives its own; f4 90
    // fails likewise, since f4 allows at most 8f.
    const std::pair<std::string, std::u32string> cases[] = {
        {"", U""},
        {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"a\u00e9\u20ac\U0001F600"},
        {"\xff", U"\uFFFD"},
        {"\x80\x80", U"\uFFFD\uFFFD"},              // stray continuation bytes
        {"\xc3", U"\uFFFD"},                        // truncated at the end
        {"\xe2\x82", U"\uFFFD"},                    // one maximal prefix
        {"\xe2\x82x", U"\uFFFDx"},
        {"\xc0\xaf", U"\uFFFD\uFFFD"},              // overlong
        {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},    // surrogate
        {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xf0\x9f\x98", U"\uFFFD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(stts::utf8_decode(in), out);
    EXPECT_EQ(stts::utf8_encode(U"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
}

}  // namespace
