#include "orm/pq.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include "orm/pg_errors.hpp"

namespace orm::pq {

namespace {

// Whether TLS holds bytes it has decrypted and libpq has not taken yet: a
// record larger than libpq's read asked for leaves its rest there, and the
// socket does not become readable for it.
bool tlsPending(PGconn* pg) {
    auto* ssl = static_cast<SSL*>(PQsslStruct(pg, "OpenSSL"));
    return ssl != nullptr && SSL_pending(ssl) > 0;
}

int count(std::span<const char* const> params) {
    return static_cast<int>(params.size());
}

}  // namespace

bool watch(Socket& sock, int fd) {
    boost::system::error_code ec;
    if (sock.is_open()) sock.close(ec);
    int copy = ::dup(fd);
    if (copy < 0) return false;
    sock.assign(copy, ec);
    if (ec) ::close(copy);
    return !ec;
}

PgConn connectStart(const char* const* keys, const char* const* values) {
    return PgConn(PQconnectStartParams(keys, values, 0));
}

net::Task<std::expected<void, std::string>> connectPoll(PGconn* pg, Socket& sock) {
    // libpq may open a new socket while connecting (a second try without
    // TLS, say), so the socket is looked up again after every step.
    int fd = -1;
    bool reached = false;
    PostgresPollingStatusType step = PGRES_POLLING_WRITING;
    while (step != PGRES_POLLING_OK) {
        if (step == PGRES_POLLING_FAILED) {
            co_return std::unexpected(connectCause(PQerrorMessage(pg), reached ? Stage::Connected : Stage::Dialling));
        }
        if (int now = PQsocket(pg); now != fd) {
            if (now < 0 || !watch(sock, now)) co_return std::unexpected("connection error: cannot watch the socket");
            fd = now;
        }
        if (step != PGRES_POLLING_READING || !tlsPending(pg)) {
            auto [ec] = co_await sock.async_wait(step == PGRES_POLLING_READING ? Socket::wait_read : Socket::wait_write,
                                                 net::use);
            if (ec) co_return std::unexpected("connection error: " + ec.message());
        }
        step = PQconnectPoll(pg);
        ConnStatusType status = PQstatus(pg);
        reached = reached || (status != CONNECTION_STARTED && status != CONNECTION_NEEDED && status != CONNECTION_BAD);
    }
    if (PQsocket(pg) != fd && !watch(sock, PQsocket(pg))) {
        co_return std::unexpected("connection error: cannot watch the socket");
    }
    co_return std::expected<void, std::string>{};
}

Error lost(PGconn* pg) {
    std::string message = firstLine(PQerrorMessage(pg));
    return Error{message.empty() ? "connection lost" : message};
}

Result sendQuery(PGconn* pg, const char* sql) {
    if (PQsendQuery(pg, sql) == 0) return std::unexpected(lost(pg));
    return {};
}

Result sendQueryParams(PGconn* pg, const char* sql, std::span<const char* const> params) {
    if (PQsendQueryParams(pg, sql, count(params), nullptr, params.data(), nullptr, nullptr, 0) == 0) {
        return std::unexpected(lost(pg));
    }
    return {};
}

Result sendPrepare(PGconn* pg, const char* name, const char* sql) {
    if (PQsendPrepare(pg, name, sql, 0, nullptr) == 0) return std::unexpected(lost(pg));
    return {};
}

Result sendQueryPrepared(PGconn* pg, const char* name, std::span<const char* const> params) {
    if (PQsendQueryPrepared(pg, name, count(params), params.data(), nullptr, nullptr, 0) == 0) {
        return std::unexpected(lost(pg));
    }
    return {};
}

Result enterPipeline(PGconn* pg) {
    if (PQenterPipelineMode(pg) == 0) return std::unexpected(lost(pg));
    return {};
}

Result exitPipeline(PGconn* pg) {
    if (PQexitPipelineMode(pg) == 0) return std::unexpected(lost(pg));
    return {};
}

Result pipelineSync(PGconn* pg) {
    if (PQpipelineSync(pg) == 0) return std::unexpected(lost(pg));
    return {};
}

net::Task<Result> flush(PGconn* pg, Socket& sock) {
    for (int flushed; (flushed = PQflush(pg)) != 0;) {
        if (flushed < 0) co_return std::unexpected(lost(pg));
        auto [ec] = co_await sock.async_wait(Socket::wait_write, net::use);
        if (ec || PQconsumeInput(pg) == 0) co_return std::unexpected(lost(pg));
    }
    co_return Result{};
}

net::Task<Result> consume(PGconn* pg, Socket& sock, bool justSent) {
    // Otherwise what has arrived is read before a wait is armed: arming a
    // wait costs a system call.
    bool waited = justSent;
    while (PQisBusy(pg) != 0) {
        if (waited && !tlsPending(pg)) {
            auto [ec] = co_await sock.async_wait(Socket::wait_read, net::use);
            if (ec) co_return std::unexpected(lost(pg));
        }
        waited = true;
        // On a lost connection libpq stops being busy and hands out the
        // server's last word or its own error as a result.
        if (PQconsumeInput(pg) == 0 && PQstatus(pg) == CONNECTION_OK) co_return std::unexpected(lost(pg));
    }
    co_return Result{};
}

PgResult getResult(PGconn* pg) {
    return PgResult(PQgetResult(pg));
}

}  // namespace orm::pq
