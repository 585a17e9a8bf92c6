#pragma once
// How a connection finds out that its peer is gone when nothing says so: a
// host that lost power or sits behind a partition drops packets in silence,
// and a connection waiting on it would otherwise wait out the kernel's
// retransmissions, many minutes. TCP keepalives find it while the
// connection idles, TCP_USER_TIMEOUT while data it sent goes unacknowledged;
// both within about the time given.

#include <algorithm>
#include <chrono>
#include <optional>

namespace net {

struct Keepalive {
    int idleSeconds = 0;      // TCP_KEEPIDLE: silence before the first probe
    int intervalSeconds = 0;  // TCP_KEEPINTVL: between unanswered probes
    int count = 0;            // TCP_KEEPCNT: unanswered probes before giving up
    int userTimeoutMs = 0;    // TCP_USER_TIMEOUT: sent data unacknowledged this long
};

// The settings that give up on a silent peer after `within` (at least 4 s:
// a second of silence and three probes a second apart); nothing for zero,
// which leaves the kernel's.
constexpr std::optional<Keepalive> keepaliveWithin(std::chrono::seconds within) {
    if (within.count() <= 0) return std::nullopt;
    constexpr int kProbes = 3;
    const int total = static_cast<int>(std::min<std::chrono::seconds::rep>(within.count(), 86'400));
    const int interval = std::max(1, total / (2 * kProbes));
    return Keepalive{.idleSeconds = std::max(1, total - kProbes * interval),
                     .intervalSeconds = interval,
                     .count = kProbes,
                     .userTimeoutMs = total * 1000};
}

}  // namespace net
