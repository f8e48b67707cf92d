// The database store on both real engines (SQLite always; PostgreSQL on a server the tests start
// themselves): numbers never given twice and never skipped, the top of the unsigned range, pools
// claimed once, loads and imports all or nothing, a newer schema left alone, refused text, the
// finding of units again, and no password in anything the store says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "station/UnitLog.h"
#include "store/LogImport.h"
#include "store/Sql.h"
#include "store/Store.h"
#include "support/Postgres.h"
#include "support/Process.h"
#include "support/StoreEngines.h"

namespace quillon::store {
namespace {

using station::PoolEmpty;
using station::PoolValue;
using station::SerialError;
using station::UnitRecord;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t kMax = UINT64_MAX;

UnitRecord Unit(const std::string& id, const std::string& series = "serial") {
    UnitRecord u;
    u.unitId = id;
    u.time = "2026-12-10T08:00:00.000Z";
    u.programmerSerial = "P1";
    u.programmerPath = "sim:0";
    u.chip = "NRF24LE1_16K";
    u.imagePath = "/img/fw.hex";
    u.imageSha256 = std::string(64, 'a');
    u.series = series;
    u.version = "0.1.0";
    u.station = "st1";
    u.operatorName = "Ana";
    u.lot = "L1";
    u.part = "P-100";
    return u;
}

UnitRecord Passed(UnitRecord u) {
    u.pass = true;
    u.message = "written and verified";
    u.durationMs = 300;
    u.bytesWritten = 16384;
    u.bytesSha256 = std::string(64, 'b');
    return u;
}

UnitRecord Failed(UnitRecord u, const std::string& failure = "verify failure") {
    u.pass = false;
    u.failure = failure;
    u.message = "byte 12 differs";
    u.durationMs = 250;
    return u;
}

class StoreTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        location_ = engines_.NewStore(GetParam());
        if (location_.target.empty()) GTEST_SKIP() << engines_.skipReason();
        store_ = DbStore::Open(location_);
    }

    std::unique_ptr<DbStore> OpenAgain(const StoreOptions& options = {}) { return DbStore::Open(location_, options); }

    // Starts and returns the serial of a unit with the given pools.
    std::optional<std::uint64_t> Start(DbStore& store, UnitRecord unit, std::vector<std::string> pools = {},
                                       const station::UnitStore::NumberCheck& check = {}) {
        for (const auto& p : pools) unit.data.push_back({p, ""});
        return store.startUnit(unit, check, {}).serial;
    }

    test::StoreEngines engines_;
    StoreLocation location_;
    std::unique_ptr<DbStore> store_;
};

TEST_P(StoreTest, NewStoreHasTheKnownSchemaAndNumbersStartAtOne) {
    EXPECT_EQ(store_->schemaVersion(), DbStore::KnownSchemaVersion());
    EXPECT_EQ(store_->peekNext("serial"), 1u);
    EXPECT_EQ(Start(*store_, Unit("u1")), 1u);
    EXPECT_EQ(Start(*store_, Unit("u2")), 2u);
    // A series of its own counts on its own.
    EXPECT_EQ(Start(*store_, Unit("u3", "other")), 1u);
    EXPECT_EQ(store_->peekNext("serial"), 3u);
    // A unit without a series takes no number and is on record all the same.
    EXPECT_EQ(Start(*store_, Unit("u4", "")), std::nullopt);
    ASSERT_EQ(store_->units({}).size(), 4u);
    EXPECT_STREQ(UnitResult(store_->units({}).back()), "taken");
}

TEST_P(StoreTest, SeveralStoresOnOneDatabaseGiveEveryNumberOnceWithoutGaps) {
    constexpr int kThreads = 4, kUnits = 25;
    ASSERT_EQ(store_->loadPool("mac", [] {
        std::vector<std::string> v;
        for (int i = 0; i < kThreads * kUnits; ++i) v.push_back("02:00:00:00:00:" + std::to_string(10 + i));
        return v;
    }()), std::size_t(kThreads * kUnits));
    std::vector<std::vector<std::uint64_t>> numbers(kThreads);
    std::vector<std::vector<std::string>> values(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            try {
                auto store = OpenAgain();
                for (int i = 0; i < kUnits; ++i) {
                    UnitRecord u = Unit("t" + std::to_string(t) + "-" + std::to_string(i));
                    u.data.push_back({"mac", ""});
                    const auto started = store->startUnit(u, {}, {});
                    numbers[t].push_back(*started.serial);
                    values[t].push_back(started.data.at(0).value);
                    store->finishUnit(i % 5 == 0 ? Failed(u) : Passed(u), {});
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures, 0);
    std::set<std::uint64_t> all;
    std::set<std::string> claimed;
    for (int t = 0; t < kThreads; ++t) {
        all.insert(numbers[t].begin(), numbers[t].end());
        claimed.insert(values[t].begin(), values[t].end());
        // Each store sees its own numbers rise.
        EXPECT_TRUE(std::is_sorted(numbers[t].begin(), numbers[t].end()));
    }
    ASSERT_EQ(all.size(), std::size_t(kThreads * kUnits));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), std::uint64_t(kThreads * kUnits));
    EXPECT_EQ(claimed.size(), std::size_t(kThreads * kUnits));
    EXPECT_EQ(store_->poolFree("mac"), 0u);
    const auto units = store_->units({});
    ASSERT_EQ(units.size(), std::size_t(kThreads * kUnits));
    for (const auto& u : units) ASSERT_EQ(u.data.size(), 1u) << u.unitId;
}

