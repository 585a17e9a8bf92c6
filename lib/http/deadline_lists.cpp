#include "http/deadline_lists.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace http {

std::uint32_t ticksOf(std::chrono::seconds limit) {
    if (limit.count() <= 0) return WaitLimits::kNever;
    auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(limit) / kTick;
    return ticks >= WaitLimits::kNever ? WaitLimits::kNever : static_cast<std::uint32_t>(ticks);
}

void DeadlineLists::enter(Conn& c, Wait w) {
    c.hook.unlink();
    lists[static_cast<std::size_t>(w)].push_back(c);
    c.since = now;
}

void DeadlineLists::cut(Conn& c, Cut why) {
    enter(c, Wait::Serving);
    c.roomHook.unlink();
    c.cut = why;
    boost::system::error_code ignored;
    c.socket.cancel(ignored);
}

void DeadlineLists::expire(List& list, std::uint32_t limit) {
    if (limit == WaitLimits::kNever) return;
    // A connection joined some time within the tick of its `since`: only
    // once more than limit whole ticks have passed has it waited so long.
    while (!list.empty() && now - list.front().since > limit) cut(list.front(), Cut::TimedOut);
}

void DeadlineLists::park() {
    List& idle = listOf(Wait::Idle);
    while (!idle.empty() && now - idle.front().since > kParkAfter) {
        Conn& c = idle.front();
        // Still idle since then: the parked list stays in deadline order,
        // as it is filled from the head of the idle list.
        const std::uint32_t since = c.since;
        enter(c, Wait::Parked);
        c.since = since;
        c.parked = true;
        boost::system::error_code ignored;
        c.socket.cancel(ignored);
    }
}

bool DeadlineLists::hold(Conn& c, std::size_t bytes) {
    if (bytes <= c.held || bytes <= kOwnRoom) return true;
    if (!budget.reserve(bytes - c.held, bytes)) return false;
    held += bytes - c.held;
    c.held = bytes;
    return true;
}

void DeadlineLists::holdAnyway(Conn& c, std::size_t bytes) {
    if (bytes <= c.held || bytes <= kOwnRoom) return;
    budget.take(bytes - c.held);
    held += bytes - c.held;
    c.held = bytes;
}

void DeadlineLists::holdOnly(Conn& c, std::size_t bytes) {
    if (bytes <= kOwnRoom) bytes = 0;
    if (bytes >= c.held) return;
    budget.release(c.held - bytes);
    held -= c.held - bytes;
    c.held = bytes;
    if (!waitingRoom.empty()) wake(waitingRoom.front());
}

void DeadlineLists::awaitRoom(Conn& c) {
    waitingRoom.push_back(c);
}

void DeadlineLists::wake(Conn& c) {
    c.roomHook.unlink();
    boost::system::error_code ignored;
    c.socket.cancel(ignored);
}

// Once a connection was left waiting since the last sweep, sheds this
// loop's share of the room to be made (the budget down to half, shared
// by the loops as they hold it) from its connections holding the most.
// Only connections still reading their request are shed; those whose
// handler runs free their room soon.
void DeadlineLists::shed() {
    const std::uint64_t refusals = budget.refusals();
    if (refusals == refusalsSeen) return;
    refusalsSeen = refusals;
    const std::size_t used = budget.used(), floor = budget.limit() / 2;
    if (used <= floor || held == 0) return;
    const auto share = static_cast<std::size_t>(static_cast<double>(used - floor) * static_cast<double>(held) /
                                                static_cast<double>(used));
    largest.clear();
    for (Wait w : {Wait::Header, Wait::Body})
        for (Conn& c : listOf(w))
            if (c.held > 0) largest.push_back(&c);
    std::ranges::sort(largest, [](const Conn* a, const Conn* b) { return a->held > b->held; });
    std::size_t freed = 0, count = 0;
    for (Conn* c : largest) {
        if (freed >= share) break;
        freed += c->held;
        ++count;
        cut(*c, Cut::Shed);
    }
    if (count > 0 && budget.noteShed(count, std::chrono::steady_clock::now())) {
        std::string line = "Warning: out of request buffer room (" + std::to_string(budget.used() >> 20) + " of " +
                           std::to_string(budget.limit() >> 20) +
                           " MiB held): the connections holding the most answered 503 and closed\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

bool DeadlineLists::sweep() {
    ++now;
    expire(listOf(Wait::Parked), limits.idle);
    expire(listOf(Wait::Idle), limits.idle);
    park();
    expire(listOf(Wait::Header), limits.reading);
    expire(listOf(Wait::Body), limits.reading);
    expire(listOf(Wait::Writing), limits.writing);
    expire(listOf(Wait::Lingering), kLingerTicks);
    if (closingIdle) closeIdle(SIZE_MAX, closingGrace);
    shed();
    // Room freed on other loops is found here.
    while (!waitingRoom.empty()) wake(waitingRoom.front());
    for (const List& list : lists)
        if (!list.empty()) return true;
    return false;
}

std::size_t DeadlineLists::closeIdle(std::size_t most, std::uint32_t grace) {
    std::size_t closed = 0;
    // The parked connections have been idle the longest.
    for (List* idle : {&listOf(Wait::Parked), &listOf(Wait::Idle)}) {
        for (auto it = idle->begin(); it != idle->end() && closed < most;) {
            Conn& c = *it++;
            if (!c.answered && now - c.since < grace) continue;
            // A header is parsed only once whole, so part of one stays in
            // the buffer; bytes in the socket are a request on its way.
            boost::system::error_code ec;
            if (c.buffer.size() > 0 || c.socket.available(ec) > 0 || ec) continue;
            enter(c, Wait::Serving);
            c.parked = false;
            c.socket.cancel(ec);
            ++closed;
        }
    }
    return closed;
}

void DeadlineLists::closeHeaders(std::size_t most, std::uint32_t grace) {
    List& headers = listOf(Wait::Header);
    for (std::size_t closed = 0; closed < most && !headers.empty() && now - headers.front().since >= grace; ++closed)
        cut(headers.front(), Cut::ForRoom);
}

void DeadlineLists::closeIdleFromNowOn(std::uint32_t grace) {
    closingIdle = true;
    closingGrace = grace;
    closeIdle(SIZE_MAX, grace);
}

void DeadlineLists::closeAll() {
    for (List& list : lists)
        for (Conn& c : list) {
            boost::system::error_code ignored;
            c.socket.cancel(ignored);
        }
}

}  // namespace http
