// The SQL layer where only a POSIX system can stage the fault: a store file on a full or
// read-only file system (a child process with a file size limit, or without the right to
// write), a PostgreSQL server whose network stalls (a listener that never answers) or whose
// session freezes mid-statement (SIGSTOP). Each must end as a StoreUnavailable within its bound,
// with nothing committed lost.
#include "station/Station.h"
#include "station/UnitStore.h"
#include "store/Sql.h"
#include "store/Store.h"
#include "support/Postgres.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillon::station::StoreUnavailable;
using quillon::store::OpenPostgres;
using quillon::store::OpenSqlite;
using quillon::store::SqlError;
using quillon::store::SqlTimeouts;
using quillon::test::PostgresServer;
using quillon::test::ScratchDir;
using Clock = std::chrono::steady_clock;

// Runs body in a child process and returns its exit code (or 128 + signal); the body's own
// limits (a file size limit, another user) stay in the child.
int InChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

enum Outcome { kUnavailable = 0, kNoError = 1, kOtherError = 2, kWrongReason = 3 };

// The child's verdict on one store call: StoreUnavailable with the expected words, or what else.
int Verdict(const std::function<void()>& call, const char* reason) {
    try {
        call();
    } catch (const StoreUnavailable& e) {
        if (std::strstr(e.what(), reason)) return kUnavailable;
        std::fprintf(stderr, "the reason given: %s\n", e.what());
        return kWrongReason;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "another error: %s\n", e.what());
        return kOtherError;
    }
    return kNoError;
}

TEST(SqliteFileSystem, AFullDiskIsStoreUnavailableAndKeepsWhatWasCommitted) {
    ScratchDir dir("quillon-sql");
    const std::string path = dir / "full.db";
    {
        auto db = OpenSqlite(path, {});
        db->exec("CREATE TABLE t (id BIGINT PRIMARY KEY, filler TEXT)");
    }
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int code = InChild([&] {
        close(pipeFds[0]);
        // The file system is "full" at 256 KiB: writes past it fail with EFBIG instead of a signal.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto db = OpenSqlite(path, {});
        long committed = 0;
        const int verdict = Verdict(
            [&] {
                for (long id = 1; id < 10000; ++id) {
                    db->begin();
                    db->exec("INSERT INTO t (id, filler) VALUES ($1, $2)",
                             {std::int64_t{id}, std::string(8000, 'f')});
                    db->commit();
                    committed = id;
                }
            },
            "disk full");
        db->rollback();
        if (write(pipeFds[1], &committed, sizeof committed) != sizeof committed) return 97;
        return verdict;
    });
    close(pipeFds[1]);
    long committed = -1;
    ASSERT_EQ(read(pipeFds[0], &committed, sizeof committed), static_cast<ssize_t>(sizeof committed));
    close(pipeFds[0]);
    EXPECT_EQ(code, kUnavailable);
    EXPECT_GT(committed, 0);
    // Every unit committed before the disk filled is there, and nothing half-written.
    auto db = OpenSqlite(path, {});
    EXPECT_EQ(db->query("SELECT count(*), max(id) FROM t").at(0),
              (quillon::store::SqlRow{std::int64_t{committed}, std::int64_t{committed}}));
    EXPECT_EQ(db->query("PRAGMA integrity_check").at(0).at(0), quillon::store::SqlValue{std::string("ok")});
}

TEST(SqliteFileSystem, AStoreItCannotWriteIsStoreUnavailableAndUnchanged) {
    ScratchDir dir("quillon-sql");
    const std::string folder = dir / "ro";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/store.db";
    {
        auto db = OpenSqlite(path, {});
        db->exec("CREATE TABLE t (id BIGINT)");
        db->exec("INSERT INTO t (id) VALUES (1)");
    }
    // Root writes through permission bits: the child then runs as nobody.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.str().c_str(), 0755), 0);
    const std::string before = quillon::test::ReadFileBytes(path);
    const int code = InChild([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 96;
        return Verdict(
            [&] {
                auto db = OpenSqlite(path, {});
                db->exec("INSERT INTO t (id) VALUES (2)");
            },
            "read-only");
    });
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(code, kUnavailable);
    EXPECT_EQ(quillon::test::ReadFileBytes(path), before);
}

// A listener that completes the TCP handshake (the kernel does, from its backlog) and then never
// says a word: a server behind a stalled network.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 16);
        socklen_t size = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(PostgresNetwork, AServerThatNeverAnswersEndsWithinTheConnectTimeout) {
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    SqlTimeouts quick;
    quick.connectMs = 700;
    const auto start = Clock::now();
    std::string message;
    try {
        OpenPostgres("postgresql://quillon:Stalled-pw@127.0.0.1:" + std::to_string(silent.port()) + "/postgres", quick);
        ADD_FAILURE() << "connected to a listener that never answers";
    } catch (const StoreUnavailable& e) {
        message = e.what();
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
    EXPECT_EQ(message.find("Stalled-pw"), std::string::npos) << message;
}

TEST(PostgresNetwork, ASessionThatFreezesMidStatementEndsWithinTheStatementBound) {
    auto* server = PostgresServer::Shared();
    if (!server) GTEST_SKIP() << PostgresServer::SkipReason();
    SqlTimeouts quick;
    quick.statementMs = 500;
    auto db = OpenPostgres(server->freshDatabase(), quick);
    const auto backend = std::get<std::int64_t>(db->query("SELECT pg_backend_pid()").at(0).at(0));
    // The server's process for this session stops: neither its own timeout nor an answer comes.
    ASSERT_EQ(kill(static_cast<pid_t>(backend), SIGSTOP), 0);
    const auto start = Clock::now();
    std::string message;
    try {
        db->exec("SELECT 1");
        ADD_FAILURE() << "a frozen session answered";
    } catch (const StoreUnavailable& e) {
        message = e.what();
    }
    const auto waited = Clock::now() - start;
    kill(static_cast<pid_t>(backend), SIGCONT);
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
    db->reconnect();
    EXPECT_EQ(std::get<std::int64_t>(db->query("SELECT $1", {std::int64_t{9}}).at(0).at(0)), 9);
}

// A TCP relay between the store and the server that, once armed with a statement's text, lets
// that statement through to the server and then cuts the connection before its answer comes
// back: the statement's outcome is the server's, but the client never hears of it.
class AnswerCutter {
public:
    explicit AnswerCutter(int serverPort) : serverPort_(serverPort) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no relay socket";
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Accept(); });
    }
    ~AnswerCutter() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
        for (auto& t : relays_) t.join();
    }
    int port() const { return port_; }
    void Arm(const std::string& statement) {
        std::lock_guard lock(mutex_);
        armed_ = statement;
    }
    int cuts() const { return cuts_.load(); }

