#pragma once
// A certificate authority made at test time and a server certificate it
// issued, as PEM files: the server loads the certificate and key, clients
// trust the CA (SSL_CERT_FILE).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace provider {

struct TestCa {
    std::filesystem::path caFile;    // the CA's certificate
    std::filesystem::path certFile;  // the server's certificate
    std::filesystem::path keyFile;   // the server's private key
};

// Writes ca.pem, server.pem and server-key.pem into dir. names are the
// server certificate's subject alternative names: IP addresses where they
// parse as one, DNS names otherwise.
std::expected<TestCa, std::string> makeTestCa(const std::filesystem::path& dir, const std::vector<std::string>& names);

// A fresh folder under TEST_WORK_DIR, or under the system's temporary
// folder when that is unset.
std::expected<std::filesystem::path, std::string> makeTempDir(std::string_view prefix);

}  // namespace provider
