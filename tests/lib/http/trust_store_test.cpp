#include "http/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <optional>

namespace {

using namespace std::chrono_literals;

// Sets or clears an environment variable for one scope.
struct ScopedEnv {
    ScopedEnv(const char* variable, const char* value) : name(variable) {
        if (const char* old = std::getenv(name)) saved = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { saved ? setenv(name, saved->c_str(), 1) : unsetenv(name); }
    const char* name;
    std::optional<std::string> saved;
};

TEST(TrustPaths, TakeTheEnvironmentOverOpenSslsOwnPlaces) {
    struct Case {
        const char *file, *dir, *wantFile, *wantDir;
    } cases[] = {
        {nullptr, nullptr, X509_get_default_cert_file(), X509_get_default_cert_dir()},
        {"/tmp/bundle.pem", nullptr, "/tmp/bundle.pem", X509_get_default_cert_dir()},
        {nullptr, "/tmp/certs", X509_get_default_cert_file(), "/tmp/certs"},
        {"/a.pem", "/b", "/a.pem", "/b"},
    };
    for (const auto& c : cases) {
        ScopedEnv file(X509_get_default_cert_file_env(), c.file), dir(X509_get_default_cert_dir_env(), c.dir);
        auto paths = http::trustPaths();
        EXPECT_EQ(paths.file, c.wantFile);
        EXPECT_EQ(paths.dir, c.wantDir);
    }
}

TEST(MakeTlsContext, VerifiesPeersOverTls12AtLeastEvenWithAStoreThatDidNotLoad) {
    for (const http::TrustPaths& paths : {http::trustPaths(), http::TrustPaths{"/nonexistent.pem", "/nonexistent"}}) {
        auto ctx = http::makeTlsContext(paths);
        ASSERT_TRUE(ctx) << ctx.error();
        SSL_CTX* native = (*ctx)->native_handle();
        EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_PEER);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
    }
}

TEST(TlsLoader, GivesEveryCallerTheOneContext) {
    // The loop outlives the loader, whose waiters it holds until the
    // context is ready, whenever the test ends.
    boost::asio::io_context io;
    http::TlsLoader loader;
    auto first = boost::asio::co_spawn(io, loader.get(), boost::asio::use_future);
    auto second = boost::asio::co_spawn(io, loader.get(), boost::asio::use_future);
    // Ends as soon as both have the context; the loader's thread runs at a
    // low priority, which on a loaded machine may take a while.
    io.run_for(60s);
    ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
    const http::TlsContext* context = first.get();
    EXPECT_EQ(context, second.get());
    ASSERT_TRUE(*context) << context->error();
}

}  // namespace
