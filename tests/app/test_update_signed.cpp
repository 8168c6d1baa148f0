// The update lists' cryptography on both systems (OpenSSL on Linux, CNG on Windows) against fixed
// vectors made outside the program: SHA-256 of the standard test texts fed in uneven pieces, and lists
// signed once with a P-256 key whose public half is below, accepted as signed and refused when a byte
// of the text, the signature or the key changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/update.h"

namespace {

const std::string key =
    "a4476fd74d9c47e850f1353d0bddd2c9ff149f319de8dad70836c57dde74a85a"
    "a42824c2a4fd0eee6309b910c6610c0986070fcb862f71027ad3b9eff2b7a539";
const std::string A(64, 'a'), B(64, 'b');
// Signed by OpenSSL's command line over the text's SHA-256; the signatures' r and s as they stand.
const std::string first_body = "morvel-update 1\nversion 2.0.1\nfile silero_vad.safetensors " + A +
                               " 100 /download/update/vad-2.0.1\nfile orsek.gguf " + B + " 67108865 - " + A + " " + B +
                               "\n";
const std::string first_sig =
    "3e64b6b8819f0bd376f5af987eec5f328baad6be539f5aff3c61b4a8ddecad9d"
    "27c1c2f622f71d45db9616caef70d994ebd70f65d73f5205c1b635c2b9a812d3";
const std::string second_body =
    "morvel-update 2\r\nversion 2.0.1\r\nfile gemma.gguf " + A + " 7 /download/update/gemma\r\nfuture words here\r\n";
const std::string second_sig =
    "d5ade5e6241d12fb91a4a1cee735d42c5f67cfe78f1fb0a7a45c393ee606d647"
    "5c7620e9cc5a02d8a7f0e55afe94c0dc53003d8612db3e87828b0328151cc0e2";

std::string sha_in_pieces(const std::string& text, size_t piece) {
    sha256 h;
    EXPECT_EQ(h.reset(), 0);
    for (size_t at = 0; at < text.size(); at += piece) h.feed(text.data() + at, std::min(piece, text.size() - at));
    return h.hex();
}

TEST(UpdateCrypto, Sha256Vectors) {
    const std::string million(1000000, 'a');
    struct Case {
        std::string text;
        size_t piece;
        const char* want;
    } cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, 4093, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {million, million.size(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(sha_in_pieces(c.text, c.piece), c.want) << c.text.substr(0, 20);

    // Finished once: the object gives nothing more until it is reset, and a reset starts afresh.
    sha256 h;
    ASSERT_EQ(h.reset(), 0);
    h.feed("abc", 3);
    EXPECT_EQ(h.hex(), cases[1].want);
    h.feed("abc", 3);
    EXPECT_EQ(h.hex(), "");
    ASSERT_EQ(h.reset(), 0);
    h.feed("ab", 2);
    ASSERT_EQ(h.reset(), 0);
    h.feed("abc", 3);
    EXPECT_EQ(h.hex(), cases[1].want);
}

TEST(UpdateCrypto, SignedListsFromOutside) {
    const std::string kept = morvel_update_public_key();
    morvel_update_public_key() = key;
    struct Case {
        const char* name;
        std::string text;
        int kind;
        std::string error;  // empty: accepted
    };
    auto changed = [](std::string t, size_t at) {
        t[at] ^= 1;
        return t;
    };
    const std::string first = first_body + "sig " + first_sig + "\n";
    const std::string second = second_body + "sig " + second_sig + "\r\n";
    std::string other_sig = first_sig;
    other_sig[63] = other_sig[63] == '0' ? '1' : '0';  // r changed in its last byte
    const std::vector<Case> cases = {
        {"first list", first, 1, ""},
        {"second list, CRLF, an unknown line", second, 2, ""},
        {"a byte of the text", changed(first, 30), 1, "the signature does not match"},
        {"r changed", first_body + "sig " + other_sig + "\n", 1, "the signature does not match"},
        {"the other list's signature", first_body + "sig " + second_sig + "\n", 1, "the signature does not match"},
        {"upper-case signature", first_body + "sig " + std::string(first_sig).replace(0, 2, "3E") + "\n", 1,
         "the signature does not match"},
    };
    for (const Case& c : cases) {
        list l;
        std::string error;
        EXPECT_EQ(parse_list(c.text, l, error, c.kind), c.error.empty()) << c.name << ": " << error;
        EXPECT_EQ(error, c.error) << c.name;
    }
    list l;
    std::string error;
    ASSERT_TRUE(parse_list(first, l, error, 1)) << error;
    EXPECT_EQ(l.version, "2.0.1");
    ASSERT_EQ(l.files.size(), 2u);
    EXPECT_EQ(l.files[1].pieces, (std::vector<std::string>{A, B}));
    ASSERT_TRUE(parse_list(second, l, error, 2)) << error;
    ASSERT_EQ(l.files.size(), 1u);
    EXPECT_EQ(l.files[0].name, "gemma.gguf");

    // Another key (X changed, no longer a point of the curve; Y changed, another point or none).
    for (size_t at : {size_t(0), size_t(127)}) {
        morvel_update_public_key() = key;
        morvel_update_public_key()[at] = key[at] == 'a' ? 'b' : 'a';
        EXPECT_FALSE(parse_list(first, l, error, 1)) << at;
        EXPECT_EQ(error, "the signature does not match");
    }
    morvel_update_public_key() = kept;
}

}  // namespace
