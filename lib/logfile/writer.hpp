#pragma once
// Lines written by a thread of their own, so that a slow disk or a full
// pipe never holds an event loop: a bounded queue between the callers and
// the writer; a line that finds the queue full is dropped and counted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "console/console.hpp"

namespace logfile {

class Writer {
public:
    static constexpr std::size_t kCapacity = 1024;  // lines waiting at most: a burst the writer takes in a few ms
    // How long going away waits for the queue to be written; a writer
    // stuck on a pipe nobody reads is left behind when the process ends.
    static constexpr std::chrono::seconds kStopGrace{2};
    // Told of lines dropped, at most once per interval, on the thread that
    // offered the line: how many since the last time.
    using DropReport = std::function<void(std::uint64_t dropped)>;

    // "stdout" (through the console, so that lines never interleave with
    // its own), "stderr", or a file opened for appending (created 0640).
    static std::expected<std::unique_ptr<Writer>, std::string> open(
        std::string_view where, DropReport report, std::size_t capacity = kCapacity,
        std::chrono::seconds interval = std::chrono::seconds(10));
    // Writes what is queued, then stops, waiting kStopGrace at most.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Queues line (which ends in "\n"); false when the queue is full and
    // it is dropped. Never waits for the disk.
    bool offer(std::string line);
    // Opens the file again before the next write, for logrotate, which has
    // moved it (on SIGHUP). Safe from any thread; nothing for stdout and
    // stderr.
    void reopen();
    std::uint64_t dropped() const;

private:
    struct Shared;  // what the callers and the writer's thread share
    Writer(std::shared_ptr<Shared> shared, DropReport report, std::chrono::seconds interval);

    std::shared_ptr<Shared> shared_;  // the thread holds it too
    const DropReport report_;
    console::Throttle reports_;
    std::thread thread_;
};

}  // namespace logfile