private:
    void Accept() {
        for (;;) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                if (stop_) return;
                continue;
            }
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            const int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
            if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(client);
                close(server);
                continue;
            }
            relays_.emplace_back([this, client, server] { Relay(client, server); });
        }
    }
    void Relay(int client, int server) {
        std::vector<char> buffer(65536);
        bool cut = false;
        while (!stop_ && !cut) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2 && !cut; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = read(p[i].fd, buffer.data(), buffer.size());
                if (n <= 0) {
                    cut = true;
                    break;
                }
                const int to = i == 0 ? server : client;
                if (write(to, buffer.data(), static_cast<std::size_t>(n)) != n) cut = true;
                if (i == 0) {
                    std::lock_guard lock(mutex_);
                    if (!armed_.empty() && std::string(buffer.data(), static_cast<std::size_t>(n)).find(armed_) !=
                                               std::string::npos) {
                        armed_.clear();
                        // The server has it: once its answer is on the way back, that is lost.
                        pollfd answer{server, POLLIN, 0};
                        poll(&answer, 1, 10000);
                        ++cuts_;
                        cut = true;
                    }
                }
            }
        }
        close(client);
        close(server);
    }

    int serverPort_, listener_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> cuts_{0};
    std::mutex mutex_;
    std::string armed_;
    std::thread thread_;
    std::vector<std::thread> relays_;
};

// A unit's start whose COMMIT reached the server but whose answer was lost: the station tries
// the same unit again and gets what the lost commit took (no second number, no second pool
// value); a result whose answer was lost is sent again and accepted once.
TEST(PostgresNetwork, AStartOrResultWhoseAnswerIsLostIsTriedAgainAndTakesNothingTwice) {
    auto* server = PostgresServer::Shared();
    if (!server) GTEST_SKIP() << PostgresServer::SkipReason();
    const std::string owner = server->freshDatabase();
    namespace store = quillon::store;
    auto direct = store::DbStore::Open(store::ParseStoreLocation(owner));
    ASSERT_EQ(direct->loadPool("mac", {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"}), 3u);
    AnswerCutter cutter(server->port());
    std::string relayed = owner;
    const std::string port = ":" + std::to_string(server->port()) + "/";
    relayed.replace(relayed.find(port), port.size(), ":" + std::to_string(cutter.port()) + "/");
    auto db = store::DbStore::Open(store::ParseStoreLocation(relayed));

    quillon::station::UnitRecord unit;
    unit.unitId = quillon::station::NewUnitId();
    unit.time = "2026-12-10T08:00:00.000Z";
    unit.series = "serial";
    unit.station = "pc-1";
    unit.data = {{"mac", ""}};
    cutter.Arm("COMMIT");
    EXPECT_THROW(db->startUnit(unit, {}, {}), StoreUnavailable);
    EXPECT_EQ(cutter.cuts(), 1);
    ASSERT_EQ(direct->peekNext("serial"), 2u) << "the lost COMMIT did not reach the server";
    const auto started = db->startUnit(unit, {}, {});  // the station's retry, same unit
    EXPECT_EQ(started.serial, 1u);
    ASSERT_EQ(started.data.size(), 1u);
    EXPECT_EQ(started.data[0].value, "02:00:00:00:00:01");
    EXPECT_EQ(direct->peekNext("serial"), 2u);
    EXPECT_EQ(direct->poolFree("mac"), 2u);

    unit.serial = started.serial;
    unit.data = started.data;
    unit.pass = true;
    unit.message = "written and verified";
    unit.durationMs = 300;
    cutter.Arm("UPDATE units SET result");
    EXPECT_THROW(db->finishUnit(unit, {}), StoreUnavailable);
    EXPECT_EQ(cutter.cuts(), 2);
    ASSERT_TRUE(direct->units({}).at(0).pass) << "the lost result did not reach the server";
    EXPECT_NO_THROW(db->finishUnit(unit, {}));  // sent again from the journal
    const auto units = direct->units({});
    ASSERT_EQ(units.size(), 1u);
    EXPECT_TRUE(units[0].pass);
    EXPECT_EQ(units[0].serial, 1u);
    ASSERT_EQ(units[0].data.size(), 1u);
    EXPECT_EQ(units[0].data[0].value, "02:00:00:00:00:01");
    // The next unit goes on from there.
    quillon::station::UnitRecord next = unit;
    next.unitId = quillon::station::NewUnitId();
    next.data = {{"mac", ""}};
    next.pass = false;
    EXPECT_EQ(db->startUnit(next, {}, {}).serial, 2u);
}

}  // namespace
