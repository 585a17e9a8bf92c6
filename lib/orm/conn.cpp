#include "orm/conn.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <optional>
#include <vector>

#include "net/loops.hpp"
#include "orm/statement.hpp"

namespace orm {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    std::size_t from = 0;
    while (true) {
        std::size_t comma = s.find(',', from);
        out.push_back(s.substr(from, comma - from));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

std::string firstLine(std::string_view s) {
    s = s.substr(0, s.find('\n'));
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

bool isUnixSocket(const std::string& host) {
    return host.empty() || host.front() == '/' || host.front() == '@';
}

// Watches a duplicate of fd; see Conn::socket_.
bool watch(stream_descriptor& sock, int fd) {
    boost::system::error_code ec;
    if (sock.is_open()) sock.close(ec);
    int copy = ::dup(fd);
    if (copy < 0) return false;
    sock.assign(copy, ec);
    if (ec) ::close(copy);
    return !ec;
}

void ignoreNotice(void*, const PGresult*) {}

// Whether TLS holds bytes it has decrypted and libpq has not taken yet: a
// record larger than libpq's read asked for leaves its rest there, and the
// socket does not become readable for it.
bool tlsPending(PGconn* pg) {
    auto* ssl = static_cast<SSL*>(PQsslStruct(pg, "OpenSSL"));
    return ssl != nullptr && SSL_pending(ssl) > 0;
}

// "127.0.0.1:5432", "[::1]:5432" or "/run/postgresql/.s.PGSQL.5432".
std::string addressOf(PGconn* pg, const Conn::Target& target) {
    const char* port = PQport(pg);
    std::string p = port != nullptr && *port != '\0' ? port : "5432";
    if (!target.hostaddr.empty()) {
        bool v6 = target.hostaddr.find(':') != std::string::npos;
        return (v6 ? "[" + target.hostaddr + "]" : target.hostaddr) + ":" + p;
    }
    const char* dir = PQhost(pg);
    return std::string(dir != nullptr ? dir : target.host.c_str()) + "/.s.PGSQL." + p;
}

// With verbose errors libpq writes the server's refusal as
// "FATAL:  28P01: password authentication failed for user ...".
std::optional<std::string> serverRefusal(std::string_view line) {
    std::size_t sep = line.find(":  ");
    if (sep == std::string_view::npos || sep == 0 || line.substr(0, sep).find(' ') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(sep + 3);
    if (rest.size() < 7 || rest.substr(5, 2) != ": ") return std::nullopt;
    std::string_view code = rest.substr(0, 5);
    for (char c : code) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    return "server error: " + std::string(line.substr(0, sep)) + ": " + std::string(rest.substr(7)) + " (SQLSTATE " +
           std::string(code) + ")";
}

// "<severity>: <message> (SQLSTATE <code>)" for errors the server
// reported, libpq's own message otherwise.
Error resultError(const PGresult* r) {
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (severity != nullptr && primary != nullptr && code != nullptr) {
        return Error{std::string(severity) + ": " + primary + " (SQLSTATE " + code + ")"};
    }
    if (primary != nullptr) return Error{firstLine(primary)};
    return Error{firstLine(PQresultErrorMessage(r))};
}

}  // namespace

net::Task<bool> callerCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

std::string connectCause(std::string_view message, Stage stage) {
    // "connection to server at ... failed: <detail>"
    std::size_t failed = message.find("failed: ");
    std::string line = firstLine(failed == std::string_view::npos ? message : message.substr(failed + 8));
    if (auto refusal = serverRefusal(line)) return *refusal;
    switch (stage) {
        case Stage::Setup:
            return "invalid settings: " + line;
        case Stage::Dialling:
            return "dial error: " + line;
        case Stage::Connected:
            break;
    }
    return "connection error: " + line;
}

Conn::Conn(PGconn* pg, stream_descriptor socket) : pg_(pg), socket_(std::move(socket)) {
    PQsetNoticeReceiver(pg_, &Conn::onNotice, this);
}

Conn::~Conn() {
    boost::system::error_code ec;
    socket_.close(ec);
    PQfinish(pg_);
}

// The server says why it is about to close an idle connection (shutdown,
// administrator command) as an error outside any statement, which libpq
// hands to the notice receiver. A server stopped at once, as when it
// crashes, says so in a warning of the operator-intervention class 57P.
void Conn::onNotice(void* self, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* code = PQresultErrorField(notice, PG_DIAG_SQLSTATE);
    if ((severity != nullptr && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) ||
        (code != nullptr && std::string_view(code).starts_with("57P"))) {
        static_cast<Conn*>(self)->broken_ = true;
    }
}

net::Task<std::expected<std::unique_ptr<Conn>, std::string>> Conn::attempt(asio::any_io_executor ex,
                                                                           const Settings& settings,
                                                                           const Target& target) {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : settings.options) {
        if (k == "host" || k == "hostaddr" || k == "port") continue;
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    const std::array<std::pair<const char*, const std::string*>, 3> chosen{
        {{"host", &target.host}, {"hostaddr", &target.hostaddr}, {"port", &target.port}}};
    for (const auto& [k, v] : chosen) {
        if (v->empty()) continue;
        keys.push_back(k);
        values.push_back(v->c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    // With a numeric hostaddr or a socket directory libpq looks nothing up,
    // so starting and polling never wait.
    PGconn* pg = PQconnectStartParams(keys.data(), values.data(), 0);
    if (pg == nullptr)
        co_return std::unexpected(target.host + " (" + target.host + "): connection error: out of memory");
    PQsetErrorVerbosity(pg, PQERRORS_VERBOSE);
    PQsetNoticeReceiver(pg, &ignoreNotice, nullptr);

    stream_descriptor sock(ex);
    bool reached = false;
    auto fail = [&](std::string cause) {
        std::string text = addressOf(pg, target) + " (" + target.host + "): " + cause;
        boost::system::error_code ec;
        sock.close(ec);
        PQfinish(pg);
        return std::unexpected(std::move(text));
    };
    if (PQstatus(pg) == CONNECTION_BAD) {
        // Starting also dials; libpq names the server only once it has.
        std::string_view message = PQerrorMessage(pg);
        co_return fail(
            connectCause(message, message.starts_with("connection to server") ? Stage::Dialling : Stage::Setup));
    }

    // libpq may open a new socket while connecting (a second try without
    // TLS, say), so the socket is looked up again after every step.
    int fd = -1;
    PostgresPollingStatusType step = PGRES_POLLING_WRITING;
    while (step != PGRES_POLLING_OK) {
        if (step == PGRES_POLLING_FAILED) {
            co_return fail(connectCause(PQerrorMessage(pg), reached ? Stage::Connected : Stage::Dialling));
        }
        if (int now = PQsocket(pg); now != fd) {
            if (now < 0 || !watch(sock, now)) co_return fail("connection error: cannot watch the socket");
            fd = now;
        }
        if (step != PGRES_POLLING_READING || !tlsPending(pg)) {
            auto [ec] = co_await sock.async_wait(
                step == PGRES_POLLING_READING ? stream_descriptor::wait_read : stream_descriptor::wait_write, kAsTuple);
            if (ec) co_return fail("connection error: " + ec.message());
        }
        step = PQconnectPoll(pg);
        ConnStatusType status = PQstatus(pg);
        reached = reached || (status != CONNECTION_STARTED && status != CONNECTION_NEEDED && status != CONNECTION_BAD);
    }
    if (PQsocket(pg) != fd && !watch(sock, PQsocket(pg))) co_return fail("connection error: cannot watch the socket");
    if (PQsetnonblocking(pg, 1) != 0) co_return fail("connection error: " + firstLine(PQerrorMessage(pg)));
    co_return std::unique_ptr<Conn>(new Conn(pg, std::move(sock)));
}

net::Task<std::expected<std::unique_ptr<Conn>, Error>> Conn::connect(asio::any_io_executor ex, const Settings& settings,
                                                                     Statements statements) {
    std::string text =
        "failed to connect to `user=" + settings.get("user") + " database=" + settings.get("dbname") + "`:";
    std::vector<std::string> causes;

    // With hostaddr the caller chose the addresses, and libpq takes them as
    // given; otherwise every host is looked up here, not by libpq, whose
    // lookup would block the thread.
    std::string hostaddr = settings.get("hostaddr");
    std::vector<std::string> hosts =
        hostaddr.empty() ? splitList(settings.get("host")) : std::vector{settings.get("host")};
    std::vector<std::string> ports =
        hostaddr.empty() ? splitList(settings.get("port")) : std::vector{settings.get("port")};
    if (hosts.empty()) hosts.emplace_back();
    // libpq's rule: one port for every host, or one for each.
    if (ports.size() > 1 && ports.size() != hosts.size()) {
        const std::string list = settings.get("host");
        co_return std::unexpected(Error{text + " " + list + " (" + list + "): invalid settings: could not match " +
                                        std::to_string(ports.size()) + " port numbers to " +
                                        std::to_string(hosts.size()) + " hosts"});
    }
    bool cancelled = false;
    for (std::size_t i = 0; i < hosts.size() && !cancelled; ++i) {
        const std::string& host = hosts[i];
        std::string port = ports.size() == hosts.size() ? ports[i] : ports.empty() ? "" : ports.front();
        std::vector<Target> targets;
        if (!hostaddr.empty() || isUnixSocket(host)) {
            targets.push_back({host, port, hostaddr});
        } else {
            std::string service = port.empty() ? "5432" : port;
            asio::ip::tcp::resolver resolver(ex);
            auto [ec, found] = co_await resolver.async_resolve(host, service, kAsTuple);
            if (ec) {
                causes.push_back(host + ":" + service + " (" + host + "): hostname resolving error: " + ec.message());
                continue;
            }
            for (const auto& entry : found) targets.push_back({host, port, entry.endpoint().address().to_string()});
        }
        for (const Target& t : targets) {
            if ((cancelled = co_await callerCancelled())) break;
            auto conn = co_await attempt(ex, settings, t);
            if (conn) {
                (*conn)->form_ = statements;
                co_return std::move(*conn);
            }
            causes.push_back(std::move(conn.error()));
        }
    }
    if (cancelled) causes.emplace_back("cancelled");
    if (causes.size() == 1) {
        text += " " + causes.front();
    } else {
        for (const std::string& c : causes) text += "\n\t" + c;
    }
    co_return std::unexpected(Error{std::move(text)});
}

bool Conn::alive() {
    if (broken_ || PQstatus(pg_) != CONNECTION_OK) return false;
    if (PQconsumeInput(pg_) == 0) return false;
    PQisBusy(pg_);  // parses what arrived, so a farewell reaches onNotice
    return !broken_ && PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

bool Conn::on(const asio::any_io_executor& ex) {
    return net::sameLoop(socket_.get_executor(), ex);
}

bool Conn::moveTo(const asio::any_io_executor& ex) {
    if (on(ex)) return true;
    boost::system::error_code ec;
    stream_descriptor moved(ex);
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
    return !broken_ && PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

Error Conn::lost() {
    broken_ = true;
    std::string message = firstLine(PQerrorMessage(pg_));
    return Error{message.empty() ? "connection lost" : message};
}

net::Task<std::expected<PgResult, Error>> Conn::simple(const char* sql) {
    if (PQsendQuery(pg_, sql) == 0) co_return std::unexpected(lost());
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

    const int count = static_cast<int>(ptrs.size());
    if (form_ == Statements::Unnamed) {
        if (PQsendQueryParams(pg_, sql.c_str(), count, nullptr, ptrs.data(), nullptr, nullptr, 0) == 0) {
            co_return std::unexpected(lost());
        }
        co_return co_await finish();
    }
    auto known = statements_.find(sql);
    if (known == statements_.end()) {
        std::string name = "orm_" + std::to_string(statements_.size() + 1);
        if (PQsendPrepare(pg_, name.c_str(), sql.c_str(), 0, nullptr) == 0) co_return std::unexpected(lost());
        auto done = co_await finish();
        if (!done) co_return done;
        known = statements_.emplace(sql, std::move(name)).first;
    }
    if (PQsendQueryPrepared(pg_, known->second.c_str(), count, ptrs.data(), nullptr, nullptr, 0) == 0) {
        co_return std::unexpected(lost());
    }
    co_return co_await finish();
}

// Sends what libpq holds, then collects the results of the one statement
// sent: the first error if there was one, else the last result.
net::Task<std::expected<PgResult, Error>> Conn::finish() {
    for (int flushed; (flushed = PQflush(pg_)) != 0;) {
        if (flushed < 0) co_return std::unexpected(lost());
        auto [ec] = co_await socket_.async_wait(stream_descriptor::wait_write, kAsTuple);
        if (ec || PQconsumeInput(pg_) == 0) co_return std::unexpected(lost());
    }
    PgResult kept, failed;
    while (true) {
        // What has arrived is read before a wait is armed: the answer is
        // often there already, and arming a wait costs a system call.
        bool waited = false;
        while (PQisBusy(pg_) != 0) {
            if (waited && !tlsPending(pg_)) {
                auto [ec] = co_await socket_.async_wait(stream_descriptor::wait_read, kAsTuple);
                if (ec) co_return std::unexpected(lost());
            }
            waited = true;
            // On a lost connection libpq stops being busy and hands out
            // the server's last word or its own error as a result, which
            // the loop below collects.
            if (PQconsumeInput(pg_) == 0) {
                broken_ = true;
                if (PQstatus(pg_) == CONNECTION_OK) co_return std::unexpected(lost());
            }
        }
        PgResult r(PQgetResult(pg_));
        if (!r) break;
        ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
            if (!failed) failed = std::move(r);
        } else {
            kept = std::move(r);
        }
    }
    if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
    if (failed) co_return std::unexpected(resultError(failed.get()));
    if (!kept) co_return std::unexpected(lost());
    co_return kept;
}

}  // namespace orm
