// libFuzzer target for the update lists: the input (after its first byte, which picks the list's kind)
// is signed with a key made here, so every input reaches the line reader; the same bytes unsigned, or
// with a damaged signature, must be refused. Nothing may crash, and a list that is taken keeps the
// format's rules.
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "app/update.h"

namespace {

EVP_PKEY* key() {
    static EVP_PKEY* k = [] {
        EVP_PKEY* p = EVP_EC_gen("P-256");
        unsigned char point[65];
        size_t n = 0;
        EVP_PKEY_get_octet_string_param(p, "pub", point, sizeof point, &n);
        static const char* d = "0123456789abcdef";
        std::string hex;
        for (int i = 1; i < 65; ++i) hex += std::string{d[point[i] >> 4], d[point[i] & 15]};
        morvel_update_public_key() = hex;
        return p;
    }();
    return k;
}

std::string sign(const std::string& body) {
    sha256 h;
    h.reset();
    h.feed(body.data(), body.size());
    std::vector<uint8_t> hash;
    unhex(h.hex(), hash);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key(), nullptr);
    EVP_PKEY_sign_init(c);
    size_t len = 0;
    EVP_PKEY_sign(c, nullptr, &len, hash.data(), 32);
    std::vector<unsigned char> der(len);
    EVP_PKEY_sign(c, der.data(), &len, hash.data(), 32);
    EVP_PKEY_CTX_free(c);
    const unsigned char* p = der.data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, long(len));
    unsigned char raw[64];
    BN_bn2binpad(ECDSA_SIG_get0_r(s), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), raw + 32, 32);
    ECDSA_SIG_free(s);
    static const char* d = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : raw) hex += std::string{d[b >> 4], d[b & 15]};
    return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    key();
    const int kind = data[0] & 1 ? 2 : 1;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!body.empty() && body.back() != '\n') body += '\n';
    list l;
    std::string error;
    if (parse_list(body, l, error, kind) && body.find("\nsig ") == std::string::npos) std::abort();  // unsigned
    const std::string text = body + "sig " + sign(body) + "\n";
    if (parse_list(text, l, error, kind)) {
        if (l.version.empty() || l.version.size() > 40) std::abort();
        for (const entry& e : l.files) {
            if (e.size < 1 || e.sha.size() != 64) std::abort();
            if (e.path == "-" ? int64_t(e.pieces.size()) != (e.size + update_piece_bytes - 1) / update_piece_bytes
                              : e.path.rfind("/download/update/", 0) != 0)
                std::abort();
        }
    } else if (error.empty()) {
        std::abort();
    }
    std::string damaged = text;
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == '0' ? '1' : '0';
    if (parse_list(damaged, l, error, kind)) std::abort();
    return 0;
}
