// For the update tests: a P-256 key pair that signs lists as the update lists are signed, and an HTTPS
// server on 127.0.0.1 with a certificate authority made at test time, serving scripted routes (ranges,
// cuts, stalls, statuses). Making the server points the program's test settings at it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/update.h"

namespace update_test {

// Two lowercase digits per byte, high half first, so byte 0x0a gives "0a" and n bytes always give
// 2n characters.
inline std::string hex_of(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += std::string{digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}

inline std::string sha_of(const std::string& text) {
    sha256 h;
    h.reset();
    h.feed(text.data(), text.size());
    return h.hex();
}

// A P-256 key pair of the test's own; signs texts as the update lists are signed.
struct Signer {
    // Owned here and freed with the object; signer() hands out a reference, so one key serves the
    // whole program.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ~Signer() { EVP_PKEY_free(key); }
    std::string public_hex() const {
        // The uncompressed point is a 0x04 byte, then X and Y of 32 bytes each. Leaving out the
        // first byte gives 64 bytes, or 128 hex digits.
        unsigned char point[65];
        size_t n = 0;
        EVP_PKEY_get_octet_string_param(key, "pub", point, sizeof point, &n);
        return hex_of(point + 1, 64);
    }
    // The raw r || s signature of text's SHA-256.
    std::string sign(const std::string& text) const {
        // EVP_PKEY_sign takes a finished digest and does not hash, so the hex of sha_of is turned
        // back into its 32 raw bytes.
        std::vector<uint8_t> hash;
        unhex(sha_of(text), hash);
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_sign_init(c);
        size_t len = 0;
        // With no output buffer this call only gives the largest size a signature can have. The
        // second call sets len to the true length, often shorter, which is why the parsing below
        // goes by len.
        EVP_PKEY_sign(c, nullptr, &len, hash.data(), 32);
        std::vector<unsigned char> der(len);
        EVP_PKEY_sign(c, der.data(), &len, hash.data(), 32);
        EVP_PKEY_CTX_free(c);
        // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy.
        const unsigned char* p = der.data();
        ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, long(len));
        unsigned char raw[64];
        // Padded on the left to 32 bytes: a short r or s would otherwise shift the halves of the
        // fixed 64-byte form.
        BN_bn2binpad(ECDSA_SIG_get0_r(s), raw, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(s), raw + 32, 32);
        ECDSA_SIG_free(s);
        return hex_of(raw, 64);
    }
    // The signature covers body exactly as given, its last newline included. Body must end in a
    // newline for "sig" to start a line of its own.
    std::string signed_list(const std::string& body) const { return body + "sig " + sign(body) + "\n"; }
};

inline Signer& signer() {
    static Signer s;
    // The comma expression sets the key at the first call only, so a key that a test puts there
    // later is not overwritten by further calls.
    static bool set = (morvel_update_public_key() = s.public_hex(), true);
    (void)set;
    return s;
}

// ---- a local HTTPS server ----

struct Tls {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = nullptr;
    X509* cert = nullptr;
    std::string ca_file;
    // Without an issuer the certificate names itself as issuer, and issuer_key must then be k's
    // own pair.
    static X509* make(EVP_PKEY* k, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
        X509* x = X509_new();
        // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), is_ca ? 1 : 2);
        // Valid from an hour ago until a day from now.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, k);
        X509_NAME* n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : n);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
        auto add = [&](int nid, const char* value) {
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(x, e, -1);
            X509_EXTENSION_free(e);
        };
        if (is_ca) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            // Clients match the host they connected to against these names, and an address needs
            // an IP entry.
            add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
            add(NID_basic_constraints, "CA:FALSE");
        }
        // Signing comes last, since the signature covers every field and extension set above.
        X509_sign(x, issuer_key, EVP_sha256());
        return x;
    }
    explicit Tls(const std::string& ca_path) {
        // The authority comes first: the server's certificate takes its issuer name and signature
        // from it. Only the authority's certificate is written out, for clients to trust.
        ca = make(ca_key, "Morvel test authority", nullptr, ca_key, true);
        cert = make(key, "127.0.0.1", ca, ca_key, false);
        ca_file = ca_path;
        FILE* f = std::fopen(ca_file.c_str(), "w");
        PEM_write_X509(f, ca);
        std::fclose(f);
    }
};

// What the server does for one path.
struct Route {
    std::string body;
    int status = 200;  // 0: answer ranges with 206, else this status with the whole body
    bool ignore_range = false;
    size_t cut_after = SIZE_MAX;  // close the connection after this many body bytes
    bool stall = false;           // send the headers, then nothing
    int pace_ms = 0;              // a pause after every 16 KiB sent
};

