// The SQL layer under the database store, on both engines: values of every type travel as
// parameters and come back unchanged, constraints fail as SqlError, a transaction is all or
// nothing, and what makes a store unreachable (a lock held too long, a server gone) is a
// StoreUnavailable within its bound, after which the connection opens again.
#include "support/Postgres.h"
#include "support/Process.h"
#include "station/UnitStore.h"
#include "store/Secrets.h"
#include "store/Sql.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

using quillon::station::StoreUnavailable;
using quillon::store::OpenPostgres;
using quillon::store::OpenSqlite;
using quillon::store::SqlConnection;
using quillon::store::SqlError;
using quillon::store::SqlRow;
using quillon::store::SqlTimeouts;
using quillon::store::SqlValue;
using quillon::test::PostgresServer;
using quillon::test::ScratchDir;
using Clock = std::chrono::steady_clock;

enum class Engine { Sqlite, Postgres };

std::string EngineName(const testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
}

std::int64_t Int(const SqlValue& value) { return std::get<std::int64_t>(value); }
std::string Text(const SqlValue& value) { return std::get<std::string>(value); }

// One fresh database per test: a file in a scratch folder, or a database of its own on the
// process's PostgreSQL server.
class SqlEngines : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (GetParam() == Engine::Postgres) {
            server_ = PostgresServer::Shared();
            if (!server_) GTEST_SKIP() << PostgresServer::SkipReason();
            conninfo_ = server_->freshDatabase();
        }
    }

    std::unique_ptr<SqlConnection> open(SqlTimeouts timeouts = {}) {
        if (GetParam() == Engine::Sqlite) return OpenSqlite(dir_ / "store.db", timeouts);
        return OpenPostgres(conninfo_, timeouts);
    }

    static std::int64_t count(SqlConnection& db, const std::string& table) {
        return Int(db.query("SELECT count(*) FROM " + table).at(0).at(0));
    }

    ScratchDir dir_{"quillon-sql"};
    PostgresServer* server_ = nullptr;
    std::string conninfo_;
};

TEST_P(SqlEngines, SaysWhichEngineItIs) {
    auto db = open();
    EXPECT_STREQ(db->engine(), GetParam() == Engine::Sqlite ? "sqlite" : "postgresql");
}

