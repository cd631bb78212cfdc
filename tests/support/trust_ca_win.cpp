// windows_trust_ca CA.der: adds a certificate authority to the current user's root
// store, so that WinHTTP trusts the stand-in's certificate. scripts/test-windows
// runs it in the throw-away Wine prefix it makes for each run; never run it on a
// real machine.
#include <cstdio>
#include <filesystem>

#include <windows.h>
#include <wincrypt.h>

#include "common/files.hpp"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: windows_trust_ca CA.der\n");
        return 2;
    }
    try {
        const std::string der = quiltarium::read_file(std::filesystem::path(argv[1]));
        HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (!store) throw std::runtime_error("cannot open the root store");
        const BOOL added = ::CertAddEncodedCertificateToStore(
            store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
            CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        ::CertCloseStore(store, 0);
        if (!added) throw std::runtime_error("cannot add the certificate (error " + std::to_string(::GetLastError()) + ")");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "windows_trust_ca: %s\n", e.what());
        return 1;
    }
    return 0;
}
