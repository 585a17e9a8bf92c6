#include "logfile/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

namespace logfile {

namespace {

constexpr int kStdout = -1;  // through the console's lock

int openForAppending(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

}  // namespace

struct Writer::Shared {
    const std::string path;  // empty: stdout or stderr
    const std::size_t capacity;
    int fd;  // of the writer's thread only

    std::mutex mutex;
    std::condition_variable wake;      // the writer: lines, a reopening, the end
    std::condition_variable finished;  // the owner: the writer has ended
    std::deque<std::string> queue;     // guarded by mutex
    bool stopping = false;             // guarded by mutex
    bool reopening = false;            // guarded by mutex
    bool done = false;                 // guarded by mutex
    std::uint64_t reported = 0;        // guarded by mutex
    std::atomic<std::uint64_t> dropped{0};

    ~Shared() {
        if (!path.empty() && fd >= 0) ::close(fd);
    }

    void write(const std::string& line) const {
        if (fd == kStdout) {
            console::print(line);
            return;
        }
        for (std::string_view rest = line; !rest.empty();) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk loses the line, not the service
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void run() {
        std::deque<std::string> batch;
        for (;;) {
            bool reopen = false, stop = false;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || reopening || !queue.empty(); });
                batch.swap(queue);
                reopen = std::exchange(reopening, false);
                stop = stopping;
            }
            // A file that cannot be opened again keeps the old one: lines
            // still go where an operator can find them.
            if (reopen && !path.empty())
                if (const int next = openForAppending(path); next >= 0) ::close(std::exchange(fd, next));
            for (const std::string& line : batch) write(line);
            batch.clear();
            if (stop) break;
        }
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_all();
    }
};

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
    auto shared = std::make_shared<Shared>(std::move(path), capacity, fd);
    return std::unique_ptr<Writer>(new Writer(std::move(shared), std::move(report), interval));
}

Writer::Writer(std::shared_ptr<Shared> shared, DropReport report, std::chrono::seconds interval)
    : shared_(std::move(shared)),
      report_(std::move(report)),
      reports_(interval),
      thread_([shared = shared_] { shared->run(); }) {}

Writer::~Writer() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_one();
    const bool ended = shared_->finished.wait_for(lock, kStopGrace, [&] { return shared_->done; });
    lock.unlock();
    // Stuck in a write: the thread keeps what it shares, and the end of
    // the process takes it.
    if (ended)
        thread_.join();
    else
        thread_.detach();
}

bool Writer::offer(std::string line) {
    Shared& s = *shared_;
    bool queued = false;
    std::uint64_t untold = 0;
    {
        std::lock_guard lock(s.mutex);
        if (s.queue.size() < s.capacity) {
            s.queue.push_back(std::move(line));
            queued = true;
        } else {
            const std::uint64_t dropped = s.dropped.fetch_add(1, std::memory_order_relaxed) + 1;
            // Told here rather than by the writer, which may be the one
            // that is stuck.
            if (report_ && reports_.allow()) untold = dropped - std::exchange(s.reported, dropped);
        }
    }
    if (queued) s.wake.notify_one();
    if (untold != 0) report_(untold);
    return queued;
}

void Writer::reopen() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->reopening = true;
    }
    shared_->wake.notify_one();
}

std::uint64_t Writer::dropped() const {
    return shared_->dropped.load(std::memory_order_relaxed);
}

}  // namespace logfile