// Every kind of value goes in as a parameter and comes back out of a column as it went in:
// 64-bit extremes, text that looks like SQL, UTF-8, empty text and NULL.
TEST_P(SqlEngines, EveryValueComesBackAsItWentIn) {
    auto db = open();
    db->exec("CREATE TABLE v (id BIGINT PRIMARY KEY, i BIGINT, t TEXT)");
    const std::vector<SqlValue> values = {
        std::monostate{},
        std::int64_t{0},
        std::int64_t{-1},
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::min(),
        std::int64_t{1} << 53,
        std::string{},
        std::string{"O'Brien\"; DROP TABLE v; --"},
        std::string{"Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x94\xA7"},
        std::string{"$1 $2 ? :name @x"},
        std::string(5000, 'x'),
        std::string{" leading and trailing blanks \t"},
    };
    std::int64_t id = 0;
    for (const SqlValue& value : values) {
        ++id;
        const bool isText = std::holds_alternative<std::string>(value);
        db->exec("INSERT INTO v (id, i, t) VALUES ($1, $2, $3)",
                 {id, isText ? SqlValue{} : value, isText ? value : SqlValue{}});
        const auto rows = db->query("SELECT i, t FROM v WHERE id = $1", {id});
        ASSERT_EQ(rows.size(), 1u) << id;
        EXPECT_EQ(rows[0][isText ? 1 : 0], value) << "value " << id;
        // A value selected straight back keeps its type too.
        if (!std::holds_alternative<std::monostate>(value)) {
            const auto direct = db->query("SELECT $1", {value});
            ASSERT_EQ(direct.size(), 1u);
            EXPECT_EQ(direct[0][0], value) << "value " << id;
        }
    }
    EXPECT_EQ(count(*db, "v"), static_cast<std::int64_t>(values.size()));
    // The extremes compare as numbers on the server, not as text.
    const auto ordered = db->query("SELECT i FROM v WHERE i IS NOT NULL ORDER BY i");
    ASSERT_EQ(ordered.size(), 5u);
    EXPECT_EQ(Int(ordered.front()[0]), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(Int(ordered.back()[0]), std::numeric_limits<std::int64_t>::max());
}

// Parameters are bound by their number, whatever order the statement names them in and however
// often; a parameter without a value is the caller's fault, never a silent NULL.
TEST_P(SqlEngines, ParametersAreBoundByNumber) {
    auto db = open();
    const auto rows = db->query("SELECT $2, $1, $2", {std::string("first"), std::int64_t{2}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (SqlRow{std::int64_t{2}, std::string("first"), std::int64_t{2}}));

    db->exec("CREATE TABLE p (a BIGINT, b TEXT)");
    EXPECT_THROW(db->exec("INSERT INTO p (a, b) VALUES ($1, $2)", {std::int64_t{1}}), SqlError);
    EXPECT_THROW(db->exec("INSERT INTO p (a, b) VALUES ($1, $3)", {std::int64_t{1}, std::int64_t{2}}), SqlError);
    EXPECT_THROW(db->exec("INSERT INTO p (a, b) VALUES ($1, $2)", {std::int64_t{1}, std::string("a\0b", 3)}), SqlError);
    EXPECT_EQ(count(*db, "p"), 0);
    db->exec("INSERT INTO p (a, b) VALUES ($1, $2)", {std::int64_t{1}, std::string("ok")});
    EXPECT_EQ(count(*db, "p"), 1);
}

TEST_P(SqlEngines, ConstraintsFailAsSqlErrorAndTheConnectionGoesOn) {
    auto db = open();
    db->exec("CREATE TABLE u (id BIGINT PRIMARY KEY, name TEXT NOT NULL UNIQUE)");
    db->exec("INSERT INTO u (id, name) VALUES ($1, $2)", {std::int64_t{1}, std::string("a")});
    struct Case {
        const char* what;
        std::vector<SqlValue> params;
        bool unique;
    };
    const Case cases[] = {
        {"same primary key", {std::int64_t{1}, std::string("b")}, true},
        {"same unique text", {std::int64_t{2}, std::string("a")}, true},
        {"NULL where NOT NULL", {std::int64_t{3}, SqlValue{}}, false},
    };
    for (const Case& c : cases) {
        try {
            db->exec("INSERT INTO u (id, name) VALUES ($1, $2)", c.params);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const SqlError& e) {
            EXPECT_EQ(e.uniqueViolation(), c.unique) << c.what << ": " << e.what();
        }
    }
    EXPECT_THROW(db->exec("SELEKT 1"), SqlError);
    EXPECT_THROW(db->exec("SELECT * FROM no_such_table"), SqlError);
    db->exec("INSERT INTO u (id, name) VALUES ($1, $2)", {std::int64_t{2}, std::string("b")});
    EXPECT_EQ(count(*db, "u"), 2);
}

TEST_P(SqlEngines, ATransactionIsAllOrNothing) {
    auto db = open();
    db->exec("CREATE TABLE t (id BIGINT PRIMARY KEY)");

    db->begin();
    db->exec("INSERT INTO t (id) VALUES ($1)", {std::int64_t{1}});
    db->exec("INSERT INTO t (id) VALUES ($1)", {std::int64_t{2}});
    db->rollback();
    EXPECT_EQ(count(*db, "t"), 0);

    // A failed statement spoils its whole transaction: the commit refuses, nothing is kept.
    db->begin();
    db->exec("INSERT INTO t (id) VALUES ($1)", {std::int64_t{3}});
    EXPECT_THROW(db->exec("INSERT INTO t (id) VALUES ($1)", {std::int64_t{3}}), SqlError);
    EXPECT_THROW(db->commit(), SqlError);
    EXPECT_EQ(count(*db, "t"), 0);

    db->begin();
    db->exec("INSERT INTO t (id) VALUES ($1)", {std::int64_t{4}});
    db->commit();
    db->rollback();  // nothing open: no effect, no throw
    EXPECT_EQ(count(*db, "t"), 1);

    // What was committed is there for a connection opened afterwards.
    auto other = open();
    EXPECT_EQ(count(*other, "t"), 1);
}

TEST_P(SqlEngines, ReconnectKeepsTheData) {
    auto db = open();
    db->exec("CREATE TABLE r (id BIGINT PRIMARY KEY)");
    db->exec("INSERT INTO r (id) VALUES ($1)", {std::int64_t{7}});
    db->begin();
    db->exec("INSERT INTO r (id) VALUES ($1)", {std::int64_t{8}});
    // A connection dropped inside a transaction loses that transaction, nothing before it.
    db->reconnect();
    const auto rows = db->query("SELECT id FROM r");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Int(rows[0][0]), 7);
}

INSTANTIATE_TEST_SUITE_P(Both, SqlEngines, testing::Values(Engine::Sqlite, Engine::Postgres), EngineName);

// SQLite alone: the file, its lock and its folder.

TEST(SqliteStore, AHeldWriteLockIsAStoreUnavailableWithinTheBusyTimeout) {
    ScratchDir dir("quillon-sql");
    const std::string path = dir / "line.db";
    SqlTimeouts quick;
    quick.connectMs = 300;
    auto holder = OpenSqlite(path, quick);
    auto waiter = OpenSqlite(path, quick);
    holder->exec("CREATE TABLE t (id BIGINT)");
    holder->exec("INSERT INTO t (id) VALUES (1)");
    holder->begin();
    holder->exec("INSERT INTO t (id) VALUES (2)");

    // Readers go on meanwhile (write-ahead log) and see only what was committed.
    EXPECT_EQ(Int(waiter->query("SELECT count(*) FROM t").at(0).at(0)), 1);

    const auto start = Clock::now();
    try {
        waiter->begin();
        ADD_FAILURE() << "a second writer got the lock";
    } catch (const StoreUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("database is locked"), std::string::npos) << e.what();
    }
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(10));

    holder->commit();
    waiter->begin();
    waiter->exec("INSERT INTO t (id) VALUES (3)");
    waiter->commit();
    EXPECT_EQ(Int(holder->query("SELECT count(*) FROM t").at(0).at(0)), 3);
}