TEST_P(StoreTest, StationsStartingANewSeriesAtOnceShareItsFirstNumbers) {
    constexpr int kThreads = 6, kRounds = 4;
    std::vector<std::unique_ptr<DbStore>> stores;
    for (int t = 0; t < kThreads; ++t) stores.push_back(OpenAgain());
    for (int round = 0; round < kRounds; ++round) {
        const std::string series = "fresh" + std::to_string(round);
        std::vector<std::optional<std::uint64_t>> numbers(kThreads);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                try {
                    numbers[t] = Start(*stores[t], Unit(series + "-" + std::to_string(t), series));
                } catch (const std::exception& e) {
                    ADD_FAILURE() << series << ": " << e.what();
                }
            });
        for (auto& th : threads) th.join();
        std::set<std::uint64_t> got;
        for (const auto& n : numbers)
            if (n) got.insert(*n);
        EXPECT_EQ(got.size(), std::size_t(kThreads)) << series;
        if (!got.empty()) {
            EXPECT_EQ(*got.rbegin(), std::uint64_t(kThreads)) << series;
        }
    }
}

TEST_P(StoreTest, TheTopOfTheUnsignedRangeIsGivenAndThenTheSeriesIsExhausted) {
    store_->setSeries("serial", kMax - 2);
    EXPECT_EQ(store_->peekNext("serial"), kMax - 1);
    EXPECT_EQ(Start(*store_, Unit("a")), kMax - 1);
    EXPECT_EQ(Start(*store_, Unit("b")), kMax);
    EXPECT_THROW(store_->peekNext("serial"), SerialError);
    try {
        Start(*store_, Unit("c"));
        FAIL() << "a number past 2^64 - 1";
    } catch (const SerialError& e) {
        EXPECT_THAT(e.what(), HasSubstr("exhausted"));
    }
    const auto units = store_->units({});
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[1].serial, kMax);
    UnitFilter top;
    top.serial = kMax;
    ASSERT_EQ(store_->units(top).size(), 1u);
    EXPECT_EQ(store_->units(top)[0].unitId, "b");
    // Numbers around the flipped top bit keep their order: 2^63 - 1 < 2^63.
    store_->setSeries("mid", (std::uint64_t(1) << 63) - 2);
    EXPECT_EQ(Start(*store_, Unit("m1", "mid")), (std::uint64_t(1) << 63) - 1);
    EXPECT_EQ(Start(*store_, Unit("m2", "mid")), std::uint64_t(1) << 63);
    // Going back below a number on record is refused.
    EXPECT_THROW(store_->setSeries("mid", 5), StoreError);
}

TEST_P(StoreTest, ANumberTheFieldCannotCarryIsNotTaken) {
    store_->setSeries("serial", 65534);
    const auto u16 = [](std::uint64_t n) {
        if (n > 0xFFFF) throw SerialError(std::to_string(n) + " does not fit in u16le");
    };
    EXPECT_EQ(Start(*store_, Unit("a"), {}, u16), 65535u);
    try {
        Start(*store_, Unit("b"), {}, u16);
        FAIL() << "65536 in a u16 field";
    } catch (const SerialError& e) {
        EXPECT_THAT(e.what(), HasSubstr("are exhausted for this field"));
    }
    EXPECT_EQ(store_->peekNext("serial"), 65536u);
    EXPECT_EQ(store_->units({}).size(), 1u);
}

