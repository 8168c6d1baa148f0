// For the Windows update tests: a P-256 key pair made with CNG that signs texts as the update lists are
// signed (the raw r and s of the text's SHA-256).
#pragma once
#include <windows.h>
#include <bcrypt.h>

#include <string>
#include <vector>

#include "app/update.h"

// A P-256 key made with CNG that signs texts as the update lists are signed (raw r and s).
struct cng_signer {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    cng_signer() {
        BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
        BCryptGenerateKeyPair(alg, &key, 256, 0);
        BCryptFinalizeKeyPair(key, 0);
    }
    ~cng_signer() {
        BCryptDestroyKey(key);
        BCryptCloseAlgorithmProvider(alg, 0);
    }
    std::string public_hex() const {
        unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
        ULONG n = 0;
        BCryptExportKey(key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob, sizeof blob, &n, 0);
        return to_hex(blob + sizeof(BCRYPT_ECCKEY_BLOB), 64);
    }
    std::string signed_list(const std::string& body) const {
        sha256 h;
        h.reset();
        h.feed(body.data(), body.size());
        std::vector<uint8_t> hash;
        unhex(h.hex(), hash);
        unsigned char sig[64];
        ULONG n = 0;
        BCryptSignHash(key, nullptr, hash.data(), 32, sig, sizeof sig, &n, 0);
        return body + "sig " + to_hex(sig, n) + "\n";
    }
};
