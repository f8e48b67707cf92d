// quillon-cli station on a line's database store, end to end: several station processes on one
// store with the chip swapper and a flash folder, judged by the store's records and the chips'
// bytes; a store that cannot be written, one that goes away before a unit or after a chip was
// written, and a station killed with results in its journal. SQLite here; the same line on
// PostgreSQL, with its server crashed mid-run, follows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "station/DataField.h"
#include "station/Journal.h"
#include "store/Sql.h"
#include "store/Store.h"
#include "support/Postgres.h"
#include "support/Process.h"

namespace quillon {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kSerialAt = 0x3FFC, kMacAt = 0x3FF0;

// One line: an image, a chip folder, a journal folder and a store with a pool of MAC addresses.
struct LineBench {
    test::ScratchDir dir{"line-e2e"};
    Bytes image;
    std::string store;

    explicit LineBench(std::string storeUrl = {}, std::size_t macs = 64) {
        for (std::size_t i = 0; i < 2048; ++i) image.push_back(static_cast<std::uint8_t>(i * 13 + 5));
        test::WriteFileBytes(dir / "fw.bin", std::string(image.begin(), image.end()));
        std::filesystem::create_directory(test::PathOf(dir / "chips"));
        store = storeUrl.empty() ? dir / "line.db" : storeUrl;
        std::string pool;
        for (std::size_t i = 1; i <= macs; ++i) {
            char mac[32];
            std::snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X\n", unsigned(i >> 8), unsigned(i & 255));
            pool += mac;
        }
        test::WriteFileBytes(dir / "macs.txt", pool);
        const auto r = test::RunProcess(QUILLON_CLI_PATH,
                                        {"store", "load-pool", "--store", store, "--pool", "mac", dir / "macs.txt"});
        EXPECT_EQ(r.code, 0) << r.all();
    }

