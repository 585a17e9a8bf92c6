/*
 * Makes a throwaway certificate authority and a server certificate signed by it, and writes both,
 * with the server's key, as PEM files. makeTestCa() issues the CA certificate first, because the
 * server certificate takes its issuer name, key identifier and signature from it. The CA's private
 * key isn't written to a file and is freed on return, so no further certificate can be issued
 * under that CA. Failures come back as text, with OpenSSL's own reason where its error queue has
 * one.
 */
#include "provider/test_ca.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace provider {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// ERR_get_error takes the oldest entry off OpenSSL's queue. With an empty queue the preset
// "unknown error" stays.
std::string sslError(std::string_view what) {
    char text[256] = "unknown error";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
    return std::string(what) + ": " + text;
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets value strings refer to the certificates: "hash" is computed from the
    // subject's public key, and "keyid" is taken from the issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    // X509_add_ext stores a copy, so ext is freed whether or not this succeeds. The -1 appends it
    // at the end.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key named cn, issued by issuer (itself when null),
// valid from an hour ago for a week.
std::expected<Cert, std::string> issue(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                                       const std::vector<std::pair<int, std::string>>& extensions) {
    Cert cert(X509_new(), X509_free);
    if (!cert) return std::unexpected(sslError("X509_new"));
    // Static, so the generator is seeded once and successive certificates get different numbers
    // from it. The shift by 2 keeps a serial below 2^62, hence never negative as a signed 64-bit
    // value.
    static std::mt19937_64 serials{std::random_device{}()};
    // Versions are counted from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), static_cast<std::int64_t>(serials() >> 2));
    // The hour in the past lets a client whose clock runs slightly behind accept the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    // The public key must be set by now, since the subject key identifier is a hash of it. A null
    // issuer stands for the certificate itself.
    for (const auto& [nid, value] : extensions)
        if (!addExtension(cert.get(), issuer ? issuer : cert.get(), nid, value))
            return std::unexpected(sslError("certificate extension " + value));
    // Signing comes last because the signature covers all the fields above. X509_sign returns the
    // signature's size, or 0 on failure.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return std::unexpected(sslError("X509_sign"));
    return cert;
}

// Writes cert if there is one and the key otherwise. The key is stored without encryption, so
// loading it needs no password.
std::expected<void, std::string> writePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return std::unexpected("cannot write " + path.string());
    bool ok =
        cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first so that the file is closed even after a failed write. Buffered data may
    // reach the disk only here, so its result counts too.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return std::unexpected(sslError("writing " + path.string()));
    return {};
}

}  // namespace

std::expected<TestCa, std::string> makeTestCa(const std::filesystem::path& dir, const std::vector<std::string>& names) {
    Key caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Key serverKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!caKey || !serverKey) return std::unexpected(sslError("EC key generation"));

    auto ca = issue(caKey.get(), "qel test CA", nullptr, caKey.get(),
                    {{NID_basic_constraints, "critical,CA:TRUE"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                     {NID_subject_key_identifier, "hash"}});
    if (!ca) return std::unexpected(ca.error());

    std::string altNames;
    for (const auto& n : names) {
        boost::system::error_code notAddress;
        boost::asio::ip::make_address(n, notAddress);
        altNames += (altNames.empty() ? "" : ",") + std::string(notAddress ? "DNS:" : "IP:") + n;
    }
    auto server = issue(serverKey.get(), names.empty() ? "server" : names[0].c_str(), ca->get(), caKey.get(),
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, altNames},
                         {NID_authority_key_identifier, "keyid:always"}});
    if (!server) return std::unexpected(server.error());

    TestCa out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    // The braced list is built before the loop starts, so all three writes are attempted and the
    // first failure in order is reported.
    for (auto written : {writePem(out.caFile, ca->get(), nullptr), writePem(out.certFile, server->get(), nullptr),
                         writePem(out.keyFile, nullptr, serverKey.get())})
        if (!written) return std::unexpected(written.error());
    return out;
}

std::expected<std::filesystem::path, std::string> makeTempDir(std::string_view prefix) {
    const char* work = std::getenv("TEST_WORK_DIR");
    std::error_code ec;
    // An empty TEST_WORK_DIR counts as unset.
    std::filesystem::path base = work && *work ? std::filesystem::path(work) : std::filesystem::temp_directory_path(ec);
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp creates the folder and replaces the X's in place, so pattern has to be a writable
    // string and holds the real name afterwards. Nothing here deletes the folder.
    if (!mkdtemp(pattern.data())) return std::unexpected("mkdtemp " + pattern + " failed");
    return std::filesystem::path(pattern);
}

}  // namespace provider
