// HTTPS over WinHTTP (see https.h): one session per request with the system's proxy (automatic, else the
// default), TLS 1.2 or newer with the system's certificate checks, an open-ended byte range, the status
// checked before any body is kept, the body read in 64 KiB blocks. A given authority file (tests) is the
// only root the server's chain may end in: the chain is then checked here, name included, before the
// answer is read.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "os/https.h"
#include "text.h"

namespace {

// Closes a WinHTTP handle when it goes.
struct internet {
    HINTERNET h = nullptr;
    ~internet() {
        if (h) WinHttpCloseHandle(h);
    }
};

os_https_result failed(os_https_stage stage, DWORD code) {
    os_https_result out;
    out.stage = stage;
    out.code = long(code);
    return out;
}

// True when the server's certificate chains up to the authority in the PEM file and names the host.
bool chain_ends_in(HINTERNET request, const std::string& ca_file, const std::wstring& host) {
    std::ifstream f(os_wide(ca_file).c_str(), std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    const std::string pem = text.str();
    DWORD n = 0;
    if (pem.empty() ||
        !CryptStringToBinaryA(pem.c_str(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr))
        return false;
    std::vector<BYTE> der(n);
    if (!CryptStringToBinaryA(pem.c_str(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &n, nullptr,
                              nullptr))
        return false;
    PCCERT_CONTEXT server = nullptr;
    DWORD size = sizeof server;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server) return false;
    // The chain is built with the authority at hand; it must end in exactly that certificate, with no
    // fault but the root's being unknown to the system, and name the host (dates and usage checked too).
    bool good = false;
    HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT ca = nullptr;
    if (roots &&
        CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING, der.data(), n, CERT_STORE_ADD_ALWAYS, &ca)) {
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (CertGetCertificateChain(nullptr, server, nullptr, roots, &para, 0, nullptr, &chain)) {
            const CERT_SIMPLE_CHAIN* simple = chain->cChain == 1 ? chain->rgpChain[0] : nullptr;
            const CERT_CONTEXT* last =
                simple && simple->cElement ? simple->rgpElement[simple->cElement - 1]->pCertContext : nullptr;
            std::wstring name = host;
            SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
            ssl.cbSize = sizeof ssl;
            ssl.dwAuthType = AUTHTYPE_SERVER;
            ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            ssl.pwszServerName = name.data();
            CERT_CHAIN_POLICY_PARA policy{};
            policy.cbSize = sizeof policy;
            policy.pvExtraPolicyPara = &ssl;
            CERT_CHAIN_POLICY_STATUS status{};
            status.cbSize = sizeof status;
            good = last && last->cbCertEncoded == ca->cbCertEncoded &&
                   std::memcmp(last->pbCertEncoded, ca->pbCertEncoded, ca->cbCertEncoded) == 0 &&
                   (chain->TrustStatus.dwErrorStatus & ~DWORD(CERT_TRUST_IS_UNTRUSTED_ROOT)) == 0 &&
                   CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
                   status.dwError == 0;
            CertFreeCertificateChain(chain);
        }
        CertFreeCertificateContext(ca);
    }
    if (roots) CertCloseStore(roots, 0);
    CertFreeCertificateContext(server);
    return good;
}

}  // namespace

os_https_result os_https_get(const os_https_request& r, const std::function<bool(unsigned)>& status_ok,
                             const std::function<bool(const char*, size_t)>& on_data) {
    internet session;
    session.h =
        WinHttpOpen(L"Morvel", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session.h)  // before Windows 8.1: the proxy the system was given
        session.h = WinHttpOpen(L"Morvel", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session.h) return failed(os_https_stage::open, GetLastError());
    WinHttpSetTimeouts(session.h, 15000, r.connect_timeout_s * 1000, r.send_timeout_s * 1000,
                       r.receive_timeout_s * 1000);
    // Older protocols are never spoken, whatever the system's defaults (older systems still offer TLS 1.0).
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // a system that knows no TLS 1.3
        WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }

    // host, or host:port (tests); port 443 otherwise.
    std::string host = r.host;
    INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(':') == colon) {
        const int p = std::atoi(host.c_str() + colon + 1);
        if (p <= 0 || p > 65535) return failed(os_https_stage::connect, ERROR_INVALID_PARAMETER);
        port = INTERNET_PORT(p);
        host.resize(colon);
    }
    const std::wstring whost = os_wide(host), wpath = os_wide(r.path);
    if (whost.empty() || wpath.empty() || wpath[0] != L'/')
        return failed(os_https_stage::connect, ERROR_INVALID_PARAMETER);
    internet connection, request;
    connection.h = WinHttpConnect(session.h, whost.c_str(), port, 0);
    if (!connection.h) return failed(os_https_stage::connect, GetLastError());
    request.h = WinHttpOpenRequest(connection.h, L"GET", wpath.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!request.h) return failed(os_https_stage::connect, GetLastError());
    // Redirects are not followed: every file comes from the update server itself.
    DWORD no_redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &no_redirects, sizeof no_redirects);
    if (r.offset > 0) {
        const std::wstring range = L"Range: bytes=" + std::to_wstring(r.offset) + L"-\r\n";
        if (!WinHttpAddRequestHeaders(request.h, range.c_str(), DWORD(-1), WINHTTP_ADDREQ_FLAG_ADD))
            return failed(os_https_stage::connect, GetLastError());
    }
    if (!r.ca_file.empty()) {  // the system's roots do not count; the chain is checked below instead
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        WinHttpSetOption(request.h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
    if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.h, nullptr))
        return failed(os_https_stage::answer, GetLastError());
    if (!r.ca_file.empty() && !chain_ends_in(request.h, r.ca_file, whost))
        return failed(os_https_stage::answer, ERROR_WINHTTP_SECURE_INVALID_CA);

    os_https_result out;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        status = 0;
    out.status = unsigned(status);
    if (!status_ok(out.status)) {
        out.stage = os_https_stage::status;
        return out;
    }
    std::string block(65536, '\0');
    for (;;) {
        DWORD got = 0;
        if (!WinHttpReadData(request.h, block.data(), DWORD(block.size()), &got)) {
            out.stage = os_https_stage::cut;
            out.code = long(GetLastError());
            return out;
        }
        if (got == 0) break;
        if (!on_data(block.data(), got)) {
            out.stage = os_https_stage::stopped;
            return out;
        }
    }
    out.stage = os_https_stage::done;
    return out;
}
