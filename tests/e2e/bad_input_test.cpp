// Hostile and malformed input against the server binary, one row each: a
// clear answer, no header of the client's making in it, the service
// serving on, and no sign-in lost or invented.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>

#include "support/service.hpp"
#include "support/signin.hpp"

namespace {

using namespace std::string_literals;
using testsupport::RawConnection;
using testsupport::ServerProcess;

// The target goes in as it is, so a test can send bytes that a proper client would escape. Each
// line in headers must bring its own CR LF; the last one added here ends the head.
std::string get(const std::string& target, const std::string& headers = "Host: x\r\n") {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

std::string callback(const std::string& query, const std::string& cookie) {
    return get("/api/auth/google/callback?" + query, "Host: x\r\nCookie: " + cookie + "\r\n");
}

// Puts the n cookies in front, so the server has to read past them all to reach last. For n = 500
// they come to 13,390 bytes, far below the size at which headers are refused.
std::string manyCookies(int n, const std::string& last) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "c" + std::to_string(i) + "=" + std::string(20, 'v') + "; ";
    return out + last;
}

class BadInput : public ::testing::Test {
protected:
    // A fatal failure inside startService returns from that function alone; the macro makes it end
    // SetUp too.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(testsupport::startService(db, google, service)); }
    // where is pasted into the SQL as it stands, so a value with quotes must go through
    // pgtest::literal first.
    std::string rows(const std::string& where = "true") {
        return db->queryValue("SELECT count(*) FROM students WHERE " + where);
    }
    std::unique_ptr<pgtest::Database> db;
    std::unique_ptr<fakes::FakeProvider> google;
    // Declared last and so destroyed first: the service ends before the provider and the database
    // it was started with.
    std::unique_ptr<ServerProcess> service;
};

TEST_F(BadInput, Table) {
    // 1,048,576 bytes. With 4,096 more the headers pass the limit and get 431, while the state of
    // 1,000,000 bytes stays below it and is judged as a state, with 400.
    const std::string mib(1 << 20, 's');
    struct Row {
        std::string why;
        std::string request;
        int status;
        std::string body;  // prefix of the body
        bool closes;       // the server ends the connection after answering
        // Does nothing by default, so the loop can call it for every row.
        std::function<void()> check = [] {};
    };
    // Requests with a raw NUL are written as std::string literals, since a plain literal would be
    // cut at the NUL. The state s1234567 has eight characters, the length that goes into the name
    // of its cookie. The code picks the account at the provider and shows up in its e-mail: after
    // "odd" come seven odd bytes (NUL, CR, LF, 0xff, two quotes and a backslash), hence seven
    // underscores in the address looked up.
    const Row table[] = {
        {"headers past 1 MiB + 4 KiB",
         get("/api/auth/profile", "Host: x\r\nX-Big: " + mib + std::string(4096, 'b') + "\r\n"), 431,
         "431 Request Header Fields Too Large", true},
        {"a request line that is not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 hello\r\n\r\n"s, 400,
         "400 Bad Request", true},
        {"a percent-encoded NUL in the path", get("/api/auth/profile%00"), 404, "404 page not found\n", false},
        {"a percent-encoded CR LF in the path", get("/api/auth/profile%0d%0aSet-Cookie:%20a=b"), 404,
         "404 page not found\n", false},
        {"a percent-encoded CR LF in a path to clean", get("/api/./auth%0d%0aX-Injected:%201/"), 301, "", false},
        {"a raw NUL in the path", "GET /api/auth/\0profile HTTP/1.1\r\nHost: x\r\n\r\n"s, 400, "400 Bad Request", true},
        {"a state with odd bytes", callback("state=%00%0d%0a%ff%22%3b&code=c", "qel_state_other"), 400,
         "Invalid OAuth state\n", false},
        {"a state of almost a megabyte",
         callback("state=" + std::string(1000 * 1000, 'x') + "&code=c", "qel_state_xxxxxxxx=y"), 400,
         "Invalid OAuth state\n", false},
        {"a state of a megabyte and more",
         callback("state=" + mib + std::string(8192, 'x') + "&code=c", "qel_state_xxxxxxxx=y"), 431,
         "431 Request Header Fields Too Large", true},
        {"a state whose escapes spell the raw cookie", callback("state=%25%00%ff&code=c", "qel_state_%00%ff=%00%ff"),
         400, "Invalid OAuth state\n", false},
        {"a code with odd bytes", callback("state=s1234567&code=odd%00%0d%0a%ff%22'%5c", "qel_state_s1234567=s1234567"),
         201, "{\"message\": \"Registration successful\"", false,
         [&] { EXPECT_EQ(rows("qel_email = 'odd_______@qel.edu'"), "1"); }},
        {"a code of almost a megabyte",
         callback("state=s1234567&code=long" + std::string(900 * 1000, 'c'), "qel_state_s1234567=s1234567"), 201,
         "{\"message\": \"Registration successful\"", false},
        {"hundreds of cookies, the state last",
         callback("state=s1234567&code=crowd", manyCookies(500, "qel_state_s1234567=s1234567")), 201,
         "{\"message\": \"Registration successful\"", false},
        {"hundreds of cookies, no state",
         callback("state=s1234567&code=crowd2", manyCookies(500, "qel_statx_s1234567=s1234567")), 400,
         "Invalid OAuth state\n", false},
        {"a name with control characters", callback("state=s1234567&code=ctl", "qel_state_s1234567=s1234567"), 201,
         "{\"message\": \"Registration successful\", \"user\": \"tab\\there\\nbell\\u0007\\u001f\\\"q\\\"\"}", false},
        // PostgreSQL's text holds no NUL; the name is refused, never cut.
        {"a name with a NUL", callback("state=s1234567&code=nul", "qel_state_s1234567=s1234567"), 500,
         "Failed to register user: parameter $5 holds a NUL byte\n", false,
         [&] { EXPECT_EQ(rows("qel_email = 'nul@qel.edu'"), "0"); }},
        {"a name that is not UTF-8", callback("state=s1234567&code=utf", "qel_state_s1234567=s1234567"), 201,
         "{\"message\": \"Registration successful\", \"user\": \"bad \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd bytes\"}",
         false},
        {"an e-mail with quotes and SQL", callback("state=s1234567&code=sql", "qel_state_s1234567=s1234567"), 201,
         "{\"message\": \"Registration successful\"", false,
         [&] {
             // The address must be stored byte for byte, quotes included.
             EXPECT_EQ(rows("qel_email = " + pgtest::literal("o'hara\"; DROP TABLE students; --@qel.edu")), "1");
             // to_regclass gives NULL for a table that does not exist, so "t" means that the text
             // in the address was not run as SQL.
             EXPECT_EQ(db->queryValue("SELECT to_regclass('students') IS NOT NULL"), "t");
         }},
        {"Transfer-Encoding and Content-Length together",
         "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n" +
             get("/api/auth/profile"),
         400, "400 Bad Request", true},
        {"Transfer-Encoding that is not chunked last",
         "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400,
         "400 Bad Request", true},
        {"a transfer coding other than chunked, and a length",
         "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400,
         "400 Bad Request", true},
        {"two different Content-Lengths",
         "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nhello", 400,
         "400 Bad Request", true},
        {"HTTP/1.1 without Host", "GET /api/auth/profile HTTP/1.1\r\n\r\n", 400, "400 Bad Request", true},
    };
    google->setName("ctl", "tab\\there\\nbell\\u0007\\u001f\\\"q\\\"");
    google->setName("nul", "before\\u0000after");
    google->setName("utf", "bad \xff\xfe\xc3 bytes");
    google->setEmail("sql", "o'hara\\\"; DROP TABLE students; --@qel.edu");

    int created = 0;
    for (const Row& row : table) {
        SCOPED_TRACE(row.why);
        // A fresh connection for each row, because some rows end theirs.
        RawConnection c(service->port());
        // A server that refuses early may close before it has read everything, as with oversized
        // headers, so a failed send is accepted where the row expects a close. The answer is still
        // required.
        ASSERT_TRUE(c.send(row.request) || row.closes);
        auto r = c.read(false, std::chrono::seconds(30));
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, row.status);
        EXPECT_TRUE(r->body.starts_with(row.body)) << r->body.substr(0, 200);
        // Nothing the client sent became a header of the answer.
        EXPECT_FALSE(r->has("X-Injected"));
        for (const auto& [name, value] : r->headers) {
            EXPECT_EQ(value.find("a=b"), std::string::npos) << name << ": " << value;
            // Taken as unsigned, since bytes from 0x80 up would be negative in a signed char and
            // fail the comparison.
            for (unsigned char ch : name + value) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << name;
        }
        if (r->status == 201 || r->status == 200) {
            boost::system::error_code ec;
            boost::json::parse(r->body, ec);
            EXPECT_FALSE(ec) << "answer is not JSON: " << r->body.substr(0, 200);
        }
        if (row.closes) {
            // It matters most where the length of the body is in doubt: the row with both length
            // headers has a whole second GET behind it, which must not be taken as the next
            // request.
            EXPECT_TRUE(c.closedByPeer());
        } else {
            // The same connection serves on.
            ASSERT_TRUE(c.send(get("/api/auth/profile")));
            // Also shows that the previous request was read to its exact end; bytes left over
            // would spoil this one.
            auto next = c.read();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->status, 200);
        }
        row.check();
        created += r->status == 201;
    }
    // Six rows expect 201, each with a code of its own. Equal counts mean that each success stored
    // one student and no refused request left one behind.
    EXPECT_EQ(rows(), std::to_string(created));
    // Comes after the count, because this sign-in adds a student itself.
    auto after = testsupport::signIn(service->port(), "after");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 201);
    testsupport::figure("bad inputs: " + std::to_string(std::size(table)) + " tried, each answered as it should be, " +
                        std::to_string(created) + " sign-ins among them stored as data");
}

}  // namespace
