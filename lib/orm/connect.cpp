/*
 * Opens a PostgreSQL connection by trying one address after another until one succeeds. dial pairs
 * hosts with ports, looks the names up and calls attempt for each Target; attempt starts libpq's
 * non-blocking connect and waits for it on the executor, against a timer when there is a limit.
 * The first success ends the search, while each failure leaves a cause, and the causes together
 * form the error. addTimeouts only edits the Settings, so it has to run before dial reads them.
 */
#include "orm/connect.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "net/dead_peer.hpp"
#include "net/timer.hpp"
#include "orm/cancelled.hpp"
#include "orm/pg_errors.hpp"

namespace orm {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Where one attempt goes: the host as configured, and the address looked
// up for it.
struct Target {
    // hostaddr stays empty for a Unix socket, unless the settings give one.
    std::string host, port, hostaddr;
};

// Empty entries are kept, so that hosts and ports still match by position: "a,,b" gives three
// entries and "a," two. An empty string gives none.
std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    std::size_t from = 0;
    while (true) {
        std::size_t comma = s.find(',', from);
        // Without a further comma the length is npos less from, still more than what is left, so
        // substr takes the rest.
        out.push_back(s.substr(from, comma - from));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

// "/" begins a socket directory and "@" an abstract socket; an empty host leaves the choice to
// libpq.
bool isUnixSocket(const std::string& host) {
    return host.empty() || host.front() == '/' || host.front() == '@';
}

// Keeps libpq from printing notices to stderr, its default, until Conn sets its own receiver.
void ignoreNotice(void*, const PGresult*) {}

// "127.0.0.1:5432", "[::1]:5432" or "/run/postgresql/.s.PGSQL.5432".
std::string addressOf(PGconn* pg, const Target& target) {
    const char* port = PQport(pg);
    std::string p = port != nullptr && *port != '\0' ? port : "5432";
    if (!target.hostaddr.empty()) {
        // Only an IPv6 address holds a colon, and it needs brackets to set the port apart.
        bool v6 = target.hostaddr.find(':') != std::string::npos;
        return (v6 ? "[" + target.hostaddr + "]" : target.hostaddr) + ":" + p;
    }
    const char* dir = PQhost(pg);
    return std::string(dir != nullptr ? dir : target.host.c_str()) + "/.s.PGSQL." + p;
}

// connect_timeout as libpq reads it: whole seconds, at least 2; none when
// unset, not above zero, or not a number (which libpq refuses anyway).
std::chrono::seconds connectTimeout(const Settings& settings) {
    const std::string text = settings.get("connect_timeout");
    int seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // "1" gives 2 seconds; "10s" stops at the "s" and gives no limit, as does a number too large
    // for an int.
    if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) return std::chrono::seconds(0);
    return std::chrono::seconds(std::max(seconds, 2));
}

// Whether libpq has heard from the server: past dialling.
bool reached(PGconn* pg) {
    ConnStatusType status = PQstatus(pg);
    return status != CONNECTION_STARTED && status != CONNECTION_NEEDED && status != CONNECTION_BAD;
}

// One connection attempt to one address, within limit when that is set;
// the error is its cause.
net::Task<std::expected<Connected, std::string>> attempt(net::Executor ex, const Settings& settings,
                                                         const Target& target, std::chrono::seconds limit) {
    // The arrays hold pointers into settings and target, so both must stay unchanged until
    // connectStart has read them.
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : settings.options) {
        // These three come from target instead; the configured ones may be lists for several
        // hosts.
        if (k == "host" || k == "hostaddr" || k == "port") continue;
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    const std::array<std::pair<const char*, const std::string*>, 3> chosen{
        {{"host", &target.host}, {"hostaddr", &target.hostaddr}, {"port", &target.port}}};
    for (const auto& [k, v] : chosen) {
        // An empty one is left out, so libpq falls back to its own default.
        if (v->empty()) continue;
        keys.push_back(k);
        values.push_back(v->c_str());
    }
    // libpq reads both arrays up to the null keyword.
    keys.push_back(nullptr);
    values.push_back(nullptr);

    PgConn pg = pq::connectStart(keys.data(), values.data());
    if (!pg) co_return std::unexpected(target.host + " (" + target.host + "): connection error: out of memory");
    PQsetErrorVerbosity(pg.get(), PQERRORS_VERBOSE);
    PQsetNoticeReceiver(pg.get(), &ignoreNotice, nullptr);

    Connected made{std::move(pg), pq::Socket(ex)};
    auto fail = [&](const std::string& cause) {
        return std::unexpected(addressOf(made.pg.get(), target) + " (" + target.host + "): " + cause);
    };
    if (PQstatus(made.pg.get()) == CONNECTION_BAD) {
        // Starting also dials; libpq names the server only once it has.
        std::string_view message = PQerrorMessage(made.pg.get());
        co_return fail(
            connectCause(message, message.starts_with("connection to server") ? Stage::Dialling : Stage::Setup));
    }
    std::expected<void, std::string> polled;
    // The limit is enforced here because libpq applies connect_timeout only in its blocking
    // connect, not when the caller polls.
    if (limit.count() > 0) {
        net::Timer timer(ex, limit);
        // Whichever finishes first cancels the other; index 1 is the timer. On a timeout, made
        // goes out of scope with the unfinished connection.
        auto raced = co_await (pq::connectPoll(made.pg.get(), made.socket) || timer.async_wait(net::use));
        if (raced.index() == 1)
            co_return fail(reached(made.pg.get()) ? "connection error: timeout expired"
                                                  : "dial error: timeout expired");
        polled = std::move(std::get<0>(raced));
    } else {
        polled = co_await pq::connectPoll(made.pg.get(), made.socket);
    }
    if (!polled) co_return fail(polled.error());
    // From here on libpq queues what it cannot send at once instead of blocking the thread, which
    // is why senders must flush afterwards.
    if (PQsetnonblocking(made.pg.get(), 1) != 0) {
        co_return fail("connection error: " + firstLine(PQerrorMessage(made.pg.get())));
    }
    co_return std::move(made);
}

}  // namespace

