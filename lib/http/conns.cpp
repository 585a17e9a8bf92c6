#include "http/conns.hpp"

namespace http {

std::uint32_t ticksOf(std::chrono::seconds limit) {
    if (limit.count() <= 0) return WaitLimits::kNever;
    auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(limit) / kTick;
    return ticks >= WaitLimits::kNever ? WaitLimits::kNever : static_cast<std::uint32_t>(ticks);
}

void LoopConns::enter(Conn& c, Wait w) {
    c.hook.unlink();
    lists[static_cast<std::size_t>(w)].push_back(c);
    c.since = now;
}

void LoopConns::expire(List& list, std::uint32_t limit) {
    if (limit == WaitLimits::kNever) return;
    // A connection joined some time within the tick of its `since`: only
    // once more than limit whole ticks have passed has it waited so long.
    while (!list.empty() && now - list.front().since > limit) {
        Conn& c = list.front();
        enter(c, Wait::Serving);
        c.timedOut = true;
        boost::system::error_code ignored;
        c.socket.cancel(ignored);
    }
}

void LoopConns::park() {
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

bool LoopConns::sweep() {
    ++now;
    expire(listOf(Wait::Parked), limits.idle);
    expire(listOf(Wait::Idle), limits.idle);
    park();
    expire(listOf(Wait::Reading), limits.reading);
    expire(listOf(Wait::Writing), limits.writing);
    if (closingIdle) closeIdle(SIZE_MAX, closingGrace);
    for (const List& list : lists)
        if (!list.empty()) return true;
    return false;
}

std::size_t LoopConns::closeIdle(std::size_t most, std::uint32_t grace) {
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

void LoopConns::closeIdleFromNowOn(std::uint32_t grace) {
    closingIdle = true;
    closingGrace = grace;
    closeIdle(SIZE_MAX, grace);
}

void LoopConns::closeAll() {
    for (List& list : lists)
        for (Conn& c : list) {
            boost::system::error_code ignored;
            c.socket.cancel(ignored);
        }
}

}  // namespace http
