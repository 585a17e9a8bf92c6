#pragma once
// The TLS context the client verifies peers with: OpenSSL's default trust
// store (SSL_CERT_FILE and SSL_CERT_DIR apply), loaded once on a thread of
// its own.

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/task.hpp"

namespace http {

// Where OpenSSL's default trust store lies: SSL_CERT_FILE and SSL_CERT_DIR
// as they are set now, else its built-in places.
struct TrustPaths {
    std::string file, dir;
};

TrustPaths trustPaths();

using TlsContext = std::expected<std::unique_ptr<boost::asio::ssl::context>, std::string>;

// What SSL_CTX_set_default_verify_paths loads (the bundle file, the hashed
// directory, and the directory as a store), from paths fixed beforehand so
// that the environment is read on the constructing thread; peers verified,
// TLS 1.2 at least.
TlsContext makeTlsContext(const TrustPaths& paths);

// The TLS context, made once on a thread of its own: parsing a system's
// trust bundle takes tens of milliseconds, which neither start-up nor a
// loop thread serving requests should spend. An https request that comes
// before it is ready waits for it without holding its thread.
class TlsLoader {
public:
    TlsLoader();
    TlsLoader(const TlsLoader&) = delete;
    TlsLoader& operator=(const TlsLoader&) = delete;

    // The context, or why there is none; it does not change afterwards.
    net::Task<const TlsContext*> get() {
        if (!ready_.load(std::memory_order_acquire)) {
            co_await boost::asio::async_initiate<decltype(net::use), void()>(
                [this](auto handler) { wait(std::move(handler)); }, net::use);
        }
        co_return &context_;
    }

private:
    // The handler runs on its own executor once the context is ready; its
    // io_context counts it as work until then.
    template <class Handler>
    void wait(Handler handler) {
        namespace asio = boost::asio;
        auto ex = asio::get_associated_executor(handler);
        std::unique_lock lock(mutex_);
        if (!ready_.load(std::memory_order_relaxed)) {
            waiters_.emplace_back([work = asio::prefer(ex, asio::execution::outstanding_work.tracked),
                                   h = std::move(handler)]() mutable { asio::post(work, std::move(h)); });
            return;
        }
        lock.unlock();
        asio::post(ex, std::move(handler));
    }

    void finish(TlsContext context);

    std::mutex mutex_;  // guards waiters_, and context_ until ready_
    std::atomic<bool> ready_{false};
    TlsContext context_;
    std::vector<std::move_only_function<void()>> waiters_;
    std::jthread thread_;  // last, so that it is joined before the rest goes
};

}  // namespace http
