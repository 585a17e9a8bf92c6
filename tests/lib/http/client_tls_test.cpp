// The client's TLS: the server's certificate verified against the trust
// store, a hashed directory of CAs, requests that wait for the store.

#include "http/client.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "lib/http/client_fixture.hpp"

namespace clienttest {
namespace {

TEST_F(ClientTest, VerifiesTheServerCertificate) {
    struct Case {
        std::vector<std::string> certNames;
        const char* host;
        bool trustCa;
        const char* error;  // empty: the exchange succeeds
    };
    const Case cases[] = {
        {{"127.0.0.1"}, "127.0.0.1", true, ""},
        {{"localhost"}, "localhost", true, ""},
        {{"127.0.0.1"},
         "127.0.0.1",
         false,
         "tls: failed to verify certificate: unable to get local issuer certificate"},
        {{"wrong.example"}, "127.0.0.1", true, "tls: failed to verify certificate: IP address mismatch"},
        {{"127.0.0.1"}, "localhost", true, "tls: failed to verify certificate: hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.trustCa ? " trusting the CA" : " with the default store"));
        auto server = serve([](const Received&) { return text("ok"); }, {.tls = true, .certNames = c.certNames});
        ASSERT_TRUE(server);
        // The trust store is read when the client is made.
        if (c.trustCa)
            setenv("SSL_CERT_FILE", server->caFile().c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        // Replacing the client gives each case a store read under its own setting. The variable is
        // removed right afterwards so that it does not reach clients made later in this process.
        client = http::Client();
        unsetenv("SSL_CERT_FILE");

        const std::string url = "https://" + std::string(c.host) + ":" + std::to_string(server->port()) + "/token";
        for (int i = 0; i < 2; ++i) {
            auto res = fetch(clientRequest("POST", url, "code=x"));
            // Looks at the first character of the text: it is 0 when the text is empty, which
            // marks a case that should succeed.
            if (*c.error == 0) {
                ASSERT_TRUE(res) << res.error();
                EXPECT_EQ(res->body, "ok");
            } else {
                ASSERT_FALSE(res);
                EXPECT_EQ(res.error(), "Post \"" + url + "\": " + c.error);
            }
        }
        // When verification fails, the connection is made but no request is sent over it, so the
        // form body never reaches the server. Each of the two tries then needs its own connection:
        // 0 requests, 2 connections. On success it is 2 requests over 1 connection.
        EXPECT_EQ(server->received().size(), *c.error == 0 ? 2u : 0u);
        EXPECT_EQ(server->connections(), *c.error == 0 ? 1u : 2u);
    }
}

// The name OpenSSL looks a CA up by in a hashed directory: "<hash>.0".
std::string hashedName(const std::string& pemFile) {
    std::FILE* f = std::fopen(pemFile.c_str(), "r");
    if (!f) return "";
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    // Closed before cert is looked at, so the early return below leaves no open file behind.
    std::fclose(f);
    if (!cert) return "";
    char name[16];
    // Eight hex digits, ".0" and the closing NUL take 11 of the 16 bytes. The number after the dot
    // tells apart CAs with the same hash; 0 is the first.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    return name;
}

TEST_F(ClientTest, TrustsAHashedDirectoryAndWaitsForTheStoreToLoad) {
    auto server = serve([](const Received& in) { return text(in.path); }, {.tls = true, .certNames = {"127.0.0.1"}});
    ASSERT_TRUE(server);
    namespace fs = std::filesystem;
    // The process id keeps test processes that run side by side out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("client-test-ca-" + std::to_string(::getpid()));
    fs::create_directories(dir / "empty");
    const std::string hashed = hashedName(server->caFile());
    ASSERT_FALSE(hashed.empty());
    // Overwriting lets the copy succeed where an earlier run with the same process id left its
    // file.
    fs::copy_file(server->caFile(), dir / hashed, fs::copy_options::overwrite_existing);

    struct Case {
        fs::path certDir;
        const char* error;  // empty: every request succeeds
    };
    const Case cases[] = {
        {dir, ""},
        {dir / "empty", "tls: failed to verify certificate: unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certDir.string());
        // The system bundle as well, which takes long enough to load that
        // the requests below find the store not ready yet.
        unsetenv("SSL_CERT_FILE");
        setenv("SSL_CERT_DIR", c.certDir.c_str(), 1);
        client = http::Client();
        unsetenv("SSL_CERT_DIR");

        constexpr int kRequests = 8;
        auto results = fetchAtOnce(server->baseUrl(), kRequests);
        for (int i = 0; i < kRequests; ++i) {
            ASSERT_EQ(results[i].wait_for(0s), std::future_status::ready);
            auto res = results[i].get();
            if (*c.error == 0) {
                ASSERT_TRUE(res) << res.error();
                EXPECT_EQ(res->body, "/n/" + std::to_string(i));
            } else {
                ASSERT_FALSE(res);
                // Only the end is compared, as the error starts with the request's URL, which
                // differs for each of the eight.
                EXPECT_TRUE(res.error().ends_with(c.error)) << res.error();
            }
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace clienttest