TEST_P(StoreTest, PoolValuesGoToOneUnitEachAndAFailedUnitsValueIsRetired) {
    ASSERT_EQ(store_->loadPool("mac", {"02:1A:2B:3C:4D:01", "02-1A-2B-3C-4D-02", "021A2B3C4D03"}), 3u);
    ASSERT_EQ(store_->loadPool("key", {"k1", "k2"}), 2u);
    EXPECT_EQ(store_->peekPool("mac"), "02:1A:2B:3C:4D:01");
    UnitRecord a = Unit("a");
    a.data = {{"mac", ""}, {"key", ""}};
    const auto startedA = store_->startUnit(a, {}, {});
    ASSERT_EQ(startedA.data.size(), 2u);
    EXPECT_EQ(startedA.data[0].pool, "mac");
    EXPECT_EQ(startedA.data[0].value, "02:1A:2B:3C:4D:01");
    EXPECT_EQ(startedA.data[1].value, "k1");
    store_->finishUnit(Failed(a), {});
    // The failed unit's value is not given again.
    EXPECT_EQ(store_->peekPool("mac"), "02-1A-2B-3C-4D-02");
    UnitRecord b = Unit("b");
    b.data = {{"key", ""}, {"mac", ""}};
    const auto startedB = store_->startUnit(b, {}, {});
    EXPECT_EQ(startedB.data[0].value, "k2");
    EXPECT_EQ(startedB.data[1].value, "02-1A-2B-3C-4D-02");
    // "key" is empty now: the start takes nothing, not the number and not the mac.
    UnitRecord c = Unit("c");
    c.data = {{"mac", ""}, {"key", ""}};
    try {
        store_->startUnit(c, {}, {});
        FAIL() << "a unit from an empty pool";
    } catch (const PoolEmpty& e) {
        EXPECT_EQ(e.pool(), "key");
        EXPECT_STREQ(e.what(), "pool key is empty");
    }
    EXPECT_EQ(store_->peekNext("serial"), 3u);
    EXPECT_EQ(store_->poolFree("mac"), 1u);
    EXPECT_EQ(store_->peekPool("key"), std::nullopt);
    // The values are read back with their units, in the order asked.
    const auto units = store_->units({});
    ASSERT_EQ(units.size(), 2u);
    ASSERT_EQ(units[0].data.size(), 2u);
    EXPECT_EQ(units[0].data[1].value, "k1");
    EXPECT_EQ(units[1].data[0].pool, "key");
    EXPECT_EQ(units[1].data[1].value, "02-1A-2B-3C-4D-02");
}