// One thread accepts and each connection gets a thread of its own, so a stalled answer holds up no
// other. m guards routes, seen and answers while these run.
struct Server {
    Tls tls;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    int fd = -1;
    int port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex m;
    std::map<std::string, Route> routes;
    std::vector<std::string> seen;  // "path range"
    std::vector<std::thread> answers;

    explicit Server(const std::string& ca_path) : tls(ca_path) {
        // An answer written to a client that hung up (a download the client cut off) must fail the write,
        // not end the test program.
        std::signal(SIGPIPE, SIG_IGN);
        SSL_CTX_use_certificate(ctx, tls.cert);
        SSL_CTX_use_PrivateKey(ctx, tls.key);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 16);
        // The port was left 0, so the system picked a free one; it is read back here.
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        setenv("MORVEL_UPDATE_TEST_HOST", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
        setenv("MORVEL_UPDATE_TEST_CA", tls.ca_file.c_str(), 1);
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);  // a proxy of the machine's must not stand between
        // Started last, as its connections use the context and the listening socket. Clients that
        // come earlier wait in the listen queue.
        thread = std::thread([this] { serve(); });
    }
    ~Server() {
        // The order matters: the flag ends stalls, the shutdown wakes accept, and once the
        // accepting thread is joined answers can grow no more and is walked without the lock.
        stopping = true;
        shutdown(fd, SHUT_RDWR);
        close(fd);
        thread.join();
        for (std::thread& t : answers) t.join();
        SSL_CTX_free(ctx);
    }
    void route(const std::string& path, Route r) {
        std::lock_guard l(m);
        routes[path] = std::move(r);
    }
    void serve() {
        for (;;) {
            const int c = accept(fd, nullptr, nullptr);
            if (c < 0) return;
            std::lock_guard l(m);
            answers.emplace_back([this, c] { answer(c); });
        }
    }
    void answer(int c) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, size_t(n));
            }
            // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters
            // from 4.
            const size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
            const std::string path = req.substr(sp + 1, sp2 - sp - 1);
            int64_t from = -1;
            const size_t r = req.find("Range: bytes=");
            // The 13 skips "Range: bytes="; atoll stops at the dash, so "500-" gives 500 and an
            // end is not looked at. Without a range from stays -1.
            if (r != std::string::npos) from = std::atoll(req.c_str() + r + 13);
            Route route;
            bool known;
            {
                std::lock_guard l(m);
                seen.push_back(path + " " + std::to_string(from));
                known = routes.count(path) != 0;
                // Copied, so the lock is not held while sending and a test may replace the route
                // meanwhile.
                if (known) route = routes[path];
            }
            std::string head, body;
            if (!known) {
                head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n";
            } else if (route.status != 200) {
                // Any status but 200 goes out with an empty body.
                head = "HTTP/1.1 " + std::to_string(route.status) + " Something\r\nContent-Length: 0\r\n";
            } else if (from > 0 && !route.ignore_range) {
                // A start past the end is clamped: of 10 bytes, 4 leaves 6 and 12 leaves none. A
                // range from 0 gets the whole body with 200 instead.
                body = route.body.substr(size_t(std::min<int64_t>(from, int64_t(route.body.size()))));
                head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
            } else {
                body = route.body;
                head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
            }
            head += "Connection: close\r\n\r\n";
            SSL_write(ssl, head.data(), int(head.size()));
            size_t sent = 0;
            // The headers have already promised the full length, so a cut or stall looks to the
            // client like a broken transfer. With cut_after 20000 and a longer body, the writes
            // are 16384 and 3616 bytes.
            const size_t limit = route.stall ? 0 : std::min(route.cut_after, body.size());
            while (sent < limit) {
                const int n = SSL_write(ssl, body.data() + sent, int(std::min<size_t>(16384, limit - sent)));
                if (n <= 0) break;
                sent += size_t(n);
                if (route.pace_ms) std::this_thread::sleep_for(std::chrono::milliseconds(route.pace_ms));
            }
            // Holds the connection open for up to 600 x 50 ms = 30 s, or until the server is being
            // destroyed.
            if (route.stall)
                for (int i = 0; i < 600 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        close(c);
    }
};

// The same seed gives the same bytes, and a longer string begins with the shorter one. The top
// byte is taken because the low bits of such a generator repeat soon. Seed 0 starts with 0x41.
inline std::string bytes_of(size_t n, int seed) {
    std::string s(n, '\0');
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return s;
}

// A file that cannot be opened gives "".
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces what the file held; the temporary stream closes at the end of the statement, so the
// text is written out on return.
inline void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace update_test
