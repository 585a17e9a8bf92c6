#include "orm/conn.hpp"

#include <unistd.h>

#include <vector>

#include "net/loops.hpp"
#include "orm/connect.hpp"
#include "orm/pg_errors.hpp"
#include "orm/statement.hpp"

namespace orm {

Conn::Conn(PgConn pg, pq::Socket socket, Statements form)
    : pg_(std::move(pg)), socket_(std::move(socket)), form_(form) {
    PQsetNoticeReceiver(pg_.get(), &Conn::onNotice, this);
}

net::Task<std::expected<std::unique_ptr<Conn>, Error>> Conn::connect(net::Executor ex, const Settings& settings,
                                                                     Statements statements) {
    auto made = co_await dial(std::move(ex), settings);
    if (!made) co_return std::unexpected(std::move(made.error()));
    co_return std::unique_ptr<Conn>(new Conn(std::move(made->pg), std::move(made->socket), statements));
}

// The server's farewell to an idle connection reaches libpq outside any
// statement, which hands it to the notice receiver.
void Conn::onNotice(void* self, const PGresult* notice) {
    if (endsSession(PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED),
                    PQresultErrorField(notice, PG_DIAG_SQLSTATE))) {
        static_cast<Conn*>(self)->broken_ = true;
    }
}

bool Conn::alive() {
    if (broken_ || PQstatus(pg_.get()) != CONNECTION_OK) return false;
    if (PQconsumeInput(pg_.get()) == 0) return false;
    PQisBusy(pg_.get());  // parses what arrived, so a farewell reaches onNotice
    return !broken_ && PQstatus(pg_.get()) == CONNECTION_OK && PQtransactionStatus(pg_.get()) == PQTRANS_IDLE;
}

bool Conn::on(const net::Executor& ex) {
    return net::sameLoop(socket_.get_executor(), ex);
}

bool Conn::moveTo(const net::Executor& ex) {
    if (on(ex)) return true;
    boost::system::error_code ec;
    pq::Socket moved(ex);
    int fd = socket_.release();
    moved.assign(fd, ec);
    if (ec) {
        ::close(fd);
        broken_ = true;
        return false;
    }
    socket_ = std::move(moved);
    return true;
}

bool Conn::reusable() const {
    return !broken_ && PQstatus(pg_.get()) == CONNECTION_OK && PQtransactionStatus(pg_.get()) == PQTRANS_IDLE;
}

std::unexpected<Error> Conn::broke(Error error) {
    broken_ = true;
    return std::unexpected(std::move(error));
}

net::Task<std::expected<PgResult, Error>> Conn::simple(const char* sql) {
    if (auto sent = pq::sendQuery(pg_.get(), sql); !sent) co_return broke(std::move(sent.error()));
    co_return co_await finish();
}

net::Task<std::expected<PgResult, Error>> Conn::prepared(const std::string& sql, std::span<const Value> params) {
    std::vector<std::string> texts;
    std::vector<const char*> ptrs;
    texts.reserve(params.size());
    for (const Value& v : params) texts.push_back(wireText(v));
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Text parameters end at the first NUL; refuse rather than cut.
        if (texts[i].find('\0') != std::string::npos) {
            co_return std::unexpected(Error{"parameter $" + std::to_string(i + 1) + " holds a NUL byte"});
        }
        ptrs.push_back(std::holds_alternative<std::nullptr_t>(params[i]) ? nullptr : texts[i].c_str());
    }

    if (form_ == Statements::Unnamed) {
        if (auto sent = pq::sendQueryParams(pg_.get(), sql.c_str(), ptrs); !sent) {
            co_return broke(std::move(sent.error()));
        }
        co_return co_await finish();
    }
    auto known = statements_.find(sql);
    if (known == statements_.end()) {
        std::string name = "orm_" + std::to_string(statements_.size() + 1);
        if (auto sent = pq::sendPrepare(pg_.get(), name.c_str(), sql.c_str()); !sent) {
            co_return broke(std::move(sent.error()));
        }
        auto done = co_await finish();
        if (!done) co_return done;
        known = statements_.emplace(sql, std::move(name)).first;
    }
    if (auto sent = pq::sendQueryPrepared(pg_.get(), known->second.c_str(), ptrs); !sent) {
        co_return broke(std::move(sent.error()));
    }
    co_return co_await finish();
}

// Sends what libpq holds, then collects the results of the one statement
// sent: the first error if there was one, else the last result.
net::Task<std::expected<PgResult, Error>> Conn::finish() {
    if (auto flushed = co_await pq::flush(pg_.get(), socket_); !flushed) co_return broke(std::move(flushed.error()));
    PgResult kept, failed;
    for (bool justSent = true;; justSent = false) {
        if (auto read = co_await pq::consume(pg_.get(), socket_, justSent); !read) {
            co_return broke(std::move(read.error()));
        }
        PgResult r = pq::getResult(pg_.get());
        if (!r) break;
        ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
            if (!failed) failed = std::move(r);
        } else {
            kept = std::move(r);
        }
    }
    if (PQstatus(pg_.get()) != CONNECTION_OK) broken_ = true;
    if (failed) co_return std::unexpected(resultError(failed.get()));
    if (!kept) co_return broke(pq::lost(pg_.get()));
    co_return kept;
}

}  // namespace orm
