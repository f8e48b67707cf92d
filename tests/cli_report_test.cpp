// `quillon-cli units` and `quillon-cli report` end to end on a SQLite store filled the way
// stations fill it (a unit's start, then its result; a start without a result for a station
// that died mid-unit): the filters select the units the store holds, the report's table, JSON
// lines and page carry the store's figures, and every bad input ends with its exit code and no
// password or new file left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/Json.h"
#include "store/Store.h"
#include "support/Postgres.h"
#include "support/Process.h"

namespace quillon {
namespace {

using station::UnitRecord;
using test::ProcessResult;

ProcessResult Cli(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    return test::RunProcess(QUILLON_CLI_PATH, args, options);
}

struct Planned {
    const char* station;
    const char* time;
    const char* result;  // pass, fail, taken
    const char* failure;
    const char* lot;
};

// Two stations over two hours; a unit of each result, two lots, a station named to break a page.
const Planned kUnits[] = {
    {"st-1", "2026-12-10T08:05:00.000Z", "pass", "", "L1"},
    {"st-1", "2026-12-10T08:15:00.000Z", "pass", "", "L1"},
    {"st-1", "2026-12-10T08:25:00.000Z", "fail", "verify failure", "L1"},
    {"st-1", "2026-12-10T09:05:00.000Z", "pass", "", "L2"},
    {"st-1", "2026-12-10T09:10:00.000Z", "taken", "", "L2"},
    {"<i>st-2</i>", "2026-12-10T08:30:00.000Z", "pass", "", "L1"},
    {"<i>st-2</i>", "2026-12-10T08:59:59.999Z", "fail", "timeout", "L1"},
    {"<i>st-2</i>", "2026-12-10T09:00:00.000Z", "pass", "", "L2"},
};

// Each case on both engines: a SQLite file, and a database of its own on the tests' PostgreSQL
// server (whose URL carries the superuser's password, which no output may show).
class CliReport : public ::testing::TestWithParam<store::Engine> {
protected:
    void SetUp() override {
        if (GetParam() == store::Engine::Postgres) {
            test::PostgresServer* server = test::PostgresServer::Shared();
            if (server == nullptr) GTEST_SKIP() << test::PostgresServer::SkipReason();
            db_ = server->freshDatabase();
            password_ = server->password();
        } else {
            db_ = dir_ / "line.db";
        }
        const auto store = store::DbStore::Open(store::ParseStoreLocation(db_));
        int n = 0;
        for (const Planned& p : kUnits) {
            UnitRecord unit;
            unit.unitId = "unit-" + std::to_string(++n);
            unit.time = p.time;
            unit.programmerSerial = "P" + std::to_string(n % 2);
            unit.programmerPath = "sim:" + std::to_string(n % 2);
            unit.chip = "NRF24LE1_16K";
            unit.imagePath = "/img/fw.hex";
            unit.imageSha256 = std::string(64, 'a');
            unit.series = "serial";
            unit.version = "test";
            unit.station = p.station;
            unit.operatorName = "Ann";
            unit.lot = p.lot;
            unit.part = "P-100";
            const station::StartedUnit started = store->startUnit(unit, {}, {});
            ASSERT_TRUE(started.serial);
            serials_[unit.unitId] = *started.serial;
            unit.serial = started.serial;
            if (std::string(p.result) == "taken") continue;
            unit.pass = std::string(p.result) == "pass";
            unit.failure = p.failure;
            unit.message = unit.pass ? "written and verified" : "it went wrong <script>";
            unit.durationMs = 300;
            unit.bytesWritten = 16384;
            store->finishUnit(unit, {});
        }
    }

    // The units of a --json run, by their JSON objects (the result line left aside).
    std::vector<JsonValue> UnitsJson(const std::vector<std::string>& filter) {
        std::vector<std::string> args{"units", "--store", db_, "--json"};
        args.insert(args.end(), filter.begin(), filter.end());
        const ProcessResult r = Run(args);
        EXPECT_EQ(r.code, 0) << r.all();
        std::vector<JsonValue> units;
        std::size_t from = 0;
        for (std::size_t end; (end = r.out.find('\n', from)) != std::string::npos; from = end + 1) {
            const std::optional<JsonValue> line = ParseJson(r.out.substr(from, end - from));
            EXPECT_TRUE(line) << r.out;
            if (line && (*line)["type"] == "unit") units.push_back(*line);
        }
        return units;
    }

