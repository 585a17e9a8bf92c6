/*
 * Turns the arguments after the program's name into a help text or one action on the sessions, and
 * gives back the exit status. run answers the general help itself and hands the words after
 * "sessions" to runSessions, which checks them in full before it reads a setting, so wrong usage
 * never reaches the database. A valid request becomes a Command, which execute carries out as a
 * coroutine on an io_context that lives for that one call. Answers leave through out on standard
 * output; problems leave through usage or failed, whose return value becomes the status.
 */
#include "cmd/server/sessionsCommand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "configs/connectDB.hpp"
#include "configs/initConfig.hpp"
#include "console/console.hpp"
#include "escape/escape.hpp"
#include "internal/handlers/authLog.hpp"
#include "internal/handlers/sessionStore.hpp"
#include "logfile/writer.hpp"

namespace commands {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kHelp =
    "Usage: server                          serve the sign-in; the settings are environment variables (README.md)\n"
    "       server sessions list ADDRESS    the live sessions of the student with this e-mail address\n"
    "       server sessions revoke ADDRESS  end every session of that student\n"
    "       server sessions purge           delete the sessions that have ended by time\n"
    "       server --help                   this text; server sessions --help says more of the sessions\n";

constexpr std::string_view kSessionsHelp =
    "Usage: server sessions list ADDRESS\n"
    "         One line for each live session of the student whose e-mail address is ADDRESS, oldest\n"
    "         first: when it was created, when it expires, when it was last used (\"-\": not since its\n"
    "         sign-in; written only with SESSION_IDLE_TIMEOUT), all in UTC, and the first 8 hexadecimal\n"
    "         digits of the SHA-256 of its token.\n"
    "       server sessions revoke ADDRESS\n"
    "         Ends every session of that student and prints how many were live. Every instance of the\n"
    "         service refuses them within SESSION_CACHE_SECONDS.\n"
    "       server sessions purge\n"
    "         Deletes the sessions that have expired or ended by SESSION_IDLE_TIMEOUT, and prints how many.\n"
    "The commands read the service's settings (DB_*, SESSION_IDLE_TIMEOUT) from the environment.\n"
    "Exit status: 0 done, 1 failed (the error on standard error), 2 wrong usage.\n";

enum class Action { List, Revoke, Purge };

// Built only after the action's word and the number of arguments have matched, so execute does not
// check again. For a purge the address stays empty and is not read.
struct Command {
    Action action;
    std::string address;  // list and revoke
};

// Writes by length, because a string_view need not end in a null. The flush puts the answer out
// before anything that a later step prints on standard error.
void out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int usage(std::string_view problem, std::string_view help) {
    // The precision of "%.*s" must be an int, hence the casts. Both texts are passed as arguments
    // and not as the format, so a percent sign typed by the administrator is printed as it is.
    std::fprintf(stderr, "server: %.*s\n%.*s", static_cast<int>(problem.size()), problem.data(),
                 static_cast<int>(help.size()), help.data());
    return kUsage;
}

int failed(std::string_view text) {
    // The console must already point to standard error, or this text would mix with the answers;
    // runSessions switches it before execute can get here.
    console::println("server sessions: " + std::string(text));
    return kFailed;
}

// The arguments as given, each quoted: they may hold anything.
std::string quoted(std::span<const std::string_view> args) {
    std::string out;
    for (std::string_view a : args) out.append(out.empty() ? "" : " ").append(escape::quote(a));
    return out;
}

// Callers also require it to be the only argument: "--help list" is wrong usage, not a request for
// help.
bool isHelp(std::string_view arg) {
    return arg == "--help" || arg == "-h";
}

// 1 gives "1 session purged", while 0 and 2 give "0 sessions purged" and "2 sessions purged".
std::string counted(std::int64_t n, std::string_view what) {
    return std::to_string(n) + (n == 1 ? " session " : " sessions ") + std::string(what) + "\n";
}

// A statement that failed; no row is no student of that address.
int failed(const orm::Error& e, std::string_view address = {}) {
    // The address is used only when no record was found, which is why a purge can leave it out.
    return failed(e.is(orm::ErrRecordNotFound) ? "no student has the address " + escape::quote(address) : e.text);
}

// The answer to a revocation, and its line in the auth log beside the
// service's own: the student, the address and how many were live.
void announceRevocation(const configs::Config& cfg, std::string_view address, const handlers::Revoked& revoked) {
    // Printed before the log is touched: the sessions have already ended, and trouble with the log
    // must not hide that. For the same reason a log that cannot be opened costs only a warning,
    // and the exit status stays 0.
    out(counted(static_cast<std::int64_t>(revoked.live), "revoked"));
    if (cfg.AUTH_LOG.empty()) return;
    auto writer = logfile::Writer::open(cfg.AUTH_LOG, nullptr);
    if (!writer) {
        std::fprintf(stderr, "Warning: AUTH_LOG cannot be used, the revocation is not logged: %s\n",
                     writer.error().c_str());
        return;
    }
    // No proxies are listed, since a command has no HTTP request whose client would have to be
    // worked out.
    const handlers::AuthLog log{
        .writer = std::move(*writer),
        .format = cfg.AUTH_LOG_FORMAT == "json" ? handlers::AuthLogFormat::Json : handlers::AuthLogFormat::Text,
        .trustedProxies = {}};
    log.record({.event = "revoke",
                .outcome = "ok",
                .studentId = revoked.studentId,
                .email = address,
                .sessions = static_cast<std::int64_t>(revoked.live)});
}

// The exit status.
net::Task<int> execute(Command command, configs::Config cfg) {
    // openDB and not ConnectDB, which would print its own line about the same failure. Both
    // parameters are taken by value, so they live in the coroutine's frame across each co_await.
    auto db = co_await configs::openDB(cfg);
    if (!db) co_return failed("cannot open the database: " + db.error().text);
    // Refers into db, which keeps the handle alive until the coroutine ends.
    const orm::DB& d = **db;
    // In seconds; 0 means that sessions have no idle time-out.
    const std::int64_t idle = cfg.SESSION_IDLE_TIMEOUT;
    switch (command.action) {
        case Action::List: {
            auto listed = co_await handlers::listSessions(d, command.address, idle);
            if (!listed) co_return failed(listed.error(), command.address);
            out(listed->lines);
            break;
        }
        case Action::Revoke: {
            auto revoked = co_await handlers::revokeSessions(d, command.address, idle);
            if (!revoked) co_return failed(revoked.error(), command.address);
            announceRevocation(cfg, command.address, *revoked);
            break;
        }
        case Action::Purge: {
            auto purged = co_await handlers::purgeSessions(d, idle);
            if (!purged) co_return failed(purged.error());
            out(counted(*purged, "purged"));
            break;
        }
    }
    co_return kDone;
}

// The command of `server sessions ARGS`, or the status to exit with.
int runSessions(std::span<const std::string_view> args) {
    // Comes first because the tests below read args[0].
    if (args.empty()) return usage("sessions needs a command", kSessionsHelp);
    if (isHelp(args[0]) && args.size() == 1) {
        out(kSessionsHelp);
        return kDone;
    }
    // Stays empty unless a word and its exact number of arguments match. "list" alone, or "list a
    // b" from an unquoted address with a space, therefore ends in the usage message.
    std::optional<Command> command;
    if (args[0] == "list" && args.size() == 2) command = Command{Action::List, std::string(args[1])};
    if (args[0] == "revoke" && args.size() == 2) command = Command{Action::Revoke, std::string(args[1])};
    if (args[0] == "purge" && args.size() == 1) command = Command{Action::Purge, {}};
    if (!command) return usage("not a sessions command: sessions " + quoted(args), kSessionsHelp);

    // Whatever the layers below print (a warning, a failed statement)
    // goes to standard error.
    console::toStandardError();
    // Has to follow the switch above, as unusable settings are warned about on the console while
    // they are read.
    const configs::Config cfg = configs::readConfig();
    asio::io_context io(1);
    // Holds a failure until the completion handler stores the real status.
    int status = kFailed;
    // The handler writes to status by reference, which is valid because io.run() below returns
    // before status goes out of scope. An exception rethrown here comes out of io.run() and so out
    // of runSessions.
    asio::co_spawn(io, execute(std::move(*command), cfg), [&status](const std::exception_ptr& e, int done) {
        if (e) std::rethrow_exception(e);
        status = done;
    });
    io.run();
    return status;
}

}  // namespace

int run(std::span<const std::string_view> args) {
    if (isHelp(args[0]) && args.size() == 1) {
        out(kHelp);
        return kDone;
    }
    // Drops the word "sessions", so the rest may be empty; runSessions handles that case.
    if (args[0] == "sessions") return runSessions(args.subspan(1));
    return usage("not a command: " + quoted(args), kHelp);
}

}  // namespace commands
