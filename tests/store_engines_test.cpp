// The two database engines under the store, as this build links them: on Windows the SQLite and
// libpq (with OpenSSL inside) that scripts/bootstrap-windows-store.sh builds with mingw from
// Debian's sources, elsewhere the system's. They must be the build machine's own uploads, built
// thread-safe, and work for real: SQLite on a file, libpq against a live server on 127.0.0.1, with
// TLS whose certificate is checked (sslmode=verify-full) when the job gives the server's CA.
#include "support/Postgres.h"
#include "support/Process.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using quillon::test::PostgresServer;
using quillon::test::ScratchDir;

struct PqDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Pq = std::unique_ptr<PGconn, PqDeleter>;
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

Pq Connect(const std::string& conninfo) { return Pq(PQconnectdb(conninfo.c_str())); }

// The one value of a one-row, one-column query, or the error.
std::string QueryValue(PGconn* c, const char* sql) {
    Result r(PQexec(c, sql));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return std::string("error: ") + PQresultErrorMessage(r.get());
    if (PQntuples(r.get()) != 1 || PQnfields(r.get()) != 1) return "error: not one value";
    return PQgetvalue(r.get(), 0, 0);
}

// The build machine's TLS root for the job's server (a file path as the program sees it).
std::string RootCertificate() {
    const char* path = std::getenv("QUILLON_TEST_POSTGRES_ROOTCERT");
    return path ? path : "";
}

TEST(StoreEngines, AreTheBuildMachinesUploads) {
    // The library that runs is the one whose header the store was compiled against.
    EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION);
    EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
    const std::string sqlite = QUILLON_HOST_SQLITE_VERSION;
    const int libpq = QUILLON_HOST_LIBPQ_VERSION;
    if (sqlite.empty() || libpq == 0) GTEST_SKIP() << "the build machine has no Debian libsqlite3-dev/libpq-dev to compare with";
    EXPECT_EQ(sqlite3_libversion(), sqlite);
    EXPECT_EQ(PQlibVersion(), libpq);
}

TEST(StoreEngines, AreBuiltForThreadsAndTls) {
    // Stations run the store from more than one thread; serialized mode is Debian's too.
    EXPECT_EQ(sqlite3_threadsafe(), 1);
    EXPECT_EQ(sqlite3_compileoption_used("THREADSAFE=1"), 1);
    EXPECT_EQ(PQisthreadsafe(), 1);
    // A line's server is reached over TLS: libpq must hold an SSL library (OpenSSL on both).
    const char* library = PQsslAttribute(nullptr, "library");
    ASSERT_NE(library, nullptr) << "libpq was built without TLS";
    EXPECT_STREQ(library, "OpenSSL");
}

TEST(StoreEngines, SqliteKeepsRowsInAFileAcrossConnections) {
    ScratchDir dir("quillon-engines");
    const std::string path = dir.str() + "/line.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(n INTEGER); INSERT INTO t VALUES (9223372036854775807)",
                           nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // A second connection holding the write lock: the first one is refused at once (no wait).
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_BUSY);
    ASSERT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES (2); COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), max(n) FROM t", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
    EXPECT_EQ(sqlite3_column_int64(stmt, 1), INT64_MAX);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST(StoreEngines, LibpqReportsARefusedServer) {
    // Nothing listens on port 1: a clear failure, not a hang or a crash.
    Pq c = Connect("host=127.0.0.1 port=1 dbname=none user=none connect_timeout=10");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(PQstatus(c.get()), CONNECTION_BAD);
    EXPECT_NE(std::string(PQerrorMessage(c.get())), "");
}

TEST(StoreEngines, LibpqQueriesTheLinesServer) {
    PostgresServer* server = PostgresServer::Shared();
    if (!server) GTEST_SKIP() << PostgresServer::SkipReason();
    Pq c = Connect(server->url());
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    EXPECT_EQ(QueryValue(c.get(), "SELECT 1"), "1");
    EXPECT_EQ(QueryValue(c.get(), "SELECT 9223372036854775807::bigint + 0"), "9223372036854775807");
    // A wrong password is refused (scram-sha-256 over TCP), and the message does not carry it.
    const std::string wrong = "postgresql://quillon:not-the-password@127.0.0.1:" + std::to_string(server->port()) + "/postgres";
    Pq refused = Connect(wrong);
    EXPECT_EQ(PQstatus(refused.get()), CONNECTION_BAD);
    EXPECT_EQ(std::string(PQerrorMessage(refused.get())).find("not-the-password"), std::string::npos);
}

TEST(StoreEngines, LibpqChecksTheServersCertificate) {
    PostgresServer* server = PostgresServer::Shared();
    if (!server) GTEST_SKIP() << PostgresServer::SkipReason();
    const std::string root = RootCertificate();
    if (root.empty()) GTEST_SKIP() << "no TLS on the test server: QUILLON_TEST_POSTGRES_ROOTCERT names its CA when it has";
    // Keyword form: a Windows path is no URI.
    const std::string keywords = "hostaddr=127.0.0.1 port=" + std::to_string(server->port()) + " dbname=postgres user=quillon password='" +
                                 server->password() + "' sslmode=verify-full sslrootcert='" + root + "' host=";
    Pq c = Connect(keywords + "127.0.0.1");
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    EXPECT_EQ(PQsslInUse(c.get()), 1);
    EXPECT_EQ(QueryValue(c.get(), "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "true");
    // The certificate names 127.0.0.1 only: the same server under another name is refused.
    Pq misnamed = Connect(keywords + "quillon-elsewhere");
    EXPECT_EQ(PQstatus(misnamed.get()), CONNECTION_BAD);
    EXPECT_NE(std::string(PQerrorMessage(misnamed.get())).find("does not match host name"), std::string::npos)
        << PQerrorMessage(misnamed.get());
}

}  // namespace
