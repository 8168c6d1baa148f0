// Random bytes from CNG's system generator. Hashing and signature checks for the update lists (CNG as
// well) are not built yet on Windows: they fail, so no update list is ever taken as signed.
#include <windows.h>
#include <bcrypt.h>

#include "os/crypto.h"

bool os_sha256::reset() { return false; }
void os_sha256::feed(const void*, size_t) {}
bool os_sha256::finish(unsigned char*) { return false; }
void os_sha256::close() {}

bool os_ecdsa_p256_verify(const unsigned char*, const unsigned char*, const unsigned char*) { return false; }

bool os_random_bytes(void* out, size_t n) {
    return n <= 0xffffffffu &&
           BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), ULONG(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}
