// quillon-cli store init / import / load-pool end to end: the real program against real stores,
// judged by exit codes and by what the store holds afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "station/Serial.h"
#include "station/UnitLog.h"
#include "store/Store.h"
#include "support/Postgres.h"
#include "support/Process.h"
#include "support/StoreEngines.h"

namespace quillon {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

test::ProcessResult Cli(std::vector<std::string> args) {
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    return test::RunProcess(QUILLON_CLI_PATH, args, options);
}

station::UnitRecord Record(const std::string& series, std::uint64_t serial) {
    station::UnitRecord r;
    r.time = "2026-12-01T10:00:00.000Z";
    r.programmerSerial = "P9";
    r.programmerPath = "sim:0";
    r.chip = "NRF24LE1_16K";
    r.imagePath = "/fw.hex";
    r.imageSha256 = std::string(64, 'c');
    r.series = series;
    r.serial = serial;
    r.version = "0.1.0";
    return r;
}

struct Files {
    test::ScratchDir dir{"cli-store"};
    std::string db = dir / "line.db";

    std::unique_ptr<store::DbStore> Open() { return store::DbStore::Open(store::ParseStoreLocation(db)); }

    // A counter at 12 and its log: 11 passed, 12 taken and never finished, 10 failed.
    void CounterAndLog() {
        test::WriteFileBytes(dir / "serial.txt", "12\n");
        const std::string series = station::SeriesOf(dir / "serial.txt");
        std::string log;
        for (std::uint64_t n : {10, 11, 12}) log += station::TakenLogLine(Record(series, n)) + "\n";
        station::UnitRecord pass = Record(series, 11);
        pass.pass = true;
        pass.bytesWritten = 16384;
        station::UnitRecord fail = Record(series, 10);
        fail.failure = "timeout";
        log += station::UnitLogLine(pass) + "\n" + station::UnitLogLine(fail) + "\n";
        test::WriteFileBytes(dir / "units.log", log);
    }

