// The update lists' checks and the setup's tokens: SHA-256, ECDSA P-256 signatures and random bytes
// (OpenSSL's libcrypto on Linux; CNG on Windows).
#pragma once
#include <cstddef>

// SHA-256 in pieces: reset, feed, finish. Each is false when the system's hashing failed.
class os_sha256 {
public:
    os_sha256() = default;
    ~os_sha256() { close(); }
    os_sha256(const os_sha256&) = delete;
    os_sha256& operator=(const os_sha256&) = delete;
    bool reset();
    void feed(const void* data, size_t n);
    // The 32-byte digest; the hash must be reset before it is fed again.
    bool finish(unsigned char out[32]);
    void close();

private:
    void* ctx = nullptr;
};

// True when sig (r then s, 32 bytes each, big-endian) is a valid ECDSA P-256 signature of the 32-byte
// hash for the public key (X then Y, 32 bytes each, big-endian).
bool os_ecdsa_p256_verify(const unsigned char sig[64], const unsigned char hash[32], const unsigned char key[64]);

// n bytes from the system's secure random generator; false when it gives none.
bool os_random_bytes(void* out, size_t n);
