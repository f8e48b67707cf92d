// A PostgreSQL server of the tests' own (scripts/pg-scratch.sh): initdb in a scratch folder, the
// server on 127.0.0.1 and a free port, run as an unprivileged user when the tests run as root.
// It can be stopped cleanly, crashed (pg_ctl stop -m immediate) and started again on the same
// port. Where the server programs are missing the tests that need one skip, saying why. On
// Windows (under Wine) there is no shell to run the script: QUILLON_TEST_POSTGRES_URL names a
// server the job started (its URL with the superuser's password), which cannot be stopped.
#pragma once

#include "support/Process.h"

#include <memory>
#include <string>
#include <vector>

namespace quillon::test {

class PostgresServer {
public:
    // The process's shared server, started at the first call; nullptr when none can run here
    // (SkipReason() says why). A server that cannot start fails the test.
    static PostgresServer* Shared();
    // A server of the caller's own, for tests that stop it; nullptr when none can run here.
    static std::unique_ptr<PostgresServer> Start();
    static std::string SkipReason();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // postgresql://quillon:PASSWORD@127.0.0.1:PORT/DATABASE (the superuser's password).
    std::string url(const std::string& database = "postgres") const;
    const std::string& password() const { return password_; }
    int port() const { return port_; }
    // A new, empty database for one test; returns its URL.
    std::string freshDatabase();
    // Runs one SQL statement as the superuser on database; fails the test when it fails.
    void sql(const std::string& text, const std::string& database = "postgres");
    // Sets up the example station role on the store at ownerUrl (a URL of freshDatabase()) with
    // password; returns the store's URL for that role, without the password.
    std::string stationRole(const std::string& ownerUrl, const std::string& password);

    // False for a server the tests did not start (the Windows job's): stop/crash/start skip.
    bool controllable() const { return !dir_.empty(); }
    void stop();   // a clean shutdown
    void crash();  // pg_ctl stop -m immediate
    void start();  // again, on the same port

private:
    PostgresServer() = default;
    bool script(const std::string& command, std::string* out = nullptr);
    void readUrl(const std::string& url);

    std::unique_ptr<ScratchDir> scratch_;
    std::string dir_;
    std::string host_, password_;
    int port_ = 0;
    int databases_ = 0;
};

// The statements of a SQL file: split at semicolons outside quotes, $$ bodies and comments.
std::vector<std::string> SqlStatements(const std::string& text);

}  // namespace quillon::test
