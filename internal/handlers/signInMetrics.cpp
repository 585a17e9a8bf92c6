/*
 * Renders the sign-in counters and histograms into a metrics exposition. Handlers raise the
 * counters by enum value, and write turns each position back into label text, so the enums and the
 * label tables must keep the same order.
 */
#include "internal/handlers/signInMetrics.hpp"

#include <string_view>

namespace handlers {

namespace {

// In the order of Outcome.
constexpr std::array<std::string_view, static_cast<std::size_t>(Outcome::Count)> kOutcomeLabels = {
    "registered",      "logged_in",   "invalid_state",  "code_missing",  "token_exchange_failed",
    "userinfo_failed", "not_allowed", "database_error", "other_account",
};

}  // namespace

void SignInMetrics::write(metrics::Exposition& out) const {
    out.family("signin_outcomes_total", "counter", "Callbacks by how they ended.");
    // The index is the Outcome's value: 2 is InvalidState and reads "invalid_state". The label
    // array takes its size from Outcome::Count, so a label too many does not compile, but a
    // missing one leaves an empty label at the end.
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        out.sample("signin_outcomes_total", {{"outcome", kOutcomeLabels[i]}}, outcomes[i].value());
    out.family("signin_callback_duration_seconds", "histogram", "Time from a callback's arrival to its answer.");
    out.histogram("signin_callback_duration_seconds", {}, callback);
    // One family holds the five histograms that follow, told apart by the call label, so it is
    // declared once before them.
    out.family("signin_outbound_duration_seconds", "histogram",
               "Time of each call a callback makes: token exchange, user-info request, database lookup and insert.");
    out.histogram("signin_outbound_duration_seconds", {{"call", "token"}}, token);
    out.histogram("signin_outbound_duration_seconds", {{"call", "userinfo"}}, userInfo);
    out.histogram("signin_outbound_duration_seconds", {{"call", "db_lookup"}}, lookup);
    out.histogram("signin_outbound_duration_seconds", {{"call", "db_insert"}}, insert);
    out.histogram("signin_outbound_duration_seconds", {{"call", "db_session"}}, session);
    out.family("signin_sessions_created_total", "counter", "Sessions handed out by successful sign-ins.");
    out.sample("signin_sessions_created_total", {}, sessionsCreated.value());
    out.family("signin_session_checks_total", "counter",
               "Session checks of proxies, by answer and by whether a statement ran for them.");
    // In the order of CheckAnswer: index 1 is LiveFromDatabase, hence live and database. Swapping
    // pairs would silently report counts under the wrong labels.
    const std::pair<std::string_view, std::string_view> checkLabels[] = {
        {"live", "memory"}, {"live", "database"}, {"signed_out", "memory"}, {"signed_out", "database"}};
    // The bound is this table's length, not CheckAnswer::Count, so a new answer is exported only
    // once it has a pair here.
    for (std::size_t i = 0; i < std::size(checkLabels); ++i)
        out.sample("signin_session_checks_total", {{"result", checkLabels[i].first}, {"source", checkLabels[i].second}},
                   checks.value(i));
    out.family("signin_logouts_total", "counter", "Sign-outs answered.");
    out.sample("signin_logouts_total", {}, logouts.value());
}

}  // namespace handlers