    test::ProcessResult Import(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"store", "import", "--store", db, "--serial-file", dir / "serial.txt",
                                         "--log", dir / "units.log"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Cli(args);
    }
};

TEST(CliStoreTest, InitCreatesTheSchemaOnceAndSaysSoInJson) {
    Files f;
    const auto first = Cli({"store", "init", "--store", f.db});
    ASSERT_EQ(first.code, 0) << first.all();
    EXPECT_THAT(first.out, HasSubstr("created"));
    EXPECT_EQ(f.Open()->schemaVersion(), store::DbStore::KnownSchemaVersion());
    const auto again = Cli({"store", "init", "--store", f.db, "--json"});
    ASSERT_EQ(again.code, 0) << again.all();
    EXPECT_THAT(again.out, HasSubstr("\"type\":\"result\""));
    EXPECT_THAT(again.out, HasSubstr("\"ok\":true"));
    EXPECT_THAT(again.out, HasSubstr("already"));
}

TEST(CliStoreTest, ImportCarriesCounterAndLogOnceAndRefusesAConflictWhole) {
    Files f;
    f.CounterAndLog();
    const auto first = f.Import({"--json"});
    ASSERT_EQ(first.code, 0) << first.all();
    EXPECT_THAT(first.out, HasSubstr("\"count\":3"));
    {
        auto db = f.Open();
        EXPECT_EQ(db->peekNext("serial"), 13u);
        const auto units = db->units({});
        ASSERT_EQ(units.size(), 3u);
        EXPECT_STREQ(store::UnitResult(units[0]), "fail");
        EXPECT_STREQ(store::UnitResult(units[1]), "pass");
        EXPECT_STREQ(store::UnitResult(units[2]), "taken");
        EXPECT_EQ(units[1].serial, 11u);
        EXPECT_EQ(units[1].bytesWritten, 16384u);
        EXPECT_EQ(units[0].failure, "timeout");
    }
    const auto second = f.Import();
    ASSERT_EQ(second.code, 0) << second.all();
    EXPECT_THAT(second.out, HasSubstr("0 units added, 3 already"));

    // The log now says unit 11 failed: refused, and nothing of it (not the new unit 13 either) lands.
    const std::string series = station::SeriesOf(f.dir / "serial.txt");
    station::UnitRecord other = Record(series, 11);
    other.failure = "verify failure";
    station::UnitRecord next = Record(series, 13);
    test::WriteFileBytes(f.dir / "serial.txt", "13\n");
    test::WriteFileBytes(f.dir / "units.log", test::ReadFileBytes(f.dir / "units.log") +
                                                  station::TakenLogLine(next) + "\n" +
                                                  station::UnitLogLine(other) + "\n");
    const auto conflict = f.Import();
    EXPECT_EQ(conflict.code, 3) << conflict.all();
    EXPECT_THAT(conflict.err, HasSubstr("11"));
    auto db = f.Open();
    EXPECT_EQ(db->units({}).size(), 3u);
    EXPECT_EQ(db->peekNext("serial"), 13u);
}

TEST(CliStoreTest, ImportIntoANamedSeriesAndRefusedInputs) {
    Files f;
    f.CounterAndLog();
    const auto named = f.Import({"--series", "line-a"});
    ASSERT_EQ(named.code, 0) << named.all();
    EXPECT_EQ(f.Open()->peekNext("line-a"), 13u);
    EXPECT_EQ(f.Open()->peekNext("serial"), 1u);

    test::WriteFileBytes(f.dir / "bad-counter.txt", "twelve\n");
    test::WriteFileBytes(f.dir / "bad.log", "{\"type\":\"unit\",\"time\":\"t\",\"result\":\"pass\"}\nnot json\n");
    const struct {
        const char* what;
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {"counter not a number", {"--serial-file", f.dir / "bad-counter.txt", "--log", f.dir / "units.log"}, 3, "not a serial counter"},
        {"missing counter", {"--serial-file", f.dir / "none.txt"}, 3, "none.txt"},
        {"log not a unit log", {"--serial-file", f.dir / "serial.txt", "--log", f.dir / "bad.log"}, 3, "line 2"},
        {"no counter given", {"--log", f.dir / "units.log"}, 2, "--serial-file"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"store", "import", "--store", f.dir / "other.db"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = Cli(args);
        EXPECT_EQ(r.code, c.code) << c.what << ": " << r.all();
        EXPECT_THAT(r.err, HasSubstr(c.says)) << c.what;
    }
}

TEST(CliStoreTest, LoadPoolTakesLinesOrACsvColumnAndRefusesABadFileWhole) {
    Files f;
    test::WriteFileBytes(f.dir / "macs.txt", "02:1A:2B:3C:4D:01\r\n\n  02-1A-2B-3C-4D-02  \n021A2B3C4D03\n");
    test::WriteFileBytes(f.dir / "keys.csv", "\"k,1\",first\nk2,second\n\n\"k \"\"3\"\"\"\n");
    const auto macs = Cli({"store", "load-pool", "--store", f.db, "--pool", "mac", f.dir / "macs.txt", "--json"});
    ASSERT_EQ(macs.code, 0) << macs.all();
    EXPECT_THAT(macs.out, HasSubstr("\"count\":3"));
    const auto keys = Cli({"store", "load-pool", "--store", f.db, "--pool", "key", f.dir / "keys.csv"});
    ASSERT_EQ(keys.code, 0) << keys.all();
    {
        auto db = f.Open();
        EXPECT_EQ(db->poolFree("mac"), 3u);
        EXPECT_EQ(db->poolFree("key"), 3u);
        EXPECT_EQ(db->peekPool("key"), "k,1");
        EXPECT_EQ(db->peekPool("mac"), "02:1A:2B:3C:4D:01");
    }
    const struct {
        const char* what;
        const char* name;
        std::string text;
        const char* says;
    } cases[] = {
        {"a value already in the pool", "more.txt", "02:1A:2B:3C:4D:09\n\n021a2b3c4d02\n", "line 3"},
        {"twice in the file", "twice.txt", "AA\nBB\nbb\n", "line 3"},
        {"an open quote", "open.csv", "\"AA,x\n", "line 1"},
        {"an empty first column", "empty.csv", "AA,x\n,y\n", "line 2"},
        {"too long", "long.txt", "AA\n" + std::string(300, 'x') + "\n", "line 2"},
        {"not UTF-8", "bytes.txt", "AA\n\xff\xfe\n", "line 2"},
        {"nothing in it", "blank.txt", "\n \n", "no values"},
    };
    for (const auto& c : cases) {
        test::WriteFileBytes(f.dir / c.name, c.text);
        const auto r = Cli({"store", "load-pool", "--store", f.db, "--pool", "mac", f.dir / c.name});
        EXPECT_EQ(r.code, 3) << c.what << ": " << r.all();
        EXPECT_THAT(r.err, HasSubstr(c.says)) << c.what;
        EXPECT_EQ(f.Open()->poolFree("mac"), 3u) << c.what;
    }
}

TEST(CliStoreTest, AStoreThatCannotBeUsedEndsWithItsExitCode) {
    Files f;
    ASSERT_EQ(Cli({"store", "init", "--store", f.db}).code, 0);
    {
        test::StoreEngines engines;
        auto sql = engines.RawConnection(store::ParseStoreLocation(f.db));
        sql->exec("UPDATE quillon_schema SET version = 99");
    }
    const auto newer = Cli({"store", "init", "--store", f.db});
    EXPECT_EQ(newer.code, 3) << newer.all();
    EXPECT_THAT(newer.err, HasSubstr("schema version 99"));

    // A server that does not answer: exit 1, and the password stays out of every line.
    const auto down = Cli({"store", "init", "--store", "postgresql://station:s3cret@127.0.0.1:1/quillon", "--json"});
    EXPECT_EQ(down.code, 1) << down.all();
    EXPECT_THAT(down.all(), HasSubstr("store unreachable: "));
    EXPECT_THAT(down.all(), Not(HasSubstr("store unreachable: store unreachable")));
    EXPECT_THAT(down.all(), Not(HasSubstr("s3cret")));
    const auto wrong = Cli({"store", "init", "--store", "mysql://root:s3cret@h/db"});
    EXPECT_EQ(wrong.code, 2) << wrong.all();
    EXPECT_THAT(wrong.all(), Not(HasSubstr("s3cret")));
    EXPECT_EQ(Cli({"store"}).code, 2);
    EXPECT_EQ(Cli({"store", "init"}).code, 2);
}

// A mistyped option leaves the store's URL as an argument nobody expected, which the usage
// error quotes: without its password, on stderr and in the JSON result line.
TEST(CliStoreTest, AUsageErrorQuotesNoPassword) {
    const std::string url = "postgresql://station:Typo-s3cret@db/quillon";
    const std::vector<std::vector<std::string>> lines = {
        {"station", "--chip", "NRF24LE1_16K", "fw.bin", "--stor", url},
        {"station", "--chip", "NRF24LE1_16K", "fw.bin", "--stor=" + url},
        {"units", "--store", url, url},
        {"store", "init", "--store", url, "--json", "--stor", "host=db password=Typo-s3cret"},
        {"report", "--store", url, "--json", "extra", "host=db\tpassword=Typo-s3cret"},
    };
    for (const auto& args : lines) {
        const auto r = Cli(args);
        EXPECT_EQ(r.code, 2) << r.all();
        EXPECT_THAT(r.all(), Not(HasSubstr("Typo-s3cret"))) << args.back();
        EXPECT_THAT(r.all(), HasSubstr("not expected")) << r.all();
    }
}

TEST(CliStoreTest, OnPostgreSQLThePasswordNeverShowsRightOrWrong) {
    test::PostgresServer* server = test::PostgresServer::Shared();
    if (server == nullptr) GTEST_SKIP() << test::PostgresServer::SkipReason();
    const std::string url = server->freshDatabase();
    ASSERT_NE(url.find(server->password()), std::string::npos);
    Files f;
    f.CounterAndLog();
    test::WriteFileBytes(f.dir / "macs.txt", "02:00:00:00:00:01\n02:00:00:00:00:02\n");
    const auto runs = {
        Cli({"store", "init", "--store", url}),
        Cli({"store", "import", "--store", url, "--serial-file", f.dir / "serial.txt", "--log", f.dir / "units.log",
             "--json"}),
        Cli({"store", "load-pool", "--store", url, "--pool", "mac", f.dir / "macs.txt"}),
    };
    for (const auto& r : runs) {
        EXPECT_EQ(r.code, 0) << r.all();
        EXPECT_THAT(r.all(), Not(HasSubstr(server->password())));
    }
    EXPECT_THAT(runs.begin()->out, HasSubstr(":***@"));
    auto db = store::DbStore::Open(store::ParseStoreLocation(url));
    EXPECT_EQ(db->units({}).size(), 3u);
    EXPECT_EQ(db->poolFree("mac"), 2u);

    std::string wrong = url;
    wrong.replace(wrong.find(server->password()), server->password().size(), "not-the-s3cret");
    const auto refused = Cli({"store", "init", "--store", wrong, "--json"});
    EXPECT_NE(refused.code, 0) << refused.all();
    EXPECT_THAT(refused.all(), Not(HasSubstr("not-the-s3cret")));
    EXPECT_THAT(refused.all(), Not(HasSubstr(server->password())));
}

}  // namespace
}  // namespace quillon