TEST(SqliteStore, OpensWithWalFullSyncAndForeignKeys) {
    ScratchDir dir("quillon-sql");
    auto db = OpenSqlite(dir / "store.db", {});
    EXPECT_EQ(Text(db->query("PRAGMA journal_mode").at(0).at(0)), "wal");
    EXPECT_EQ(Int(db->query("PRAGMA synchronous").at(0).at(0)), 2);  // FULL
    db->exec("CREATE TABLE parent (id BIGINT PRIMARY KEY)");
    db->exec("CREATE TABLE child (id BIGINT, parent BIGINT REFERENCES parent(id))");
    EXPECT_THROW(db->exec("INSERT INTO child (id, parent) VALUES (1, 99)"), SqlError);
}

TEST(SqliteStore, AMissingFolderIsNeverCreated) {
    ScratchDir dir("quillon-sql");
    const auto folder = dir.path() / "no-such-folder";
    try {
        OpenSqlite(quillon::test::Utf8(folder / "store.db"), {});
        ADD_FAILURE() << "opened a store in a missing folder";
    } catch (const StoreUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("store.db"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(SqliteStore, AFileThatIsNoDatabaseIsRefusedAndKept) {
    ScratchDir dir("quillon-sql");
    const std::string path = dir / "notes.db";
    const std::string text(4096, 'n');
    quillon::test::WriteFileBytes(path, text);
    EXPECT_THROW(
        {
            auto db = OpenSqlite(path, {});
            db->exec("CREATE TABLE t (id BIGINT)");
        },
        SqlError);  // refused, not waited for: such a file never becomes a database
    EXPECT_EQ(quillon::test::ReadFileBytes(path), text);
}

// PostgreSQL alone: a server that goes away and comes back, slow statements, rights, secrets.

// Any exception's message, or "" when none was thrown; the test fails on an unexpected type.
template <typename Expected, typename Call>
std::string MessageOf(Call call) {
    try {
        call();
    } catch (const Expected& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return "";
}

TEST(PostgresStore, AServerGoneIsStoreUnavailableAndReconnectWorksWhenItIsBack) {
    auto server = PostgresServer::Start();
    if (!server) GTEST_SKIP() << PostgresServer::SkipReason();
    if (!server->controllable()) GTEST_SKIP() << "a server the test did not start cannot be stopped";
    SqlTimeouts quick;
    quick.connectMs = 2000;
    auto db = OpenPostgres(server->url(), quick);
    db->exec("CREATE TABLE kept (id BIGINT PRIMARY KEY)");
    db->exec("INSERT INTO kept (id) VALUES ($1)", {std::int64_t{1}});
    db->begin();
    db->exec("INSERT INTO kept (id) VALUES ($1)", {std::int64_t{2}});

    server->crash();
    std::string message = MessageOf<StoreUnavailable>([&] { db->exec("INSERT INTO kept (id) VALUES (3)"); });
    EXPECT_EQ(message.rfind("store unreachable: ", 0), 0u) << message;
    db->rollback();  // nothing to roll back on: must not throw
    message = MessageOf<StoreUnavailable>([&] { db->reconnect(); });
    EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
    EXPECT_EQ(message.find(server->password()), std::string::npos) << message;
    EXPECT_THROW(db->exec("SELECT 1"), StoreUnavailable);
    EXPECT_THROW(OpenPostgres(server->url(), quick), StoreUnavailable);

    server->start();
    db->reconnect();
    // What was committed before the crash is there; the open transaction is not.
    const auto rows = db->query("SELECT id FROM kept ORDER BY id");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Int(rows[0][0]), 1);
    db->exec("INSERT INTO kept (id) VALUES ($1)", {std::int64_t{2}});
}

TEST(PostgresStore, AStatementPastTheTimeoutIsStoppedAndTheConnectionOpensAgain) {
    auto* server = PostgresServer::Shared();
    if (!server) GTEST_SKIP() << PostgresServer::SkipReason();
    SqlTimeouts quick;
    quick.statementMs = 300;
    auto db = OpenPostgres(server->freshDatabase(), quick);
    const auto start = Clock::now();
    try {
        db->exec("SELECT pg_sleep(20)");
        ADD_FAILURE() << "a 20 s statement ran to its end";
    } catch (const StoreUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    } catch (const SqlError&) {
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    db->reconnect();
    EXPECT_EQ(Int(db->query("SELECT $1", {std::int64_t{5}}).at(0).at(0)), 5);
}

TEST(PostgresStore, ARoleWithoutTheRightGetsSqlError) {
    auto* server = PostgresServer::Shared();
    if (!server) GTEST_SKIP() << PostgresServer::SkipReason();
    const std::string url = server->freshDatabase();
    const std::string database = url.substr(url.rfind('/') + 1);
    server->sql("CREATE TABLE units (id BIGINT PRIMARY KEY)", database);
    server->sql("DROP ROLE IF EXISTS reader");
    server->sql("CREATE ROLE reader LOGIN PASSWORD 'r-pass'");
    server->sql("GRANT SELECT ON units TO reader", database);
    auto db = OpenPostgres("postgresql://reader:r-pass@127.0.0.1:" + std::to_string(server->port()) + "/" + database, {});
    EXPECT_EQ(db->query("SELECT count(*) FROM units").at(0).at(0), SqlValue{std::int64_t{0}});
    const std::string message = MessageOf<SqlError>([&] { db->exec("INSERT INTO units (id) VALUES (1)"); });
    EXPECT_NE(message.find("permission denied"), std::string::npos) << message;
    EXPECT_EQ(db->query("SELECT count(*) FROM units").at(0).at(0), SqlValue{std::int64_t{0}});
}

// Wherever a connection fails, the password it was given stays out of the message: a refused
// port, a wrong password, a URL libpq cannot read (whose error quotes the broken part).
TEST(PostgresStore, NoErrorMessageCarriesThePassword) {
    auto* server = PostgresServer::Shared();
    if (!server) GTEST_SKIP() << PostgresServer::SkipReason();
    const std::string port = std::to_string(server->port());
    struct Case {
        const char* what;
        std::string conninfo;
        std::string password;
    };
    const Case cases[] = {
        {"refused port", "postgresql://quillon:Refused-pw-1@127.0.0.1:1/postgres", "Refused-pw-1"},
        {"wrong password", "postgresql://quillon:Wrong-pw-2@127.0.0.1:" + port + "/postgres", "Wrong-pw-2"},
        {"wrong password, keywords", "host=127.0.0.1 port=" + port + " user=quillon password='Kw pw 3'", "Kw pw 3"},
        {"query parameter", "postgresql://quillon@127.0.0.1:" + port + "/postgres?password=Query-pw-4", "Query-pw-4"},
        {"broken percent code", "postgresql://quillon:Bad%zzpw5@127.0.0.1:" + port + "/postgres", "Bad%zzpw5"},
        {"unknown query parameter", "postgresql://quillon:Unk-pw-6@127.0.0.1:" + port + "/postgres?passwrd=Unk-pw-6",
         "Unk-pw-6"},
    };
    for (const Case& c : cases) {
        SqlTimeouts quick;
        quick.connectMs = 3000;
        std::string message;
        try {
            OpenPostgres(c.conninfo, quick);
            ADD_FAILURE() << c.what << ": connected";
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_FALSE(message.empty()) << c.what;
        EXPECT_EQ(message.find(c.password), std::string::npos) << c.what << ": " << message;
        EXPECT_EQ(message.find("zzpw"), std::string::npos) << c.what << ": " << message;
    }
}

TEST(Secrets, EveryWrittenFormOfAPasswordIsFoundAndHidden) {
    struct Case {
        std::string conninfo;
        std::vector<std::string> hidden;  // texts that must not survive
    };
    const Case cases[] = {
        {"postgresql://station:s3cret@db.line:5432/quillon", {"s3cret"}},
        {"postgres://station:p%40ss%3Aword@db/quillon", {"p%40ss%3Aword", "p@ss:word"}},
        {"host=db user=station password=plain-pw dbname=q", {"plain-pw"}},
        {"host=db password = 'it\'s a pw' dbname=q", {"it's a pw"}},
        {"postgresql://db/quillon?user=station&password=in-query", {"in-query"}},
        {"postgresql://station:Broken%zz@db/quillon", {"Broken%zz"}},
        {"postgresql://station:two@h1:5432,h2:5433/q", {"two"}},
        {"postgresql://station:pa?Broken%zz@db/quillon", {"pa?Broken%zz"}},
    };
    for (const Case& c : cases) {
        const auto secrets = quillon::store::PasswordsIn(c.conninfo);
        for (const std::string& password : c.hidden) {
            const std::string text = "failed for \"" + password + "\" and again " + password + ".";
            const std::string hidden = quillon::store::HideSecrets(text, secrets);
            EXPECT_EQ(hidden.find(password), std::string::npos) << c.conninfo << " -> " << hidden;
            EXPECT_NE(hidden.find("failed for"), std::string::npos) << hidden;
        }
    }
    // No password: the text is left as it is.
    EXPECT_EQ(quillon::store::HideSecrets("host db down", quillon::store::PasswordsIn("postgresql://db/q")), "host db down");
}

}  // namespace
