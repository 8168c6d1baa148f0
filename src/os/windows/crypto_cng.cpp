// SHA-256, ECDSA P-256 checks and random bytes over CNG (bcrypt): the hash through the "SHA256"
// provider, the signature through "ECDSA_P256" with the public key imported as an ECCPUBLICBLOB and the
// raw r and s checked against the digest as they stand.
#include <windows.h>
#include <bcrypt.h>

#include <cstring>

#include "os/crypto.h"

namespace {

// The provider and the hash object of one running SHA-256; either may be null after a failure.
struct cng_hash {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

bool ok(NTSTATUS s) { return s >= 0; }

}  // namespace

bool os_sha256::reset() {
    close();
    auto* h = new cng_hash;
    ctx = h;
    if (!ok(BCryptOpenAlgorithmProvider(&h->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        h->alg = nullptr;
        return false;
    }
    if (!ok(BCryptCreateHash(h->alg, &h->hash, nullptr, 0, nullptr, 0, 0))) {
        h->hash = nullptr;
        return false;
    }
    return true;
}

void os_sha256::feed(const void* data, size_t n) {
    auto* h = static_cast<cng_hash*>(ctx);
    if (!h || !h->hash) return;
    // CNG takes at most 4 GiB - 1 per call.
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ULONG part = n > 0x40000000u ? 0x40000000u : ULONG(n);
        if (!ok(BCryptHashData(h->hash, const_cast<PUCHAR>(p), part, 0))) {
            BCryptDestroyHash(h->hash);  // a hash that missed bytes must never give a digest
            h->hash = nullptr;
            return;
        }
        p += part;
        n -= part;
    }
}

bool os_sha256::finish(unsigned char out[32]) {
    auto* h = static_cast<cng_hash*>(ctx);
    const bool done = h && h->hash && ok(BCryptFinishHash(h->hash, out, 32, 0));
    close();
    return done;
}

void os_sha256::close() {
    auto* h = static_cast<cng_hash*>(ctx);
    if (!h) return;
    if (h->hash) BCryptDestroyHash(h->hash);
    if (h->alg) BCryptCloseAlgorithmProvider(h->alg, 0);
    delete h;
    ctx = nullptr;
}

bool os_ecdsa_p256_verify(const unsigned char sig[64], const unsigned char hash[32], const unsigned char key[64]) {
    // BCRYPT_ECCKEY_BLOB: the magic "ECS1" and the coordinate length, then X and Y.
    unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
    BCRYPT_ECCKEY_BLOB head{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    std::memcpy(blob, &head, sizeof head);
    std::memcpy(blob + sizeof head, key, 64);
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) return false;
    BCRYPT_KEY_HANDLE k = nullptr;
    bool good = false;
    if (ok(BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &k, blob, sizeof blob, 0))) {
        good = BCryptVerifySignature(k, nullptr, const_cast<PUCHAR>(hash), 32, const_cast<PUCHAR>(sig), 64, 0) == 0;
        BCryptDestroyKey(k);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
    return good;
}

bool os_random_bytes(void* out, size_t n) {
    return n <= 0xffffffffu &&
           BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), ULONG(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}