TEST_P(StoreTest, ALastPoolValueAnotherStationLetsGoIsClaimedNotReportedEmpty) {
    ASSERT_EQ(store_->loadPool("mac", {"02:00:00:00:00:01"}), 1u);
    ASSERT_EQ(Start(*store_, Unit("first")), 1u);
    // Another station's start holds the series and the pool's last value, then fails and rolls back.
    auto holder = engines_.RawConnection(location_);
    holder->begin();
    ASSERT_EQ(holder->query("UPDATE pool_values SET unit_id = $1 WHERE unit_id IS NULL RETURNING value",
                            {std::string("other")})
                  .size(),
              1u);
    std::optional<std::string> got;
    std::string error;
    std::thread station([&] {
        try {
            UnitRecord u = Unit("waits");
            u.data = {{"mac", ""}};
            got = store_->startUnit(u, {}, {}).data.at(0).value;
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder->rollback();
    station.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(got, "02:00:00:00:00:01");
}

TEST_P(StoreTest, APoolWhoseValuesOthersKeepTakingIsBusyNotEmptyAndNothingIsTaken) {
    ASSERT_EQ(store_->loadPool("mac", {"02:00:00:00:00:01", "02:00:00:00:00:02"}), 2u);
    // Every claim of this pool loses its row, as when other stations take each free value first.
    auto sql = engines_.RawConnection(location_);
    if (GetParam() == Engine::Postgres) {
        sql->exec("CREATE FUNCTION lose_claim() RETURNS trigger LANGUAGE plpgsql AS "
                  "'BEGIN RETURN NULL; END'");
        sql->exec("CREATE TRIGGER lose_claim BEFORE UPDATE ON pool_values FOR EACH ROW "
                  "WHEN (NEW.unit_id IS NOT NULL) EXECUTE FUNCTION lose_claim()");
    } else {
        sql->exec("CREATE TRIGGER lose_claim BEFORE UPDATE ON pool_values WHEN NEW.unit_id IS NOT NULL "
                  "BEGIN SELECT RAISE(IGNORE); END");
    }
    UnitRecord u = Unit("busy");
    u.data = {{"mac", ""}};
    EXPECT_THROW(store_->startUnit(u, {}, {}), station::StoreUnavailable);
    EXPECT_EQ(store_->peekNext("serial"), 1u);
    EXPECT_EQ(store_->poolFree("mac"), 2u);
    // Once the others are done, the same start gets the first value.
    sql->exec("DROP TRIGGER lose_claim" + std::string(GetParam() == Engine::Postgres ? " ON pool_values" : ""));
    const auto started = store_->startUnit(u, {}, {});
    ASSERT_EQ(started.data.size(), 1u);
    EXPECT_EQ(started.data[0].value, "02:00:00:00:00:01");
    EXPECT_EQ(started.serial, 1u);
}

TEST_P(StoreTest, APoolLoadIsAllOrNothing) {
    ASSERT_EQ(store_->loadPool("mac", {"02:1A:2B:3C:4D:5E", "hello"}), 2u);
    const struct {
        const char* what;
        std::vector<std::string> values;
        std::size_t position;
    } cases[] = {
        {"twice in the load, other forms", {"AA:BB:CC:DD:EE:01", "aabbccddee01"}, 2},
        {"already in the pool in another form", {"AA:BB:CC:DD:EE:02", "021a2b3c4d5e"}, 2},
        {"already in the pool as text", {"hello"}, 1},
        {"the same number with leading zeros", {"17", "017"}, 2},
        {"empty", {"x1", "x2", ""}, 3},
        {"too long", {std::string(201, 'z')}, 1},
        {"not UTF-8", {"ok", "bad\xff"}, 2},
    };
    for (const auto& c : cases) {
        try {
            store_->loadPool("mac", c.values);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const PoolLoadError& e) {
            EXPECT_EQ(e.position(), c.position) << c.what << ": " << e.what();
        }
        EXPECT_EQ(store_->poolFree("mac"), 2u) << c.what;
    }
    // The same value may be in two pools.
    EXPECT_EQ(store_->loadPool("other", {"hello"}), 1u);
}

TEST_P(StoreTest, AResultSentAgainIsAcceptedAndAnotherOneRefused) {
    UnitRecord u = Unit("u1");
    Start(*store_, u);
    store_->finishUnit(Passed(u), {});
    EXPECT_NO_THROW(store_->finishUnit(Passed(u), {}));
    try {
        store_->finishUnit(Failed(u), {});
        FAIL() << "a second, different result";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("u1"));
    }
    EXPECT_THROW(store_->finishUnit(Passed(Unit("never-started")), {}), std::runtime_error);
    const auto units = store_->units({});
    ASSERT_EQ(units.size(), 1u);
    EXPECT_TRUE(units[0].pass);
    EXPECT_EQ(units[0].bytesWritten, 16384u);
    EXPECT_EQ(units[0].operatorName, "Ana");
    // A unit started again under the same id (its first commit's answer lost) keeps what it took.
    UnitRecord again = Unit("u2");
    const auto first = Start(*store_, again);
    EXPECT_EQ(Start(*store_, again), first);
    EXPECT_EQ(store_->peekNext("serial"), *first + 1);
}

TEST_P(StoreTest, BadTextIsRefusedAtStartAndNothingIsTaken) {
    ASSERT_EQ(store_->loadPool("mac", {"m1"}), 1u);
    const struct {
        const char* what;
        void (*spoil)(UnitRecord&);
    } cases[] = {
        {"lot not UTF-8", [](UnitRecord& u) { u.lot = "L\xc3"; }},
        {"operator overlong form", [](UnitRecord& u) { u.operatorName = "\xc0\xaf"; }},
        {"station too long", [](UnitRecord& u) { u.station = std::string(201, 's'); }},
        {"part with NUL", [](UnitRecord& u) { u.part = std::string("a\0b", 3); }},
        {"no unit id", [](UnitRecord& u) { u.unitId.clear(); }},
    };
    for (const auto& c : cases) {
        UnitRecord u = Unit("bad");
        u.data = {{"mac", ""}};
        c.spoil(u);
        EXPECT_THROW(store_->startUnit(u, {}, {}), StoreError) << c.what;
    }
    EXPECT_EQ(store_->peekNext("serial"), 1u);
    EXPECT_EQ(store_->poolFree("mac"), 1u);
    EXPECT_TRUE(store_->units({}).empty());
    // 200 characters of any script are fine.
    UnitRecord u = Unit("ok");
    u.station.clear();
    for (int i = 0; i < 200; ++i) u.station += "\xe5\xb7\xa5";
    EXPECT_EQ(Start(*store_, u), 1u);
    // An outcome is kept whatever its message holds: bad bytes become U+FFFD.
    UnitRecord done = Failed(u);
    done.message = "bad \xff byte";
    store_->finishUnit(done, {});
    EXPECT_EQ(store_->units({})[0].message, "bad \xef\xbf\xbd byte");
}

TEST_P(StoreTest, UnitsAreFoundByEachFilterOldestFirst) {
    const auto add = [&](const std::string& id, const std::string& time, const std::string& lot,
                         const std::string& station, int outcome) {
        UnitRecord u = Unit(id);
        u.time = time;
        u.lot = lot;
        u.station = station;
        Start(*store_, u);
        if (outcome > 0) store_->finishUnit(Passed(u), {});
        if (outcome < 0) store_->finishUnit(Failed(u), {});
    };
    // Put on record out of time order (an import of older units comes later): found by time.
    add("b", "2026-12-10T08:00:00.000Z", "L1", "st2", -1);
    add("a", "2026-12-09T23:59:59.999Z", "L1", "st1", 1);
    add("c", "2026-12-10T09:30:00.000Z", "L2", "st1", 0);
    add("d", "2026-12-11T00:00:00.000Z", "L2", "st2", 1);
    const auto ids = [&](const UnitFilter& f) {
        std::string out;
        for (const auto& u : store_->units(f)) out += u.unitId;
        return out;
    };
    const auto with = [](auto set) {
        UnitFilter f;
        set(f);
        return f;
    };
    EXPECT_EQ(ids({}), "abcd");
    EXPECT_EQ(ids(with([](UnitFilter& f) { f.serial = 1; })), "b");
    EXPECT_EQ(ids(with([](UnitFilter& f) { f.lot = "L2"; })), "cd");
    EXPECT_EQ(ids(with([](UnitFilter& f) { f.station = "st2"; })), "bd");
    EXPECT_EQ(ids(with([](UnitFilter& f) { f.result = "pass"; })), "ad");
    EXPECT_EQ(ids(with([](UnitFilter& f) { f.result = "fail"; })), "b");
    EXPECT_EQ(ids(with([](UnitFilter& f) { f.result = "taken"; })), "c");
    EXPECT_EQ(ids(with([](UnitFilter& f) { f.since = "2026-12-10"; })), "bcd");
    EXPECT_EQ(ids(with([](UnitFilter& f) { f.until = "2026-12-11"; })), "abc");
    EXPECT_EQ(ids(with([](UnitFilter& f) {
                  f.since = "2026-12-10T08:00:00.000Z";
                  f.until = "2026-12-10T09:30";
              })),
              "b");
    EXPECT_EQ(ids(with([](UnitFilter& f) {
                  f.lot = "L1";
                  f.station = "st1";
              })),
              "a");
    EXPECT_EQ(ids(with([](UnitFilter& f) { f.series = "other"; })), "");
    EXPECT_THROW(store_->units(with([](UnitFilter& f) { f.result = "passed"; })), StoreError);
    EXPECT_THROW(store_->units(with([](UnitFilter& f) { f.since = "yesterday"; })), StoreError);
}

// A unit log as a station writes it: taken before the chip, pass or fail after.
std::string LogOf(const std::string& series, int passes, int fails, int takenOnly) {
    std::string log;
    std::uint64_t n = 100;
    const auto unit = [&](bool pass, bool finished) {
        UnitRecord r = Unit("", series);
        r.serial = ++n;
        log += station::TakenLogLine(r) + "\n";
        if (finished) log += station::UnitLogLine(pass ? Passed(r) : Failed(r)) + "\n";
    };
    for (int i = 0; i < passes; ++i) unit(true, true);
    for (int i = 0; i < fails; ++i) unit(false, true);
    for (int i = 0; i < takenOnly; ++i) unit(false, false);
    // A unit without a number: its outcome only.
    log += station::UnitLogLine(Passed(Unit("", ""))) + "\n";
    return log;
}

TEST_P(StoreTest, AnImportCarriesTheRecordsOnceAndAConflictChangesNothing) {
    std::string log = LogOf("/line/serial.txt", 3, 1, 1);
    // A failure's message longer than the store keeps: cut, the same way on every import.
    UnitRecord wordy = Failed(Unit("", "/line/serial.txt"));
    wordy.serial = 90;
    wordy.message = std::string(2500, 'w');
    log += station::UnitLogLine(wordy) + "\n";
    const LogUnits read = UnitsOfLog(log, "/line/serial.txt", "serial");
    ASSERT_EQ(read.units.size(), 7u);
    const ImportSummary first = store_->importFiles("serial", 105, read.units);
    EXPECT_EQ(first.added, 7u);
    EXPECT_EQ(first.last, 105u);
    EXPECT_EQ(store_->peekNext("serial"), 106u);
    UnitFilter taken;
    taken.result = "taken";
    ASSERT_EQ(store_->units(taken).size(), 1u);
    EXPECT_EQ(store_->units(taken)[0].serial, 105u);
    UnitFilter failed;
    failed.result = "fail";
    ASSERT_EQ(store_->units(failed).size(), 2u);
    EXPECT_EQ(store_->units(failed)[0].failure, "verify failure");
    EXPECT_EQ(store_->units(failed)[1].message.size(), 2000u);

    // Again: the same units, found by their names.
    const ImportSummary second = store_->importFiles("serial", 105, UnitsOfLog(log, "/line/serial.txt", "serial").units);
    EXPECT_EQ(second.added, 0u);
    EXPECT_EQ(second.alreadyThere, 7u);
    EXPECT_EQ(store_->units({}).size(), 7u);

    // The store went on; a log whose unit 103 says otherwise is refused whole.
    EXPECT_EQ(Start(*store_, Unit("station-unit")), 106u);
    std::vector<UnitRecord> changed = read.units;
    changed[2].message = "another story";
    changed.push_back(changed[0]);
    changed.back().unitId = "log:serial:999";
    changed.back().serial = 999;
    EXPECT_THROW(store_->importFiles("serial", 999, changed), StoreError);
    // Another unit already holding a serial of the log.
    std::vector<UnitRecord> clash = {read.units[0]};
    clash[0].unitId = "log:serial:elsewhere";
    EXPECT_THROW(store_->importFiles("serial", 105, clash), StoreError);
    EXPECT_EQ(store_->units({}).size(), 8u);
    EXPECT_EQ(store_->peekNext("serial"), 107u);
}

// An import while a station takes a number (the series row held by its transaction) never
// moves the series back below that number: it would be given twice.
TEST_P(StoreTest, AnImportBesideAStationNeverMovesTheSeriesBack) {
    for (const char* id : {"s1", "s2", "s3"}) Start(*store_, Unit(id));
    auto station = engines_.RawConnection(location_);
    station->begin();
    station->exec("UPDATE series SET last = last + 1 WHERE name = 'serial'");  // number 4, not yet committed
    auto other = OpenAgain();
    std::thread import([&] { EXPECT_EQ(other->importFiles("serial", 2, {}).added, 0u); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    station->commit();
    import.join();
    EXPECT_EQ(store_->peekNext("serial"), 5u);
}

TEST(LogImportTest, AFaultyLogIsRefusedWithItsLine) {
    UnitRecord r = Unit("", "/c");
    r.serial = 7;
    const std::string taken = station::TakenLogLine(r) + "\n";
    const std::string pass = station::UnitLogLine(Passed(r)) + "\n";
    const struct {
        const char* what;
        std::string log;
        const char* says;
    } cases[] = {
        {"taken twice", taken + pass + taken, "line 3 takes serial 7 again"},
        {"two outcomes", taken + pass + pass, "line 3 gives serial 7 a second result"},
        {"not a unit log", taken + "{\"type\":\"other\"}\n", "line 2"},
    };
    for (const auto& c : cases) {
        try {
            UnitsOfLog(c.log, "/c", "serial");
            ADD_FAILURE() << c.what;
        } catch (const StoreError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.what;
        }
    }
    // Another counter's records are left out, and a record cut short is tolerated.
    UnitRecord other = r;
    other.series = "/d";
    const LogUnits read = UnitsOfLog(taken + station::TakenLogLine(other) + "\n" + pass + "{\"type\":\"unit\",\"ti",
                                     "/c", "serial");
    ASSERT_EQ(read.units.size(), 1u);
    EXPECT_TRUE(read.units[0].pass);
    EXPECT_EQ(read.units[0].unitId, "log:serial:7");
    EXPECT_EQ(read.otherSeries, 1u);
}

TEST(UnitLogReadTest, ALineReadsBackAsTheRecordWritten) {
    UnitRecord r = Failed(Unit("", "/c/serial.txt"), "timeout");
    r.serial = (std::uint64_t(1) << 63) + 5;
    r.station = "";
    r.operatorName = "";
    r.lot = "";
    r.part = "";
    const auto entry = station::ParseUnitLogLine(station::UnitLogLine(r));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->result, "fail");
    EXPECT_EQ(entry->record.serial, r.serial);
    EXPECT_EQ(entry->record.failure, "timeout");
    EXPECT_EQ(entry->record.series, r.series);
    EXPECT_EQ(entry->record.durationMs, r.durationMs);
    EXPECT_EQ(entry->record.message, r.message);
    EXPECT_EQ(entry->record.imageSha256, r.imageSha256);
    // A series named by bytes that are not UTF-8 reads back as those bytes.
    UnitRecord odd = Unit("", "/c/\xff.txt");
    odd.serial = 1;
    const auto oddEntry = station::ParseUnitLogLine(station::TakenLogLine(odd));
    ASSERT_TRUE(oddEntry);
    EXPECT_EQ(oddEntry->result, "taken");
    EXPECT_EQ(oddEntry->record.series, odd.series);
    EXPECT_FALSE(station::ParseUnitLogLine("{\"type\":\"unit\",\"time\":\"t\"}"));
    EXPECT_FALSE(station::ParseUnitLogLine("not json"));
}

TEST_P(StoreTest, AStoreHeldTooLongIsUnavailableTakesNothingAndServesTheNextCall) {
    StoreOptions quick;
    quick.connectTimeoutMs = 300;
    quick.statementTimeoutMs = 300;
    auto store = OpenAgain(quick);
    EXPECT_EQ(Start(*store, Unit("first")), 1u);
    auto holder = engines_.RawConnection(location_);
    holder->begin();
    holder->exec("UPDATE series SET last = last WHERE name = $1", {std::string("serial")});
    EXPECT_THROW(Start(*store, Unit("waits")), station::StoreUnavailable);
    holder->commit();
    // The next call opens the connection again and nothing was taken meanwhile.
    EXPECT_EQ(Start(*store, Unit("waits")), 2u);
    EXPECT_EQ(store->units({}).size(), 2u);
}

TEST_P(StoreTest, ANewerSchemaIsRefusedAndLeftUntouched) {
    Start(*store_, Unit("u1"));
    store_.reset();
    {
        auto sql = engines_.RawConnection(location_);
        sql->exec("UPDATE quillon_schema SET version = 2");
    }
    for (bool create : {true, false}) {
        StoreOptions options;
        options.create = create;
        EXPECT_THROW(OpenAgain(options), SchemaTooNew);
    }
    auto sql = engines_.RawConnection(location_);
    const auto version = sql->query("SELECT version FROM quillon_schema");
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(version[0].at(0)), 2);
    EXPECT_EQ(sql->query("SELECT unit_id FROM units").size(), 1u);
}

TEST(StationRoleTest, AStationLoggedInAsTheExampleRoleRecordsUnitsAndMayDoNothingElse) {
    test::PostgresServer* server = test::PostgresServer::Shared();
    if (server == nullptr) GTEST_SKIP() << test::PostgresServer::SkipReason();
    const std::string ownerUrl = server->freshDatabase();
    auto owner = DbStore::Open(ParseStoreLocation(ownerUrl));
    ASSERT_EQ(owner->loadPool("mac", {"02:00:00:00:00:01", "02:00:00:00:00:02"}), 2u);
    {
        auto sql = OpenPostgres(ownerUrl, {});
        const auto statements =
            test::SqlStatements(test::ReadFileBytes(std::string(QUILLON_SOURCE_DIR) + "/examples/production/station-role.sql"));
        ASSERT_GE(statements.size(), 5u);
        for (const auto& statement : statements) sql->exec(statement);
    }
    server->sql("ALTER ROLE quillon_station PASSWORD 'st-pass'");
    std::string stationUrl = ownerUrl;
    const std::string ownerUser = "quillon:" + server->password() + "@";
    ASSERT_NE(stationUrl.find(ownerUser), std::string::npos) << stationUrl;
    stationUrl.replace(stationUrl.find(ownerUser), ownerUser.size(), "quillon_station:st-pass@");

    auto station = DbStore::Open(ParseStoreLocation(stationUrl));
    EXPECT_THAT(station->location().shown, Not(HasSubstr("st-pass")));
    for (const char* id : {"r1", "r2"}) {
        UnitRecord u = Unit(id);
        u.data = {{"mac", ""}};
        const auto started = station->startUnit(u, {}, {});
        ASSERT_TRUE(started.serial);
        u.serial = started.serial;
        station->finishUnit(Passed(u), {});
    }
    // A series of its own is created on its first use.
    EXPECT_EQ(station->startUnit(Unit("r3", "line-b"), {}, {}).serial, 1u);
    EXPECT_EQ(station->units({}).size(), 3u);
    EXPECT_EQ(station->poolFree("mac"), 0u);

    // Loading pools, moving series and any delete or schema change are the owner's.
    EXPECT_THROW(station->loadPool("mac", {"02:00:00:00:00:03"}), StoreError);
    auto raw = OpenPostgres(stationUrl, {});
    for (const char* refused :
         {"DELETE FROM units", "DELETE FROM pool_values", "DELETE FROM series", "CREATE TABLE extra (a INTEGER)",
          "DROP TABLE units", "UPDATE series SET lim = 5", "UPDATE quillon_schema SET version = 2",
          "UPDATE units SET serial = 7", "ALTER TABLE units ADD COLUMN x INTEGER", "TRUNCATE units"})
        EXPECT_THROW(raw->exec(refused), SqlError) << refused;
    EXPECT_EQ(owner->units({}).size(), 3u);
    EXPECT_EQ(owner->peekNext("serial"), 3u);
}

TEST_P(StoreTest, ACreationThatFailsHalfwayLeavesNothingBehind) {
    // A database that already has a table of that name (someone else's): the schema is made in
    // one transaction, so nothing of it stays and the store still reads as empty.
    const StoreLocation other = engines_.NewStore(GetParam());
    {
        auto sql = engines_.RawConnection(other);
        sql->exec("CREATE TABLE pool_values (theirs INTEGER)");
    }
    EXPECT_THROW(DbStore::Open(other), StoreError);
    auto sql = engines_.RawConnection(other);
    const char* exists = GetParam() == Engine::Postgres
                             ? "SELECT count(*) FROM pg_tables WHERE tablename IN ('quillon_schema', 'series', 'units')"
                             : "SELECT count(*) FROM sqlite_master WHERE name IN ('quillon_schema', 'series', 'units')";
    EXPECT_EQ(std::get<std::int64_t>(sql->query(exists).at(0).at(0)), 0);
    StoreOptions look;
    look.create = false;
    EXPECT_EQ(DbStore::Open(other, look)->schemaVersion(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return info.param == Engine::Sqlite ? "Sqlite" : "Postgres"; });

// A --store that names some other file (a typo, the unit log) is refused at once: waiting, as
// for a locked or unreachable store, would hold a line for ever on a file that never becomes one.
TEST(SqliteFileTest, AFileThatIsNotADatabaseIsRefusedNotWaitedFor) {
    test::ScratchDir dir("store-notadb");
    const std::string path = dir / "units.db";
    const std::string text(8192, 'x');
    test::WriteFileBytes(path, text);
    StoreLocation where = ParseStoreLocation(path);
    try {
        (void)DbStore::Open(where);
        ADD_FAILURE() << "a text file opened as a store";
    } catch (const station::StoreUnavailable& e) {
        ADD_FAILURE() << "waited for instead of refused: " << e.what();
    } catch (const StoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr("not a database"));
    }
    EXPECT_EQ(test::ReadFileBytes(path), text);  // and left as it was
}

TEST(StoreLocationTest, EachFormNamesItsEngine) {
    const struct {
        const char* text;
        Engine engine;
        const char* target;
    } cases[] = {
        {"line.db", Engine::Sqlite, "line.db"},
        {"/var/lib/quillon/line.SQLite", Engine::Sqlite, "/var/lib/quillon/line.SQLite"},
        {"sqlite:/tmp/x", Engine::Sqlite, "/tmp/x"},
        {"sqlite:///tmp/y.db", Engine::Sqlite, "/tmp/y.db"},
        {"postgresql://db.line/quillon", Engine::Postgres, "postgresql://db.line/quillon"},
        {"postgres://u@h:5433/q?sslmode=verify-full", Engine::Postgres, "postgres://u@h:5433/q?sslmode=verify-full"},
        {"service=line1", Engine::Postgres, "service=line1"},
        {"host=10.0.0.5 dbname=quillon", Engine::Postgres, "host=10.0.0.5 dbname=quillon"},
    };
    for (const auto& c : cases) {
        const StoreLocation l = ParseStoreLocation(c.text);
        EXPECT_EQ(l.engine, c.engine) << c.text;
        EXPECT_EQ(l.target, c.target) << c.text;
    }
    for (const char* bad : {"line.txt", "", "sqlite:", "mysql://h/db"})
        EXPECT_THROW(ParseStoreLocation(bad), StoreError) << bad;
}

TEST(StoreLocationTest, APasswordIsNeverShown) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"postgresql://station:s3cret@db/quillon", "postgresql://station:***@db/quillon"},
        {"postgres://station:s3cret@db:5432/q?sslmode=require", "postgres://station:***@db:5432/q?sslmode=require"},
        {"postgresql://st:p@ss/w0rd@db/q", "postgresql://st:***@db/q"},
        {"postgresql://db/q?user=st&password=s3cret&sslmode=require",
         "postgresql://db/q?user=st&password=***&sslmode=require"},
        {"postgresql://db/q?PASSWORD=s3cret", "postgresql://db/q?PASSWORD=***"},
        // libpq decodes a parameter's name as well as its value.
        {"postgresql://db/q?pass%77ord=s3cret&sslmode=require", "postgresql://db/q?pass%77ord=***&sslmode=require"},
        // The client key's password is a secret too.
        {"host=db sslpassword=s3cret dbname=q", "host=db sslpassword=*** dbname=q"},
        {"postgresql://db/q?sslpassword=s3cret", "postgresql://db/q?sslpassword=***"},
        {"host=db password=s3cret dbname=q", "host=db password=*** dbname=q"},
        {"host=db password = 's3 cr\\'et' dbname=q", "host=db password = *** dbname=q"},
        {"postgresql://station@db/quillon", "postgresql://station@db/quillon"},
        // libpq reads an unescaped '?' or '#' before the '@' as part of the password, and a
        // parameter's name percent-coded as the name itself.
        {"postgresql://station:pa?s3cret@db/quillon", "postgresql://station:***@db/quillon"},
        {"postgresql://station:pa#s3cret@db:5432/q?sslmode=require", "postgresql://station:***@db:5432/q?sslmode=require"},
        {"postgresql://station@db/q?pass%77ord=s3cret&sslmode=require", "postgresql://station@db/q?pass%77ord=***&sslmode=require"},
        {"host=db\tpassword=s3cret\tdbname=q", "host=db\tpassword=***\tdbname=q"},
        {"line.db", "line.db"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WithoutPassword(c.text), c.shown) << c.text;
        if (std::string(c.text) != "line.db") {
            EXPECT_EQ(ParseStoreLocation(c.text).shown, c.shown);
        }
    }
    try {
        ParseStoreLocation("mysql://root:s3cret@h/db");
        FAIL();
    } catch (const StoreError& e) {
        EXPECT_THAT(e.what(), Not(HasSubstr("s3cret")));
    }
}