    // A run of the tool, whose output never shows the store's password.
    ProcessResult Run(const std::vector<std::string>& args) {
        ProcessResult r = Cli(args);
        if (!password_.empty()) {
            EXPECT_EQ(r.all().find(password_), std::string::npos) << r.all();
        }
        return r;
    }

    test::ScratchDir dir_{"quillon-cli-report"};
    std::string db_;
    std::string password_;
    std::map<std::string, std::uint64_t> serials_;
};

INSTANTIATE_TEST_SUITE_P(Engines, CliReport, ::testing::Values(store::Engine::Sqlite, store::Engine::Postgres),
                         [](const auto& info) { return info.param == store::Engine::Sqlite ? "Sqlite" : "Postgres"; });

TEST_P(CliReport, UnitsFiltersSelectTheStoresUnits) {
    const struct {
        std::vector<std::string> filter;
        std::size_t units;
    } cases[] = {
        {{}, 8},
        {{"--result", "pass"}, 5},
        {{"--result", "fail"}, 2},
        {{"--result", "taken"}, 1},
        {{"--station", "<i>st-2</i>"}, 3},
        {{"--lot", "L2"}, 3},
        {{"--station", "st-1", "--lot", "L1", "--result", "pass"}, 2},
        {{"--since", "2026-12-10T09"}, 3},
        {{"--until", "2026-12-10T09:00"}, 5},
        {{"--since", "2026-12-10T08:59:59.999Z", "--until", "2026-12-10T09:00:00.001Z"}, 2},
        {{"--since", "2026-12-11"}, 0},
        {{"--serial", "3"}, 1},
        {{"--serial", "99"}, 0},
        {{"--station", "nobody"}, 0},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const std::string& a : c.filter) name += a + " ";
        EXPECT_EQ(UnitsJson(c.filter).size(), c.units) << name;
    }
}

TEST_P(CliReport, UnitsJsonCarriesEveryField) {
    const std::vector<JsonValue> units = UnitsJson({"--result", "fail", "--station", "st-1"});
    ASSERT_EQ(units.size(), 1u);
    const JsonValue& u = units[0];
    EXPECT_EQ(u["serial"].AsUInt64(), serials_["unit-3"]);
    EXPECT_TRUE(u["result"] == "fail");
    EXPECT_TRUE(u["failure"] == "verify failure");
    EXPECT_TRUE(u["message"] == "it went wrong <script>");
    EXPECT_TRUE(u["station"] == "st-1");
    EXPECT_TRUE(u["operator"] == "Ann");
    EXPECT_TRUE(u["lot"] == "L1");
    EXPECT_TRUE(u["part"] == "P-100");
    EXPECT_TRUE(u["chip"] == "NRF24LE1_16K");
    EXPECT_TRUE(u["time"] == "2026-12-10T08:25:00.000Z");
    EXPECT_TRUE(u["data"].IsObject());
    // The retired number says so.
    const std::vector<JsonValue> taken = UnitsJson({"--result", "taken"});
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]["serial"].AsUInt64(), serials_["unit-5"]);
    EXPECT_FALSE(taken[0].Has("failure"));
}

TEST_P(CliReport, UnitsTableHasALinePerUnit) {
    const ProcessResult r = Run({"units", "--store", db_, "--lot", "L2"});
    ASSERT_EQ(r.code, 0) << r.all();
    std::size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    EXPECT_EQ(lines, 1u + 3u + 1u) << r.out;  // header, units, count
    EXPECT_NE(r.out.find("3 units"), std::string::npos) << r.out;
}

