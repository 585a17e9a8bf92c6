#include "logfile/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "console/console.hpp"

namespace logfile {

namespace {

constexpr int kStdout = -1;  // through the console's lock

int openForAppending(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

}  // namespace

std::expected<std::unique_ptr<Writer>, std::string> Writer::open(std::string_view where, DropReport report,
                                                                 std::size_t capacity, std::chrono::seconds interval) {
    int fd = kStdout;
    std::string path;
    if (where == "stderr") {
        fd = STDERR_FILENO;
    } else if (where != "stdout") {
        path = std::string(where);
        fd = openForAppending(path);
        if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
    }
    return std::unique_ptr<Writer>(new Writer(std::move(path), fd, std::move(report), capacity, interval));
}

Writer::Writer(std::string path, int fd, DropReport report, std::size_t capacity, std::chrono::seconds interval)
    : path_(std::move(path)),
      fd_(fd),
      report_(std::move(report)),
      capacity_(capacity),
      reports_(interval),
      thread_([this] { run(); }) {}

Writer::~Writer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (!path_.empty() && fd_ >= 0) ::close(fd_);
}

bool Writer::offer(std::string line) {
    bool queued = false;
    std::uint64_t untold = 0;
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() < capacity_) {
            queue_.push_back(std::move(line));
            queued = true;
        } else {
            const std::uint64_t dropped = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
            // Told here rather than by the writer, which may be the one
            // that is stuck.
            if (report_ && reports_.allow()) untold = dropped - std::exchange(reported_, dropped);
        }
    }
    if (queued) wake_.notify_one();
    if (untold != 0) report_(untold);
    return queued;
}

void Writer::reopen() {
    {
        std::lock_guard lock(mutex_);
        reopening_ = true;
    }
    wake_.notify_one();
}

void Writer::run() {
    std::deque<std::string> batch;
    for (;;) {
        bool reopen = false, stop = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || reopening_ || !queue_.empty(); });
            batch.swap(queue_);
            reopen = std::exchange(reopening_, false);
            stop = stopping_;
        }
        if (reopen && !path_.empty()) {
            // A file that cannot be opened again keeps the old one: lines
            // still go somewhere an operator can find them.
            if (const int fd = openForAppending(path_); fd >= 0) {
                ::close(fd_);
                fd_ = fd;
            }
        }
        for (const std::string& line : batch) write(line);
        batch.clear();
        if (stop) return;
    }
}

void Writer::write(const std::string& line) {
    if (fd_ == kStdout) {
        console::print(line);
        return;
    }
    for (std::string_view rest = line; !rest.empty();) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk loses the line, not the service
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace logfile
