#pragma once
// PgBouncer in transaction mode in front of a test server, run with
// docs/examples/pgbouncer.ini from a folder of its own under TEST_WORK_DIR,
// on a free loopback port; as the postgres user when the tests run as root,
// since it refuses to run as root. Stopped when the object goes.
//
// Blocks and throws std::runtime_error, like the rest of the test support.

#include <sys/types.h>

#include <string>

#include "support/pg.hpp"

namespace pgtest {

class PgBouncer {
public:
    // Clients log in with the backend's user and password; each database
    // and user gets at most poolSize server connections.
    PgBouncer(const Server& backend, int poolSize);
    ~PgBouncer();
    PgBouncer(const PgBouncer&) = delete;
    PgBouncer& operator=(const PgBouncer&) = delete;

    // The backend as reached through PgBouncer.
    const Server& server() const { return server_; }
    // An immediate shutdown (SIGTERM: clients are cut off), and a start on
    // the same port; start returns once it accepts connections.
    void stop();
    void start();
    pid_t pid() const;

private:
    std::string dir_;
    Server server_;
};

}  // namespace pgtest
