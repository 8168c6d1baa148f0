// SHA-256, ECDSA P-256 checks and random bytes over OpenSSL's libcrypto (the raw r and s turned into
// the DER form OpenSSL verifies).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>

#include "os/crypto.h"

// Keeps a running SHA-256 digest and offers one-shot signature and random-byte helpers; true means
// success. A digest goes through reset, feed as often as needed, then finish. These share ctx,
// which is null while no digest is running: feed then does nothing and finish returns false.
bool os_sha256::reset() {
    close();
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (!c) return false;
    if (EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(c);
        return false;
    }
    ctx = c;
    return true;
}

void os_sha256::feed(const void* data, size_t n) {
    if (ctx && n) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, n);
}

bool os_sha256::finish(unsigned char out[32]) {
    if (!ctx) return false;
    unsigned int len = 0;
    const bool ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), out, &len) == 1 && len == 32;
    close();
    return ok;
}

void os_sha256::close() {
    if (ctx) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
    ctx = nullptr;
}

bool os_ecdsa_p256_verify(const unsigned char sig[64], const unsigned char hash[32], const unsigned char key[64]) {
    unsigned char point[65];
    // 0x04 marks an uncompressed point: this byte, 32 of x and 32 of y make the 65.
    point[0] = 0x04;
    std::copy(key, key + 64, point + 1);
    bool ok = false;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* vctx = nullptr;
    ECDSA_SIG* es = ECDSA_SIG_new();
    unsigned char* der = nullptr;
    BIGNUM* r = BN_bin2bn(sig, 32, nullptr);
    BIGNUM* s = BN_bin2bn(sig + 32, 32, nullptr);
    // ECDSA_SIG_set0 comes last because it takes over r and s; if an earlier step fails, both are
    // still freed below.
    if (bld && from && es && r && s &&
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(bld)) && EVP_PKEY_fromdata_init(from) == 1 &&
        EVP_PKEY_fromdata(from, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1 && ECDSA_SIG_set0(es, r, s) == 1) {
        r = s = nullptr;  // owned by the signature now
        // The DER length varies: an integer with its top bit set gains a zero byte, so the longest
        // form is 2 + 2 * (2 + 33) = 72 bytes.
        const int der_len = i2d_ECDSA_SIG(es, &der);
        vctx = EVP_PKEY_CTX_new(pkey, nullptr);
        // A mismatch gives 0 and an error can give a negative value, so only 1 counts.
        ok = der_len > 0 && vctx && EVP_PKEY_verify_init(vctx) == 1 &&
             EVP_PKEY_verify(vctx, der, size_t(der_len), hash, 32) == 1;
    }
    BN_free(r);
    BN_free(s);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

// RAND_bytes takes its length as an int, so a larger n is refused before the cast.
bool os_random_bytes(void* out, size_t n) {
    return n <= 0x7fffffff && RAND_bytes(static_cast<unsigned char*>(out), int(n)) == 1;
}
