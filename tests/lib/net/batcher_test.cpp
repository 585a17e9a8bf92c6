#include "net/batcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

#include "net/per_loop.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;

// A fetch that takes a few turns of the loop, as a round trip does, and
// answers each key with its double; it records each batch, the most in
// flight at once, and when each answer was handed out.
struct Fetches {
    std::vector<std::vector<int>> batches;
    int inFlight = 0, mostInFlight = 0;
    std::vector<std::string> events;

    net::Task<std::vector<int>> fetch(std::span<const int> keys) {
        batches.emplace_back(keys.begin(), keys.end());
        mostInFlight = std::max(mostInFlight, ++inFlight);
        for (int turn = 0; turn < 3; ++turn) co_await asio::post(co_await asio::this_coro::executor, net::use);
        --inFlight;
        events.push_back("fetched " + std::to_string(batches.size()));
        std::vector<int> answers;
        for (int k : keys) answers.push_back(2 * k);
        co_return answers;
    }
};

// Asks for every key at once on io; the answers in the keys' order.
std::vector<int> askAll(asio::io_context& io, net::Batcher<int, int>& batcher, const std::vector<int>& keys,
                        Fetches& f) {
    std::vector<int> answers(keys.size(), -1);
    for (std::size_t i = 0; i < keys.size(); ++i)
        asio::co_spawn(io, batcher.get(keys[i]), [&, i](std::exception_ptr, int answer) {
            answers[i] = answer;
            f.events.push_back("answered " + std::to_string(keys[i]));
        });
    io.restart();
    io.run_for(testsupport::kRunLimit);
    return answers;
}

TEST(Batcher, ALookupAloneGoesAtOnceAndThoseThatComeMeanwhileGoTogether) {
    asio::io_context io;
    Fetches f;
    net::Batcher<int, int> batcher(256, [&f](std::span<const int> keys) { return f.fetch(keys); });

    EXPECT_EQ(askAll(io, batcher, {7}, f), std::vector<int>{14});
    EXPECT_EQ(f.batches, (std::vector<std::vector<int>>{{7}}));

    f = {};
    EXPECT_EQ(askAll(io, batcher, {1, 2, 3, 2}, f), (std::vector<int>{2, 4, 6, 4}));
    EXPECT_EQ(f.batches, (std::vector<std::vector<int>>{{1}, {2, 3, 2}}));
    EXPECT_EQ(f.mostInFlight, 1);
    // The first is answered as soon as its own batch is, not after the
    // next.
    EXPECT_EQ(f.events, (std::vector<std::string>{"fetched 1", "answered 1", "fetched 2", "answered 2", "answered 3",
                                                  "answered 2"}));
}

TEST(Batcher, ABatchHoldsAtMostItsBoundAndTheRestGoInTheNext) {
    asio::io_context io;
    Fetches f;
    net::Batcher<int, int> batcher(3, [&f](std::span<const int> keys) { return f.fetch(keys); });
    const std::vector<int> keys{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(askAll(io, batcher, keys, f), (std::vector<int>{2, 4, 6, 8, 10, 12, 14, 16}));
    EXPECT_EQ(f.batches, (std::vector<std::vector<int>>{{1}, {2, 3, 4}, {5, 6, 7}, {8}}));
    EXPECT_EQ(f.mostInFlight, 1);
    // Idle again: the next lookup goes at once, alone.
    f = {};
    EXPECT_EQ(askAll(io, batcher, {9}, f), std::vector<int>{18});
    EXPECT_EQ(f.batches, (std::vector<std::vector<int>>{{9}}));
}

// Each loop has its own object, however the owners and loops alternate on
// one thread.
TEST(PerLoop, EachLoopOfEachOwnerHasAnObjectOfItsOwn) {
    asio::io_context a, b;
    int made = 0;
    auto make = [&made] { return std::make_unique<int>(++made); };
    net::PerLoop<int> first(make), second(make);
    const int firstOnA = first.on(a.get_executor());
    const int secondOnA = second.on(a.get_executor());
    const int firstOnB = first.on(b.get_executor());
    EXPECT_EQ(made, 3);
    EXPECT_NE(firstOnA, secondOnA);
    EXPECT_NE(firstOnA, firstOnB);
    EXPECT_EQ(first.on(a.get_executor()), firstOnA);
    EXPECT_EQ(second.on(a.get_executor()), secondOnA);
    EXPECT_EQ(first.on(b.get_executor()), firstOnB);
    EXPECT_EQ(&first.on(a.get_executor()), &first.on(a.get_executor()));
    EXPECT_EQ(made, 3);
}

}  // namespace
