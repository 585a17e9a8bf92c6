#include "logfile/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits, a bounded while, for the writer's thread to have written.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() / ("logfile-test-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(WriterTest, AppendsAndOpensTheFileAgainAfterItWasMoved) {
    const auto log = dir / "auth.log";
    std::ofstream(log) << "before\n";
    auto writer = logfile::Writer::open(log.string(), nullptr);
    ASSERT_TRUE(writer) << writer.error();
    EXPECT_TRUE((*writer)->offer("one\n"));
    ASSERT_TRUE(eventually([&] { return readAll(log) == "before\none\n"; })) << readAll(log);

    // logrotate: the file is moved, then the service told.
    std::filesystem::rename(log, dir / "auth.log.1");
    (*writer)->reopen();
    (*writer)->offer("two\n");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log) && readAll(log) == "two\n"; }));
    EXPECT_EQ(readAll(dir / "auth.log.1"), "before\none\n");
    // A file it makes is not for everyone to read.
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
    writer->reset();  // writes what is queued before it goes
    EXPECT_FALSE(logfile::Writer::open((dir / "no" / "such.log").string(), nullptr));
}

// A writer stuck on a pipe nobody reads: offers never wait, what finds the
// queue full is dropped and counted, and the count is told once an
// interval.
TEST_F(WriterTest, AFullQueueDropsLinesWithoutWaiting) {
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::atomic<std::uint64_t> told{0};
    auto writer = logfile::Writer::open(
        fifo.string(), [&](std::uint64_t n) { told += n; }, 16, std::chrono::seconds(60));
    ASSERT_TRUE(writer) << writer.error();
    const std::string line(4096, 'x');
    // Nobody reads the pipe until the offers are done, so an offer that
    // waited for it would wait for ever: the offers end in a minute
    // however busy the machine, or never.
    auto offers = std::async(std::launch::async, [&] {
        std::size_t taken = 0;
        for (int i = 0; i < 2000; ++i) taken += (*writer)->offer(line + "\n") ? 1 : 0;
        return taken;
    });
    const bool ended = offers.wait_for(60s) == std::future_status::ready;
    // Drain the pipe, so that a stuck offer and the writer can finish.
    ::fcntl(reader, F_SETFL, 0);
    std::thread drain([&] {
        char buf[65536];
        for (int i = 0; i < 100000 && ::read(reader, buf, sizeof buf) > 0;) ++i;
    });
    EXPECT_TRUE(ended) << "an offer waited for the pipe";
    const std::size_t taken = offers.get();
    EXPECT_GT((*writer)->dropped(), 0u);
    EXPECT_EQ(taken + (*writer)->dropped(), 2000u);
    // Told once in the interval: the first drop's report, for that one.
    EXPECT_EQ(told, 1u);
    writer->reset();
    ::close(reader);
    drain.join();
}

}  // namespace