void addTimeouts(Settings& settings, std::chrono::seconds connect, std::chrono::seconds deadPeer) {
    auto add = [&](const char* keyword, int value) {
        // Values already set win, each keyword judged by itself, so a configured keepalives_idle
        // can stand beside a computed keepalives_count. A keyword set to an empty text counts as
        // unset.
        if (settings.get(keyword).empty()) settings.options.emplace_back(keyword, std::to_string(value));
    };
    if (connect.count() > 0) add("connect_timeout", static_cast<int>(connect.count()));
    // Without a result from keepaliveWithin none of the five keywords is added.
    if (auto k = net::keepaliveWithin(deadPeer)) {
        add("keepalives", 1);
        add("keepalives_idle", k->idleSeconds);
        add("keepalives_interval", k->intervalSeconds);
        add("keepalives_count", k->count);
        add("tcp_user_timeout", k->userTimeoutMs);
    }
}

net::Task<std::expected<Connected, Error>> dial(net::Executor ex, const Settings& settings) {
    std::string text =
        "failed to connect to `user=" + settings.get("user") + " database=" + settings.get("dbname") + "`:";
    std::vector<std::string> causes;

    // With hostaddr the caller chose the addresses, and libpq takes them as
    // given; otherwise every host is looked up here, not by libpq, whose
    // lookup would block the thread.
    std::string hostaddr = settings.get("hostaddr");
    // With hostaddr the lists are not split: they go to libpq whole as a single Target, and the
    // time limit then covers that one attempt with all its addresses.
    std::vector<std::string> hosts =
        hostaddr.empty() ? splitList(settings.get("host")) : std::vector{settings.get("host")};
    std::vector<std::string> ports =
        hostaddr.empty() ? splitList(settings.get("port")) : std::vector{settings.get("port")};
    // No host at all still makes one attempt, with an empty name that takes the socket branch
    // below.
    if (hosts.empty()) hosts.emplace_back();
    // libpq's rule: one port for every host, or one for each.
    if (ports.size() > 1 && ports.size() != hosts.size()) {
        const std::string list = settings.get("host");
        co_return std::unexpected(Error{text + " " + list + " (" + list + "): invalid settings: could not match " +
                                        std::to_string(ports.size()) + " port numbers to " +
                                        std::to_string(hosts.size()) + " hosts"});
    }
    const std::chrono::seconds limit = connectTimeout(settings);
    bool cancelled = false;
    for (std::size_t i = 0; i < hosts.size() && !cancelled; ++i) {
        const std::string& host = hosts[i];
        // With hosts "a,b" and ports "5432,5433", b gets 5433; a single port 6000 serves both;
        // with no port it stays empty.
        std::string port = ports.size() == hosts.size() ? ports[i] : ports.empty() ? "" : ports.front();
        std::vector<Target> targets;
        if (!hostaddr.empty() || isUnixSocket(host)) {
            targets.push_back({host, port, hostaddr});
        } else {
            // The lookup needs a service, but only the addresses are taken from its answer; the
            // Target keeps the port as configured.
            std::string service = port.empty() ? "5432" : port;
            asio::ip::basic_resolver<asio::ip::tcp, net::Executor> resolver(ex);
            auto [ec, found] = co_await resolver.async_resolve(host, service, net::use);
            if (ec) {
                std::string cause = host;
                cause.append(":").append(service).append(" (").append(host).append("): hostname resolving error: ");
                causes.push_back(std::move(cause) + ec.message());
                // A name that does not resolve costs only its own host; the next one is still
                // tried.
                continue;
            }
            for (const auto& entry : found) targets.push_back({host, port, entry.endpoint().address().to_string()});
        }
        for (const Target& t : targets) {
            // Asked before each dial, so a cancelled caller starts no further attempt; the flag
            // ends the outer loop as well.
            cancelled = co_await callerCancelled();
            if (cancelled) break;
            // The limit holds for each attempt, so two silent addresses at 5 seconds each can take
            // 10.
            auto made = co_await attempt(ex, settings, t, limit);
            if (made) co_return std::move(*made);
            causes.push_back(std::move(made.error()));
        }
    }
    if (cancelled) causes.emplace_back("cancelled");
    // A single cause stays on the first line; several go on indented lines of their own, in the
    // order they were met.
    if (causes.size() == 1) {
        text += " " + causes.front();
    } else {
        for (const std::string& c : causes) text += "\n\t" + c;
    }
    co_return std::unexpected(Error{std::move(text)});
}

}  // namespace orm
