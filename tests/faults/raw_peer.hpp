#pragma once
// A TCP peer on 127.0.0.1 that answers every connection with the same raw
// bytes and closes it, for provider answers that are not HTTP at all.

#include <atomic>
#include <string>
#include <thread>

namespace faults {

class RawPeer {
public:
    explicit RawPeer(std::string bytes);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::string bytes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace faults