    std::vector<std::string> Args(const std::string& scenario, const std::string& station,
                                  std::vector<std::string> extra) const {
        std::vector<std::string> args = {"station", "--sim", scenario, "--sim-flash-dir", dir / "chips", "--chip",
                                         "NRF24LE1_16K", dir / "fw.bin", "--serial", "0x3FFC:u32le", "--store",
                                         store, "--data", "mac@0x3FF0:hex:6", "--station", station, "--lot",
                                         "L-42", "--journal", dir / "journal", "--poll-ms", "20", "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::vector<station::UnitRecord> Units() const {
        auto db = store::DbStore::Open(store::ParseStoreLocation(store));
        return db->units({});
    }

    // Every chip that holds something, by file name.
    std::map<std::string, Bytes> Chips() const {
        std::map<std::string, Bytes> chips;
        for (const auto& e : std::filesystem::directory_iterator(test::PathOf(dir / "chips"))) {
            if (e.path().extension() != ".bin") continue;
            const std::string bytes = test::ReadFileBytes(test::Utf8(e.path()));
            if (bytes.find_first_not_of('\xff') != std::string::npos)
                chips[e.path().filename().string()] = Bytes(bytes.begin(), bytes.end());
        }
        return chips;
    }
};

std::uint32_t SerialOn(const Bytes& chip) {
    return std::uint32_t(chip[kSerialAt]) | std::uint32_t(chip[kSerialAt + 1]) << 8 |
           std::uint32_t(chip[kSerialAt + 2]) << 16 | std::uint32_t(chip[kSerialAt + 3]) << 24;
}

std::size_t CountOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// What every line run must leave: no number twice, numbers 1..N with no gap, a pass record for
// each chip that carries the image, with that chip's serial and MAC; a record not passed is
// retired (its number and MAC never on another chip). Returns the pass records.
std::size_t ExpectLineAccountedFor(const LineBench& b) {
    const auto units = b.Units();
    std::map<std::uint64_t, const station::UnitRecord*> bySerial;
    std::set<std::string> macs, ids;
    std::size_t passes = 0;
    for (const auto& u : units) {
        EXPECT_TRUE(u.serial.has_value());
        if (!u.serial) continue;
        EXPECT_TRUE(bySerial.emplace(*u.serial, &u).second) << "serial " << *u.serial << " given twice";
        EXPECT_TRUE(ids.insert(u.unitId).second) << u.unitId;
        EXPECT_EQ(u.lot, "L-42");
        EXPECT_EQ(u.data.size(), 1u);
        if (!u.data.empty()) {
            EXPECT_TRUE(macs.insert(station::PoolValueKey(u.data[0].value)).second) << u.data[0].value;
        }
        if (std::string(store::UnitResult(u)) == "pass") ++passes;
    }
    // No gap: every number from 1 to the highest is on a record.
    if (!bySerial.empty()) {
        EXPECT_EQ(bySerial.rbegin()->first, bySerial.size());
    }
    std::set<std::uint64_t> onChips;
    for (const auto& [name, chip] : b.Chips()) {
        const std::uint32_t serial = SerialOn(chip);
        const bool whole = std::equal(b.image.begin(), b.image.end(), chip.begin());
        if (!whole) continue;  // cut short by a kill or a crash mid-write
        EXPECT_TRUE(onChips.insert(serial).second) << "serial " << serial << " on two chips";
        const auto it = bySerial.find(serial);
        if (it == bySerial.end() || it->second->data.size() != 1) {
            ADD_FAILURE() << name << " carries serial " << serial << " with no record of it and its MAC";
            continue;
        }
        const station::UnitRecord& u = *it->second;
        EXPECT_EQ(Bytes(chip.begin() + kMacAt, chip.begin() + kMacAt + 6), *station::ParseHexBytes(u.data[0].value))
            << name;
    }
    return passes;
}

TEST(CliLine, ThreeStationsShareOneSqliteFile) {
    LineBench b;
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    std::vector<std::unique_ptr<test::Process>> stations;
    for (int i = 1; i <= 3; ++i)
        stations.push_back(std::make_unique<test::Process>(
            QUILLON_CLI_PATH,
            b.Args("swap:4", "pc-" + std::to_string(i), {"--sim-count", "2", "--all", "--count", "8"}), options));
    for (auto& p : stations) {
        const auto r = p->Finish();
        EXPECT_EQ(r.code, 0) << r.all();
    }
    const auto units = b.Units();
    ASSERT_EQ(units.size(), 24u);
    EXPECT_EQ(ExpectLineAccountedFor(b), 24u);
    EXPECT_EQ(b.Chips().size(), 24u);
    std::map<std::string, int> perStation;
    for (const auto& u : units) ++perStation[u.station];
    EXPECT_EQ(perStation, (std::map<std::string, int>{{"pc-1", 8}, {"pc-2", 8}, {"pc-3", 8}}));
}

TEST(CliLine, DryRunShowsTheNextSerialAndPoolValueAndTakesNothing) {
    LineBench b;
    const auto r = test::RunProcess(QUILLON_CLI_PATH, b.Args("swap:1", "pc-1", {"--dry-run"}));
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_THAT(r.out, HasSubstr("\"type\":\"dry-run-data\",\"pool\":\"mac\",\"value\":\"02:00:00:00:00:01\""));
    EXPECT_THAT(r.out, HasSubstr("\"bytes\":\"02 00 00 00 00 01\",\"overwrites\":\"FF FF FF FF FF FF\""));
    EXPECT_THAT(r.out, HasSubstr("\"serial\":1,"));
    EXPECT_TRUE(b.Units().empty());
    EXPECT_FALSE(std::filesystem::exists(test::PathOf(b.dir / "journal")));  // a dry run creates nothing
}

TEST(CliLine, RefusedStartsTouchNothing) {
    LineBench b("", 1);
    struct Case {
        std::vector<std::string> extra;
        int code;
        const char* says;
    } cases[] = {
        {{"--data", "key@0x3FFA:hex:4"}, 2, "overlap"},                     // into the MAC's bytes
        {{"--data", "key@0x3FFE:u16le", "--count", "1"}, 2, "overlap"},     // into the serial's
        {{"--data", "key@0x3FFF:hex:2"}, 2, "outside"},                     // past the flash
        {{"--operator", std::string(201, 'o')}, 2, "--operator"},
        {{"--part", "bad\xff"}, 2, "UTF-8"},
        {{"--data", "nothing@0x100:hex:2"}, 3, "pool nothing is empty"},
    };
    for (const Case& c : cases) {
        // A Windows command line is UTF-16: bytes that are no UTF-8 cannot reach the program there.
        if (test::OnWindows() && std::string(c.says) == "UTF-8") continue;
        const auto r = test::RunProcess(QUILLON_CLI_PATH, b.Args("swap:1", "pc-1", c.extra));
        EXPECT_EQ(r.code, c.code) << r.all();
        EXPECT_THAT(r.all(), HasSubstr(c.says));
    }
    // --store and the files exclude each other; --data needs a store.
    auto r = test::RunProcess(QUILLON_CLI_PATH, b.Args("swap:1", "pc-1", {"--log", b.dir / "units.log"}));
    EXPECT_EQ(r.code, 2) << r.all();
    r = test::RunProcess(QUILLON_CLI_PATH, {"station", "--sim", "swap:1", "--chip", "NRF24LE1_16K", b.dir / "fw.bin",
                                            "--data", "mac@0x3FF0:hex:6"});
    EXPECT_EQ(r.code, 2) << r.all();
    EXPECT_TRUE(b.Units().empty());
    EXPECT_TRUE(b.Chips().empty());
    // The one value left goes to one unit; then the pool is empty: the run stops before the chip.
    r = test::RunProcess(QUILLON_CLI_PATH, b.Args("swap:3", "pc-1", {"--count", "3"}));
    EXPECT_EQ(r.code, 3) << r.all();
    EXPECT_THAT(r.all(), HasSubstr("pool mac is empty"));
    EXPECT_EQ(b.Units().size(), 1u);
    EXPECT_EQ(b.Chips().size(), 1u);
}

TEST(CliLine, TheJournalLivesInTheUsersStateFolderUnlessGivenOne) {
    QUILLON_SKIP_ON_WINDOWS("the state folder comes from XDG_STATE_HOME here");
    LineBench b;
    auto args = b.Args("swap:1", "pc/1", {"--count", "1"});
    const auto journalAt = std::find(args.begin(), args.end(), "--journal");
    args.erase(journalAt, journalAt + 2);
    test::ProcessOptions options;
    options.environment = {{"XDG_STATE_HOME", b.dir / "state"}};
    const auto r = test::RunProcess(QUILLON_CLI_PATH, args, options);
    ASSERT_EQ(r.code, 0) << r.all();
    // The journal's lock beside where the journal would be: one per station name, made safe.
    const std::string journal = station::JournalPath(b.dir / "state/quillon", "pc/1");
    EXPECT_TRUE(std::filesystem::exists(test::PathOf(journal + ".lock"))) << journal;
    EXPECT_EQ(ExpectLineAccountedFor(b), 1u);
}

TEST(CliLine, AStoreOfANewerSchemaIsRefusedAndNeverWritten) {
    LineBench b;
    {
        auto sql = store::OpenSqlite(b.store, {});
        sql->exec("UPDATE quillon_schema SET version = version + 1");
    }
    const std::string before = test::ReadFileBytes(b.store);
    // The store as --json writes it (a Windows path's backslashes escaped).
    std::string shown;
    for (const char ch : b.store) shown += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    for (const bool dry : {true, false}) {
        const auto r = test::RunProcess(QUILLON_CLI_PATH,
                                        b.Args("swap:1", "pc-1", {dry ? "--dry-run" : "--count", dry ? "--quiet" : "1"}));
        EXPECT_EQ(r.code, 3) << r.all();
        EXPECT_THAT(r.all(), HasSubstr(shown));
        EXPECT_EQ(CountOf(r.all(), shown), 1u) << r.all();  // named once
    }
    EXPECT_TRUE(b.Chips().empty());
    EXPECT_EQ(test::ReadFileBytes(b.store), before);
}

TEST(CliLine, APasswordInTheStoreUrlIsNeverShown) {
    LineBench b;
    const std::string url = "postgresql://station:s3cret-pw@127.0.0.1:1/line?connect_timeout=1";
    auto args = b.Args("swap:1", "pc-1", {"--dry-run"});
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--store") args[i + 1] = url;
    const auto r = test::RunProcess(QUILLON_CLI_PATH, args);
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.all(), HasSubstr("store unreachable"));
    EXPECT_THAT(r.all(), ::testing::Not(HasSubstr("s3cret-pw")));
}

// A store on a file system the station cannot write to (read-only: the station runs as a user
// without the right to write, since root writes through permission bits; full: a file size
// limit): it says why it cannot go on, waits, and neither takes a number nor touches a chip.
TEST(CliLine, AStoreOnAReadOnlyOrFullFileSystemProgramsNothing) {
    QUILLON_SKIP_ON_WINDOWS("setpriv and prlimit are POSIX tools");
    for (const bool readOnly : {true, false}) {
        LineBench b;
        const std::filesystem::path folder = test::PathOf(b.dir / "store");
        std::filesystem::create_directory(folder);
        const std::string store = b.dir / "store/line.db";
        ASSERT_EQ(test::RunProcess(QUILLON_CLI_PATH, {"store", "load-pool", "--store", store, "--pool", "mac",
                                                      b.dir / "macs.txt"}).code, 0);
        std::vector<std::string> args;
        std::string program = QUILLON_CLI_PATH;
        if (readOnly) {
            using std::filesystem::perms;
            std::filesystem::permissions(test::PathOf(b.dir.str()), perms::all);
            std::filesystem::permissions(test::PathOf(b.dir / "chips"), perms::all);
            std::filesystem::permissions(folder, perms::owner_read | perms::owner_exec | perms::group_read |
                                                     perms::group_exec | perms::others_read | perms::others_exec);
            std::filesystem::permissions(test::PathOf(store), perms::owner_read | perms::group_read | perms::others_read);
            // Who writes through the permission bits (root) runs the station as nobody.
            if (std::ofstream(test::PathOf(store), std::ios::app).is_open()) {
                program = "setpriv";
                args = {"--reuid=65534", "--regid=65534", "--clear-groups", QUILLON_CLI_PATH};
            }
        } else {
            // Writes past the limit fail with EFBIG (the signal ignored), as on a full disk.
            program = "sh";
            args = {"-c", "trap '' XFSZ; ulimit -f 8; exec \"$@\"", "sh", QUILLON_CLI_PATH};
        }
        auto station = b.Args("swap:1", "pc-1", {"--count", "1"});
        for (std::size_t i = 0; i + 1 < station.size(); ++i)
            if (station[i] == "--store") station[i + 1] = store;
        if (!readOnly) station.erase(station.begin() + 3, station.begin() + 5);  // chip files would not fit either
        args.insert(args.end(), station.begin(), station.end());
        test::ProcessOptions options;
        options.timeout = std::chrono::seconds(60);
        test::Process p(program, args, options);
        if (!p.WaitForOutput("store unreachable: ", std::chrono::seconds(30))) {
            ADD_FAILURE() << (readOnly ? "read-only: " : "full: ") << p.Finish().all();
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a retry or two
        EXPECT_TRUE(p.Running()) << p.OutputSoFar();
        ASSERT_TRUE(p.Send(test::StopSignal::Interrupt));
        EXPECT_EQ(CountOf(p.OutputSoFar(), "store unreachable: store unreachable"), 0u);
        const auto r = p.Finish();
        EXPECT_EQ(r.code, 130) << r.all();
        EXPECT_EQ(CountOf(r.out, "\"result\":\"taken\""), 0u) << r.all();
        EXPECT_EQ(CountOf(r.out, "\"state\":\"programming\""), 0u) << r.all();
        EXPECT_TRUE(b.Chips().empty());
        std::filesystem::permissions(folder, std::filesystem::perms::all);
        std::filesystem::permissions(test::PathOf(store), std::filesystem::perms::all);
        auto db = store::DbStore::Open(store::ParseStoreLocation(store));
        EXPECT_TRUE(db->units({}).empty()) << (readOnly ? "read-only" : "full");
        EXPECT_EQ(db->poolFree("mac"), 64u);
    }
}

// A SQLite store that another program holds locked: unreachable for as long as it does.
class StoreLock {
public:
    explicit StoreLock(const std::string& path) : db_(store::OpenSqlite(path, {})) { db_->begin(); }
    void Release() {
        if (db_) db_->rollback();
        db_.reset();
    }
    ~StoreLock() { Release(); }

private:
    std::unique_ptr<store::SqlConnection> db_;
};

TEST(CliLine, AStoreLockedBeforeAUnitTakesNothingAndTheStationGoesOnWhenItIsFree) {
    LineBench b;
    auto lock = std::make_unique<StoreLock>(b.store);
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(90);
    test::Process p(QUILLON_CLI_PATH, b.Args("swap:2", "pc-1", {"--count", "2"}), options);
    // The station opened the store before the lock, or waits to: either way it says why it waits.
    ASSERT_TRUE(p.WaitForOutput("\"state\":\"store-unreachable\"", std::chrono::seconds(40))) << p.OutputSoFar();
    EXPECT_THAT(p.OutputSoFar(), HasSubstr("store unreachable: "));
    EXPECT_EQ(CountOf(p.OutputSoFar(), "\"result\":\"taken\""), 0u);
    EXPECT_TRUE(b.Chips().empty());
    lock->Release();
    const auto r = p.Finish();
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_EQ(ExpectLineAccountedFor(b), 2u);
}

TEST(CliLine, AResultTheStoreCannotTakeIsJournaledAndSentBeforeTheNextNumber) {
    LineBench b;
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(90);
    test::Process p(QUILLON_CLI_PATH, b.Args("swap:2", "pc-1", {"--count", "2", "--sim-paced"}), options);
    // The store goes away once the first unit's number is taken: its result must wait.
    ASSERT_TRUE(p.WaitForOutput("\"result\":\"taken\"", std::chrono::seconds(30))) << p.OutputSoFar();
    auto lock = std::make_unique<StoreLock>(b.store);
    const std::string journal = station::JournalPath(b.dir / "journal", "pc-1");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(test::PathOf(journal)) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(test::PathOf(journal))) << p.OutputSoFar();
    // While it waits, no second number is taken.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(CountOf(p.OutputSoFar(), "\"result\":\"taken\""), 1u);
    lock->Release();
    const auto r = p.Finish();
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_FALSE(std::filesystem::exists(test::PathOf(journal)));
    EXPECT_EQ(ExpectLineAccountedFor(b), 2u);
}

TEST(CliLine, TheLastResultsReachTheStoreBeforeTheRunEnds) {
    LineBench b;
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(90);
    test::Process p(QUILLON_CLI_PATH, b.Args("swap:1", "pc-1", {"--count", "1", "--sim-paced"}), options);
    ASSERT_TRUE(p.WaitForOutput("\"result\":\"taken\"", std::chrono::seconds(30))) << p.OutputSoFar();
    auto lock = std::make_unique<StoreLock>(b.store);
    // The count is reached with the result in the journal: the run waits for the store, saying so.
    ASSERT_TRUE(p.WaitForOutput("\"type\":\"summary\"", std::chrono::seconds(30))) << p.OutputSoFar();
    ASSERT_TRUE(p.WaitForOutput("{\"type\":\"station\",\"state\":\"store-unreachable\"", std::chrono::seconds(30)))
        << p.OutputSoFar();
    EXPECT_TRUE(p.Running());
    lock->Release();
    const auto r = p.Finish();
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_FALSE(std::filesystem::exists(test::PathOf(station::JournalPath(b.dir / "journal", "pc-1"))));
    EXPECT_EQ(ExpectLineAccountedFor(b), 1u);
}

TEST(CliLine, AStationKilledWithResultsInItsJournalSendsThemFirstWhenItStartsAgain) {
    LineBench b;
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(90);
    const std::string journal = station::JournalPath(b.dir / "journal", "pc-1");
    {
        test::Process p(QUILLON_CLI_PATH, b.Args("swap:3", "pc-1", {"--count", "3", "--sim-paced"}), options);
        ASSERT_TRUE(p.WaitForOutput("\"result\":\"taken\"", std::chrono::seconds(30))) << p.OutputSoFar();
        StoreLock lock(b.store);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(test::PathOf(journal)) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(std::filesystem::exists(test::PathOf(journal))) << p.OutputSoFar();
        p.Kill();
        p.Finish();
    }
    // A second run of that station: the journal first, then new numbers after it.
    {
        test::Process p(QUILLON_CLI_PATH, b.Args("swap:3", "pc-1", {"--count", "2"}), options);
        const auto r = p.Finish();
        ASSERT_EQ(r.code, 0) << r.all();
        EXPECT_THAT(r.out, HasSubstr("from the journal"));
    }
    EXPECT_FALSE(std::filesystem::exists(test::PathOf(journal)));
    const auto units = b.Units();
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(ExpectLineAccountedFor(b), 3u);
    // The first unit's result came from the journal: the killed run's chip passed.
    for (const auto& u : units) EXPECT_EQ(std::string(store::UnitResult(u)), "pass") << *u.serial;
}

// A journal cut short (a power cut while it was copied, a disk fault): the station neither drops
// it nor goes on past it; it says which file, takes no number and leaves the file as it is.
TEST(CliLine, ADamagedJournalStopsTheStationAndIsKept) {
    LineBench b;
    station::UnitRecord unit;
    unit.unitId = station::NewUnitId();
    unit.series = "serial";
    unit.serial = 1;
    unit.pass = true;
    const std::string journal = station::JournalPath(b.dir / "journal", "pc-1");
    std::filesystem::create_directories(test::PathOf(b.dir / "journal"));
    const std::string cut = station::JournalLine(unit).substr(0, 50);
    test::WriteFileBytes(journal, cut);
    const auto r = test::RunProcess(QUILLON_CLI_PATH, b.Args("swap:1", "pc-1", {"--count", "1"}));
    EXPECT_NE(r.code, 0) << r.all();
    // Named as the output writes it (a Windows path's backslashes escaped in JSON).
    std::string named;
    for (const char ch : journal) named += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    EXPECT_THAT(r.all(), ::testing::AnyOf(HasSubstr(journal), HasSubstr(named)));
    EXPECT_EQ(test::ReadFileBytes(journal), cut);
    EXPECT_TRUE(b.Units().empty());
    EXPECT_TRUE(b.Chips().empty());
}

TEST(CliLine, AKillMidUnitRetiresItsNumberAndValue) {
    LineBench b;
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(90);
    {
        test::Process p(QUILLON_CLI_PATH, b.Args("swap:3", "pc-1", {"--count", "3", "--sim-paced"}), options);
        ASSERT_TRUE(p.WaitForOutput("\"state\":\"programming\",\"percent\":2", std::chrono::seconds(30)))
            << p.OutputSoFar();
        p.Kill();
        p.Finish();
    }
    const auto r = test::RunProcess(QUILLON_CLI_PATH, b.Args("swap:3", "pc-1", {"--count", "2"}), options);
    ASSERT_EQ(r.code, 0) << r.all();
    const auto units = b.Units();
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(ExpectLineAccountedFor(b), 2u);
    EXPECT_EQ(std::string(store::UnitResult(units.front())), "taken");
    EXPECT_EQ(*units.front().serial, 1u);
}

// A line of four PCs on one PostgreSQL store: four station processes, each with four simulated
// programmers swapping chips into one shared chip folder.
TEST(CliLinePostgres, FourStationsOfFourProgrammersShareOneStore) {
    test::PostgresServer* server = test::PostgresServer::Shared();
    if (server == nullptr) GTEST_SKIP() << test::PostgresServer::SkipReason();
    LineBench b(server->freshDatabase());
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(180);
    std::vector<std::unique_ptr<test::Process>> stations;
    for (int i = 1; i <= 4; ++i)
        stations.push_back(std::make_unique<test::Process>(
            QUILLON_CLI_PATH,
            b.Args("swap:3", "pc-" + std::to_string(i), {"--sim-count", "4", "--all", "--count", "12"}), options));
    for (auto& p : stations) {
        const auto r = p->Finish();
        EXPECT_EQ(r.code, 0) << r.all();
        EXPECT_THAT(r.all(), ::testing::Not(HasSubstr(server->password())));
    }
    const auto units = b.Units();
    ASSERT_EQ(units.size(), 48u);
    EXPECT_EQ(ExpectLineAccountedFor(b), 48u);
    EXPECT_EQ(b.Chips().size(), 48u);
    std::set<std::string> programmers;
    for (const auto& u : units) programmers.insert(u.station + " " + u.programmerPath);
    EXPECT_EQ(programmers.size(), 16u);
}

// A station logged in as the least-privilege role of examples/production/station-role.sql, its
// password in PGPASSWORD as the README says: it shows the next unit, programs its units with
// their numbers and MAC addresses, and sends what waited in its journal; the role may not load
// a pool.
TEST(CliLinePostgres, AStationRunsAsTheExampleStationRole) {
    test::PostgresServer* server = test::PostgresServer::Shared();
    if (server == nullptr) GTEST_SKIP() << test::PostgresServer::SkipReason();
    LineBench b(server->freshDatabase());
    const std::string url = server->stationRole(b.store, "St4tion-pw");
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    options.environment = {{"PGPASSWORD", "St4tion-pw"}};
    const auto asStation = [&](std::vector<std::string> args) {
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--store") args[i + 1] = url;
        return test::RunProcess(QUILLON_CLI_PATH, args, options);
    };
    auto r = asStation(b.Args("swap:1", "pc-1", {"--dry-run"}));
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_THAT(r.out, HasSubstr("\"serial\":1,"));
    // A result that waited in the journal of a run killed while the store was away: a unit the
    // role started, its pass sent first by the next run.
    station::UnitRecord waiting;
    {
        auto db = store::DbStore::Open(store::ParseStoreLocation(url + "?password=St4tion-pw"));
        waiting.unitId = station::NewUnitId();
        waiting.time = "2026-12-10T08:00:00.000Z";
        waiting.series = "serial";
        waiting.station = "pc-1";
        waiting.lot = "L-42";
        waiting.data = {{"mac", ""}};
        const auto started = db->startUnit(waiting, {}, {});
        waiting.serial = started.serial;
        waiting.data = started.data;
        waiting.pass = false;
        waiting.failure = "verify failure";
        waiting.message = "byte 3 differs";
        std::filesystem::create_directories(test::PathOf(b.dir / "journal"));
        test::WriteFileBytes(station::JournalPath(b.dir / "journal", "pc-1"), station::JournalLine(waiting) + "\n");
    }
    r = asStation(b.Args("swap:3", "pc-1", {"--count", "3"}));
    ASSERT_EQ(r.code, 0) << r.all();
    EXPECT_THAT(r.out, HasSubstr("from the journal"));
    EXPECT_THAT(r.all(), ::testing::Not(HasSubstr("St4tion-pw")));
    EXPECT_FALSE(std::filesystem::exists(test::PathOf(station::JournalPath(b.dir / "journal", "pc-1"))));
    EXPECT_EQ(ExpectLineAccountedFor(b), 3u);
    const auto units = b.Units();
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(std::string(store::UnitResult(units.front())), "fail");
    EXPECT_EQ(units.front().message, "byte 3 differs");
    EXPECT_EQ(b.Chips().size(), 3u);
    // Loading values stays the owner's.
    r = asStation({"store", "load-pool", "--store", url, "--pool", "mac", b.dir / "macs.txt"});
    EXPECT_NE(r.code, 0) << r.all();
    EXPECT_EQ(b.Units().size(), 4u);
}

// The server crashes (pg_ctl stop -m immediate) while the line runs and comes back a few seconds
// later: the stations wait and go on by themselves, no number is given twice, no chip is without
// its record, and every result arrives (a start whose commit the crash cut off leaves a taken
// record: retired, never on a chip).
TEST(CliLinePostgres, AServerCrashMidRunLosesNothing) {
    auto server = test::PostgresServer::Start();
    if (server == nullptr) GTEST_SKIP() << test::PostgresServer::SkipReason();
    if (!server->controllable()) GTEST_SKIP() << "the server was not started by the tests";
    LineBench b(server->freshDatabase());
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(180);
    std::vector<std::unique_ptr<test::Process>> stations;
    for (int i = 1; i <= 4; ++i)
        stations.push_back(std::make_unique<test::Process>(
            QUILLON_CLI_PATH,
            b.Args("swap:3", "pc-" + std::to_string(i), {"--sim-count", "2", "--all", "--count", "6", "--sim-paced"}),
            options));
    // Mid-run: once every station has taken a number or two.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (auto& p : stations)
        while (CountOf(p->OutputSoFar(), "\"result\":\"taken\"") < 2 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server->crash();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (auto& p : stations) EXPECT_TRUE(p->Running());  // waiting, not ended
    server->start();
    bool sawWait = false;
    for (auto& p : stations) {
        const auto r = p->Finish();
        EXPECT_EQ(r.code, 0) << r.all();
        sawWait = sawWait || r.out.find("\"state\":\"store-unreachable\"") != std::string::npos;
        EXPECT_THAT(r.all(), ::testing::Not(HasSubstr(server->password())));
    }
    EXPECT_TRUE(sawWait) << "no station found the store away";
    EXPECT_EQ(ExpectLineAccountedFor(b), 24u);
    EXPECT_EQ(b.Chips().size(), 24u);
    for (const auto& u : b.Units())
        EXPECT_NE(std::string(store::UnitResult(u)), "fail") << "serial " << *u.serial << ": " << u.message;
}

}  // namespace
}  // namespace quillon