// A location libpq cannot read is the user's mistake, never worth a retry: a StoreError, as the
// store promises, without its password.
TEST(StoreLocationTest, ALocationLibpqCannotReadIsAStoreError) {
    for (const char* text : {"host=127.0.0.1 port=1 password=s3cret bogus=1",
                             "postgresql://station:s3cret@127.0.0.1:1/quillon?bogus=1"}) {
        try {
            DbStore::Open(ParseStoreLocation(text));
            ADD_FAILURE() << text << ": opened";
        } catch (const StoreError& e) {
            EXPECT_THAT(e.what(), HasSubstr("bogus")) << text;
            EXPECT_THAT(e.what(), Not(HasSubstr("s3cret"))) << text;
        } catch (const std::exception& e) {
            ADD_FAILURE() << text << ": " << e.what();
        }
    }
}

TEST(StoreLocationTest, AnUnreachableServerIsReportedWithoutItsPassword) {
    // Nothing listens on port 1 of this host.
    const StoreLocation l = ParseStoreLocation("postgresql://station:s3cret@127.0.0.1:1/quillon?connect_timeout=2");
    StoreOptions options;
    options.connectTimeoutMs = 2000;
    try {
        DbStore::Open(l, options);
        FAIL() << "connected to port 1";
    } catch (const station::StoreUnavailable& e) {
        EXPECT_THAT(e.what(), Not(HasSubstr("s3cret")));
    }
}

}  // namespace
}  // namespace quillon::store
