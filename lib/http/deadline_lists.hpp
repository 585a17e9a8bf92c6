#pragma once
// The open connections of one loop, each in the list of what it waits
// for. Every connection of a list waits under the same time-out and joins
// at the tail, so a list is in deadline order: a sweep a few times a
// second closes the overdue ones from the heads, with no timer and no
// syscall per request, and the head of the idle list is the connection
// idle the longest, and the head of the header list the connection that
// has been sending its header the longest.
// Private to lib/http; everything here runs on the loop's thread.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

#include "http/budget.hpp"

namespace http {

// The sweep's period, and the unit of the lists' clock.
inline constexpr std::chrono::milliseconds kTick{250};

// A connection idle for longer than this many ticks gives up its coroutine
// and read buffer, and waits for readiness on its own: a connection in use
// keeps them between its requests, and one left open costs little.
inline constexpr std::uint32_t kParkAfter = 1;

// What a connection waits for.
enum class Wait : std::uint8_t {
    Idle,       // the first byte of a request, in the connection's coroutine
    Parked,     // the same without one: after a first answer, or idle longer than kParkAfter
    Header,     // the rest of a request's header
    Body,       // the rest of its body
    Writing,    // the client, to take an answer
    Lingering,  // the client's close, after an error answer
    Serving,    // nothing of the client: a handler runs, or the connection ends
};

// Why the loop cut short what a connection awaited.
enum class Cut : std::uint8_t {
    No,
    TimedOut,  // by the sweep: past its list's limit
    Shed,      // to make room in the budget: it held the most
    ForRoom,   // out of connections: it had been sending its header the longest
};

struct Conn {
    // Bound to its loop's own executor type, which costs less per operation
    // than the type-erased one.
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
    using Hook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
    explicit Conn(Socket s) : socket(std::move(s)) {}

    Socket socket;
    boost::beast::flat_buffer buffer;  // read and not yet parsed
    Hook hook;                         // in the list of what it waits for
    Hook roomHook;                     // among the loop's connections waiting for room in the budget
    std::size_t held = 0;              // bytes of the budget
    std::size_t requestBytes = 0;      // of the request being read, read or parsed out of the buffer
    std::uint32_t since = 0;           // the loop's tick when it joined its list
    bool answered = false;             // at least once
    Cut cut = Cut::No;                 // what it awaited was cancelled, and why
    bool parked = false;               // by the sweep, which cancelled its idle read
};

// The longest a connection may wait in each list, in ticks; kNever for no
// limit.
struct WaitLimits {
    static constexpr std::uint32_t kNever = UINT32_MAX;
    std::uint32_t idle = kNever, reading = kNever, writing = kNever;
};

// How long a connection lingers after an error answer, in ticks.
inline constexpr std::uint32_t kLingerTicks = 20;

// Whole seconds as ticks of the sweep; zero is no limit.
std::uint32_t ticksOf(std::chrono::seconds limit);

struct DeadlineLists {
    DeadlineLists(boost::asio::io_context& loop, WaitLimits waitLimits, Budget& shared)
        : io(loop), timer(loop), budget(shared), limits(waitLimits) {}

    // Moves c to the tail of the list of what it waits for now.
    void enter(Conn& c, Wait w);
    // One tick: the connections past their list's limit are marked timed
    // out and their operations cancelled; when a connection was left
    // waiting for room in a budget whose large requests fill their part,
    // those holding the most are shed; those waiting for room try again.
    // False when the loop has no connection left, and the sweep may stop.
    bool sweep();

    // Raises what c holds of the budget to bytes (none while they fit in
    // its own room): false, holding what it held, when the budget has no
    // room for them.
    bool hold(Conn& c, std::size_t bytes);
    // Raises it whatever the budget: memory already spent.
    void holdAnyway(Conn& c, std::size_t bytes);
    // Lowers it to bytes, and lets a connection waiting for room try again.
    void holdOnly(Conn& c, std::size_t bytes);
    // c waits for room, in a wait that a cancel of its socket ends: it is
    // woken as room is freed on this loop, and by every sweep.
    void awaitRoom(Conn& c);
    // Whether c still waits for room: it was not woken for it.
    static bool awaitsRoom(const Conn& c) { return c.roomHook.is_linked(); }
    // Closes up to most connections from the head of the idle list that
    // have nothing of a request buffered or waiting in the socket; one
    // that never answered only once it has waited grace ticks. The count
    // closed.
    std::size_t closeIdle(std::size_t most, std::uint32_t grace);
    // Closes up to most connections from the head of the header list, the
    // longest at their header, that have been at it grace ticks or more.
    void closeHeaders(std::size_t most, std::uint32_t grace);
    // From now on every sweep closes the idle connections, as closeIdle
    // does with grace, and so does this call: the server shuts down.
    void closeIdleFromNowOn(std::uint32_t grace);
    // Cancels what every connection awaits.
    void closeAll();
    // The connections waiting in w's list.
    std::size_t count(Wait w) { return listOf(w).size(); }

    boost::asio::io_context& io;
    boost::asio::steady_timer timer;  // the sweep's
    bool sweeping = false;
    std::uint32_t now = 0;  // ticks swept

private:
    using List = boost::intrusive::list<Conn, boost::intrusive::member_hook<Conn, Conn::Hook, &Conn::hook>,
                                        boost::intrusive::constant_time_size<false>>;
    using RoomList = boost::intrusive::list<Conn, boost::intrusive::member_hook<Conn, Conn::Hook, &Conn::roomHook>,
                                            boost::intrusive::constant_time_size<false>>;
    void expire(List& list, std::uint32_t limit);
    void park();
    // Marks c's wait as cut short for why, and cancels it.
    void cut(Conn& c, Cut why);
    void shed();
    void wake(Conn& c);
    List& listOf(Wait w) { return lists[static_cast<std::size_t>(w)]; }

    Budget& budget;  // the server's, shared by its loops
    WaitLimits limits;
    std::array<List, 7> lists;  // by Wait
    RoomList waitingRoom;
    std::size_t held = 0;            // of the budget, by this loop's connections
    std::uint64_t refusalsSeen = 0;  // of the budget, at the last sweep
    std::vector<Conn*> largest;      // the shed's, kept for its capacity
    bool closingIdle = false;
    std::uint32_t closingGrace = 0;
};

}  // namespace http
