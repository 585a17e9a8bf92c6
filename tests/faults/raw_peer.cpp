/*
 * Listens on a free loopback port from the constructor on and serves one connection at a time on
 * its own thread, until the destructor raises the stop flag and joins it.
 */
#include "faults/raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace faults {

RawPeer::RawPeer(std::string bytes) : bytes_(std::move(bytes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in addr lets the kernel pick a free port; getsockname writes the chosen one back into
    // addr.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("raw peer: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Waking every 50 ms lets the loop notice stop_ when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Read what the client sent first, so that closing does not reset.
            pollfd q{c, POLLIN, 0};
            char buf[4096];
            if (::poll(&q, 1, 1000) > 0) (void)::recv(c, buf, sizeof buf, 0);
            (void)::send(c, bytes_.data(), bytes_.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    });
}

RawPeer::~RawPeer() {
    stop_ = true;
    // Joined before fd_ closes, because the thread still polls it.
    thread_.join();
    ::close(fd_);
}

}  // namespace faults
