#pragma once
// Lines written by a thread of their own, so that a slow disk or a full
// pipe never holds an event loop: a bounded queue between the callers and
// the writer; a line that finds the queue full is dropped and counted.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "console/console.hpp"

namespace logfile {

class Writer {
public:
    static constexpr std::size_t kCapacity = 1024;  // lines waiting at most: a burst the writer takes in a few ms
    // Told of lines dropped, at most once per interval, on the thread that
    // offered the line: how many since the last time.
    using DropReport = std::function<void(std::uint64_t dropped)>;

    // "stdout" (through the console, so that lines never interleave with
    // its own), "stderr", or a file opened for appending (created 0640).
    static std::expected<std::unique_ptr<Writer>, std::string> open(
        std::string_view where, DropReport report, std::size_t capacity = kCapacity,
        std::chrono::seconds interval = std::chrono::seconds(10));
    // Writes what is queued, then stops.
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
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    Writer(std::string path, int fd, DropReport report, std::size_t capacity, std::chrono::seconds interval);
    void run();
    void write(const std::string& line);

    const std::string path_;  // empty: stdout or stderr
    int fd_;                  // of the writer's thread only
    const DropReport report_;
    const std::size_t capacity_;
    console::Throttle reports_;
    std::uint64_t reported_ = 0;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;  // guarded by mutex_
    bool stopping_ = false;          // guarded by mutex_
    bool reopening_ = false;         // guarded by mutex_
    std::atomic<std::uint64_t> dropped_{0};
    std::thread thread_;  // last: starts once the rest is set
};

}  // namespace logfile
