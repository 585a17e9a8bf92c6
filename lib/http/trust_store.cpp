#include "http/trust_store.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace http {

namespace ssl = boost::asio::ssl;

namespace {

// Below the loop threads: at start-up they have the first answers to
// give, and under load, requests to serve.
constexpr int kLoaderNice = 10;

}  // namespace

TrustPaths trustPaths() {
    // secure_getenv, as OpenSSL itself reads them.
    const char* file = secure_getenv(X509_get_default_cert_file_env());
    const char* dir = secure_getenv(X509_get_default_cert_dir_env());
    return {file ? file : X509_get_default_cert_file(), dir ? dir : X509_get_default_cert_dir()};
}

TlsContext makeTlsContext(const TrustPaths& paths) {
    try {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
        // A store that fails to load shows up as failed verification.
        X509_STORE_load_file(store, paths.file.c_str());
        X509_STORE_load_path(store, paths.dir.c_str());
        X509_STORE_load_store(store, paths.dir.c_str());
        ctx->set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        return ctx;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("tls: ") + e.what());
    }
}

TlsLoader::TlsLoader() {
    TrustPaths paths = trustPaths();
    try {
        thread_ = std::jthread([this, paths] {
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLoaderNice);
            finish(makeTlsContext(paths));
        });
    } catch (const std::system_error&) {
        finish(makeTlsContext(paths));  // no thread to be had: made here, once
    }
}

void TlsLoader::finish(TlsContext context) {
    std::vector<std::move_only_function<void()>> waiters;
    {
        std::lock_guard lock(mutex_);
        context_ = std::move(context);
        ready_.store(true, std::memory_order_release);
        waiters.swap(waiters_);
    }
    for (auto& resume : waiters) resume();
}

}  // namespace http