TEST_P(CliReport, ReportTableJsonAndPageCarryTheStoresFigures) {
    const std::string page = dir_ / "report.html";
    const ProcessResult r = Run({"report", "--store", db_, "--html", page});
    ASSERT_EQ(r.code, 0) << r.all();
    // The line's total row of the table: 7 units, 5 passes, 2 failures, 71.4%, 3.5 an hour, 1 retired.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(all stations +total +7 +5 +2 +71\.4% +3\.5 +1\n)"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(st-1 +2026-12-10 08:00 +3 +2 +1 +66\.7% +0\n)"))) << r.out;
    const std::string html = test::ReadFileBytes(page);
    ASSERT_FALSE(html.empty());
    EXPECT_NE(html.find("<tr class=\"station\"><th class=\"name\">&lt;i&gt;st-2&lt;/i&gt;</th><td class=\"units\">3</td>"
                        "<td class=\"passes\">2</td><td class=\"failures\">1</td><td class=\"yield\">66.7%</td>"),
              std::string::npos);
    EXPECT_EQ(html.find("<i>"), std::string::npos);
    if (!password_.empty()) {
        EXPECT_EQ(html.find(password_), std::string::npos);
        EXPECT_NE(html.find(":***@"), std::string::npos);  // the store it came from, masked
    }
    EXPECT_NE(html.find("<td class=\"cause\">verify failure</td><td class=\"count\">1</td>"), std::string::npos);

    const ProcessResult json = Run({"report", "--store", db_, "--json", "--since", "2026-12-10T09"});
    ASSERT_EQ(json.code, 0) << json.all();
    std::map<std::string, JsonValue> figures;
    std::size_t from = 0;
    for (std::size_t end; (end = json.out.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::optional<JsonValue> line = ParseJson(json.out.substr(from, end - from));
        ASSERT_TRUE(line) << json.out;
        // The line's own figures say so; a station may be unnamed ("") too.
        const bool wholeLine = json.out.substr(from, end - from).find("\"all_stations\":true") != std::string::npos;
        if ((*line)["type"] == "report") figures[wholeLine ? "(line)" : (*line)["station"].AsString()] = *line;
    }
    ASSERT_EQ(figures.size(), 3u) << json.out;
    EXPECT_EQ(figures["st-1"]["units"].AsUInt64(), 1u);
    EXPECT_EQ(figures["st-1"]["retired"].AsUInt64(), 1u);
    EXPECT_EQ(figures["(line)"]["units"].AsUInt64(), 2u);
    EXPECT_EQ(figures["(line)"]["passes"].AsUInt64(), 2u);
    EXPECT_EQ(figures["(line)"]["retired"].AsUInt64(), 1u);
}

TEST_P(CliReport, BadInputEndsWithItsCodeAndLeavesNothing) {
    const std::string missing = dir_ / "missing.db";
    const std::string empty = dir_ / "empty.db";
    test::WriteFileBytes(empty, "");
    std::filesystem::create_directory(dir_.path() / "folder.db");
    const std::string notes = dir_ / "notes.db";
    test::WriteFileBytes(notes, "line 1 notes\n");
    const struct {
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {{"units", "--store", db_, "--since", "2026-12-32"}, 2, "--since 2026-12-32"},
        {{"units", "--store", db_, "--until", "tomorrow"}, 2, "--until tomorrow"},
        {{"units", "--store", db_, "--result", "good"}, 2, "--result good"},
        {{"units", "--store", db_, "--serial", "x1"}, 2, "--serial x1"},
        {{"units", "--store", db_, "--since", "2026-12-11", "--until", "2026-12-10"}, 2, "after"},
        {{"report", "--store", db_, "--since", "2026-12-10T08:00+01:00"}, 2, "--since"},
        {{"units"}, 2, "--store"},
        {{"report", "--store", "ftp://host/line"}, 2, ""},
        {{"units", "--store", missing}, 3, "no store at"},
        {{"report", "--store", missing}, 3, "no store at"},
        {{"report", "--store", empty}, 3, "an empty file"},
        {{"units", "--store", notes}, 3, "not an SQLite database"},
        {{"units", "--store", dir_ / "folder.db"}, 3, "a directory"},
        {{"report", "--store", db_, "--html", dir_.str()}, 1, "cannot write"},
        {{"report", "--store", missing, "--since", "2026-12-10T8"}, 2, "--since"},
        {{"report", "--store", "sqlite:" + empty, "--html", empty}, 2, "is the store"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = Run(c.args);
        std::string name;
        for (const std::string& a : c.args) name += a + " ";
        EXPECT_EQ(r.code, c.code) << name << "\n" << r.all();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << name << "\n" << r.all();
    }
    if (GetParam() == store::Engine::Sqlite) {
        const ProcessResult over = Run({"report", "--store", db_, "--html", db_});
        EXPECT_EQ(over.code, 2) << over.all();
        EXPECT_EQ(test::ReadFileBytes(db_).substr(0, 16), std::string("SQLite format 3", 16));
    }
    // A read never makes a store, and a page never replaces one.
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(test::ReadFileBytes(empty), "");
    EXPECT_EQ(test::ReadFileBytes(notes), "line 1 notes\n");
}

TEST(CliReportStore, UnreachableIsExitOneWithoutThePassword) {
    // A port nothing listens on (the first one is reserved): refused at once.
    const std::string url = "postgresql://station:s3cr3t-pw@127.0.0.1:1/line?connect_timeout=3";
    for (const char* command : {"units", "report"}) {
        for (bool json : {false, true}) {
            std::vector<std::string> args{command, "--store", url};
            if (json) args.push_back("--json");
            const ProcessResult r = Cli(args);
            EXPECT_EQ(r.code, 1) << command << "\n" << r.all();
            EXPECT_NE(r.all().find("store unreachable: "), std::string::npos) << r.all();
            EXPECT_EQ(r.all().find("store unreachable: store unreachable"), std::string::npos) << r.all();
            EXPECT_EQ(r.all().find("s3cr3t"), std::string::npos) << r.all();
        }
    }
}

// A station run fills the store; units and report find exactly what the station said of each
// unit: its number, result, failure and bytes.
TEST(CliReportStore, FindsWhatAStationRunRecorded) {
    test::ScratchDir dir("quillon-report-station");
    std::string image;
    for (int i = 0; i < 2048; ++i) image.push_back(static_cast<char>(i * 7 + 3));
    test::WriteFileBytes(dir / "fw.bin", image);
    std::filesystem::create_directory(test::PathOf(dir / "chips"));
    const std::string db = dir / "line.db";
    // Four chips, the second failing its write: three good units.
    const ProcessResult run = Cli({"station", "--sim", "swap:4:fail-write=2", "--sim-flash-dir", dir / "chips", "--chip",
                                   "NRF24LE1_16K", dir / "fw.bin", "--serial", "0x3FFC:u32le", "--store", db,
                                   "--station", "pc-1", "--lot", "L-7", "--operator", "Ann", "--journal",
                                   dir / "journal", "--poll-ms", "20", "--count", "3", "--json"});
    ASSERT_EQ(run.code, 0) << run.all();
    // What the station said of each unit's outcome, by serial.
    std::map<std::uint64_t, JsonValue> said;
    std::size_t from = 0;
    for (std::size_t end; (end = run.out.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::optional<JsonValue> line = ParseJson(run.out.substr(from, end - from));
        if (line && (*line)["type"] == "unit" && !((*line)["result"] == "taken"))
            said[*(*line)["serial"].AsUInt64()] = *line;
    }
    ASSERT_EQ(said.size(), 4u) << run.out;

    const ProcessResult units = Cli({"units", "--store", db, "--json"});
    ASSERT_EQ(units.code, 0) << units.all();
    std::size_t found = 0;
    from = 0;
    for (std::size_t end; (end = units.out.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::optional<JsonValue> unit = ParseJson(units.out.substr(from, end - from));
        ASSERT_TRUE(unit) << units.out;
        if (!((*unit)["type"] == "unit")) continue;
        ++found;
        const std::uint64_t serial = *(*unit)["serial"].AsUInt64();
        ASSERT_TRUE(said.count(serial)) << serial;
        const JsonValue& station = said[serial];
        for (const char* field : {"result", "failure", "bytes_sha256", "image_sha256", "time", "programmer_serial"})
            EXPECT_EQ((*unit)[field].AsString(), station[field].AsString()) << serial << " " << field;
        EXPECT_TRUE((*unit)["station"] == "pc-1");
        EXPECT_TRUE((*unit)["lot"] == "L-7");
        EXPECT_TRUE((*unit)["operator"] == "Ann");
    }
    EXPECT_EQ(found, 4u);

    std::size_t passes = 0;
    std::string cause;
    std::set<std::string> hours;  // a run may straddle the hour
    for (const auto& [serial, unit] : said) {
        if (unit["result"] == "pass") ++passes;
        else cause = unit["failure"].AsString();
        hours.insert(unit["time"].AsString().substr(0, 13));
    }
    ASSERT_EQ(passes, 3u);
    const ProcessResult report = Cli({"report", "--store", db});
    ASSERT_EQ(report.code, 0) << report.all();
    const std::string pace = hours.size() == 1 ? "4\\.0" : "2\\.0";
    EXPECT_TRUE(std::regex_search(report.out, std::regex("all stations +total +4 +3 +1 +75\\.0% +" + pace + " +0\n")))
        << report.out;
    EXPECT_TRUE(std::regex_search(report.out, std::regex("pc-1 +" + cause + " +1\n"))) << report.out;
}

}  // namespace
}  // namespace quillon
