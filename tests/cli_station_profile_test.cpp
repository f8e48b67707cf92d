// quillon-cli station with a profile: --save-profile writes the choices and programs nothing,
// --profile runs them as approved (and nothing beside them), a changed image is refused before
// any chip, and a profile's hold stops the failing programmer. Judged by the chips, the counter,
// the unit log and the exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "station/Profile.h"
#include "store/Store.h"
#include "support/Process.h"

namespace quillon {
namespace {

constexpr std::size_t kFlash = 16384;

struct Bench {
    test::ScratchDir dir{"station-profile"};

    Bench() {
        std::string image;
        for (std::size_t i = 0; i < kFlash; ++i) image.push_back(static_cast<char>(i * 7 + 1));
        test::WriteFileBytes(dir / "fw.bin", image);
        test::WriteFileBytes(dir / "serial.txt", "499\n");
        std::filesystem::create_directory(test::PathOf(dir / "chips"));
    }

    test::ProcessResult Cli(const std::string& scenario, std::vector<std::string> args) {
        std::vector<std::string> all = {"station", "--sim", scenario, "--sim-flash-dir", dir / "chips", "--json"};
        all.insert(all.end(), args.begin(), args.end());
        test::ProcessOptions options;
        options.timeout = std::chrono::seconds(60);
        return test::RunProcess(QUILLON_CLI_PATH, all, options);
    }
    std::vector<std::string> Choices() const {
        return {"--chip", "NRF24LE1_16K", dir / "fw.bin", "--serial", "0x3FFC:u32le", "--serial-file",
                dir / "serial.txt", "--log", dir / "units.log", "--poll-ms", "20", "--all"};
    }
    std::size_t ChipFiles() const {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(test::PathOf(dir / "chips"))) n += e.is_regular_file();
        return n;
    }
    std::size_t Count(const std::string& text, const std::string& what) const {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST(CliStationProfile, SaveWritesTheChoicesAndProgramsNothingThenTheProfileRuns) {
    Bench b;
    std::vector<std::string> save = b.Choices();
    for (const char* extra : {"--save-profile", "", "--hold-after-failures", "5", "--require", "lot", "--sound", "fail"})
        save.push_back(extra);
    save[save.size() - 7] = b.dir / "line.ini";
    const auto saved = b.Cli("swap:3", save);
    ASSERT_EQ(saved.code, 0) << saved.all();
    // Nothing reached a chip and no number was taken.
    EXPECT_EQ(test::ReadFileBytes(b.dir / "serial.txt"), "499\n");
    EXPECT_FALSE(std::filesystem::exists(test::PathOf(b.dir / "units.log")));
    const station::Profile p = station::LoadProfile(b.dir / "line.ini");
    EXPECT_EQ(p.chip, "NRF24LE1_16K");
    EXPECT_EQ(p.image, b.dir / "fw.bin");
    EXPECT_EQ(p.imageSha256, station::ImageFileSha256(b.dir / "fw.bin"));
    EXPECT_EQ(p.serial, "0x3FFC:u32le");
    EXPECT_EQ(p.serialFile, b.dir / "serial.txt");
    EXPECT_EQ(p.holdAfterFailures, 5);
    EXPECT_TRUE(p.requireLot);
    EXPECT_FALSE(p.requireOperator);
    EXPECT_TRUE(p.soundOnFail);
    EXPECT_FALSE(p.soundOnPass);
    EXPECT_TRUE(p.all);
    EXPECT_EQ(p.pollMs, 20);

    // A profile without the lot requirement runs from anywhere, as approved.
    save[save.size() - 7] = b.dir / "run.ini";
    save.resize(save.size() - 4);
    ASSERT_EQ(b.Cli("swap:3", save).code, 0);
    const auto run = b.Cli("swap:3", {"--profile", b.dir / "run.ini", "--count", "3"});
    ASSERT_EQ(run.code, 0) << run.all();
    EXPECT_EQ(test::ReadFileBytes(b.dir / "serial.txt"), "502\n");
    EXPECT_EQ(b.Count(test::ReadFileBytes(b.dir / "units.log"), "\"result\":\"pass\""), 3u);
    EXPECT_EQ(b.ChipFiles(), 3u);
}

TEST(CliStationProfile, RefusedProfilesTouchNoChip) {
    Bench b;
    std::vector<std::string> save = b.Choices();
    save.insert(save.end(), {"--save-profile", b.dir / "line.ini"});
    ASSERT_EQ(b.Cli("swap:3", save).code, 0);
    save.back() = b.dir / "lot.ini";
    save.insert(save.end(), {"--require", "lot"});
    ASSERT_EQ(b.Cli("swap:3", save).code, 0);
    const std::size_t chipsBefore = b.ChipFiles();

    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {{"--profile", b.dir / "line.ini", "--chip", "NRF24LU1_16K"}, 2, "excludes"},
        {{"--profile", b.dir / "line.ini", b.dir / "other.bin"}, 2, ""},
        {{"--profile", b.dir / "line.ini", "--protect"}, 2, "excludes"},
        {{"--profile", b.dir / "lot.ini"}, 2, "lot"},
        {{"--profile", b.dir / "missing.ini"}, 3, "missing.ini"},
        {{b.dir / "fw.bin"}, 2, "--chip and FILE are required"},
        {{"--require", "lot", "--chip", "NRF24LE1_16K", b.dir / "fw.bin"}, 2, "--save-profile"},
    };
    for (const Case& c : cases) {
        const auto r = b.Cli("swap:3", c.args);
        EXPECT_EQ(r.code, c.code) << r.all();
        EXPECT_NE(r.all().find(c.says), std::string::npos) << r.all();
    }
    // The image changed after the profile was approved: exit 3, the words, no chip, no number.
    std::string changed = test::ReadFileBytes(b.dir / "fw.bin");
    changed[100] ^= 1;
    test::WriteFileBytes(b.dir / "fw.bin", changed);
    const auto r = b.Cli("swap:3", {"--profile", b.dir / "line.ini", "--count", "1"});
    EXPECT_EQ(r.code, 3) << r.all();
    EXPECT_NE(r.all().find(station::kImageChanged), std::string::npos) << r.all();
    EXPECT_EQ(test::ReadFileBytes(b.dir / "serial.txt"), "499\n");
    EXPECT_EQ(b.ChipFiles(), chipsBefore);
}

TEST(CliStationProfile, AProfilesHoldStopsTheFailingProgrammer) {
    QUILLON_SKIP_ON_WINDOWS("stopped with SIGINT");
    Bench b;
    std::vector<std::string> save = b.Choices();
    save.insert(save.end(), {"--save-profile", b.dir / "line.ini", "--hold-after-failures", "2"});
    ASSERT_EQ(b.Cli("swap:6", save).code, 0);
    test::Process station(QUILLON_CLI_PATH, {"station", "--sim", "swap:6:fail-write=1-3", "--sim-flash-dir",
                                             b.dir / "chips", "--json", "--profile", b.dir / "line.ini"});
    ASSERT_TRUE(station.WaitForOutput("\"state\":\"hold\"", std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(station.Send(test::StopSignal::Interrupt));
    const auto r = station.Finish(std::chrono::seconds(30));
    // Two failed units, then nothing: the third failing chip was never written.
    const std::string log = test::ReadFileBytes(b.dir / "units.log");
    EXPECT_EQ(b.Count(log, "\"result\":\"fail\""), 2u) << log;
    EXPECT_EQ(b.Count(log, "\"result\":\"pass\""), 0u) << log;
    EXPECT_NE(r.out.find("HOLD: 2 failures in a row"), std::string::npos) << r.out;
}

TEST(CliStationProfile, ALinesProfileKeepsNoPasswordAndRunsOnTheDatabase) {
    Bench b;
    // Saved for a PostgreSQL line: the password stays out of the file and out of every output.
    const auto saved = b.Cli("swap:3", {"--chip", "NRF24LE1_16K", b.dir / "fw.bin", "--serial", "0x3FFC:u32le", "--store",
                                        "postgresql://station:s3cret@127.0.0.1:1/line?sslmode=disable", "--series",
                                        "boards", "--station", "bench-4", "--save-profile", b.dir / "pg.ini"});
    ASSERT_EQ(saved.code, 0) << saved.all();
    EXPECT_EQ(saved.all().find("s3cret"), std::string::npos) << saved.all();
    const std::string text = test::ReadFileBytes(b.dir / "pg.ini");
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    const station::Profile pg = station::LoadProfile(b.dir / "pg.ini");
    EXPECT_EQ(pg.store, "postgresql://station@127.0.0.1:1/line?sslmode=disable");
    EXPECT_EQ(pg.series, "boards");
    EXPECT_EQ(pg.station, "bench-4");

    // On SQLite with a pool: the profile runs with the operator's lot, each unit on record.
    const std::string db = b.dir / "line.db";
    {
        auto store = store::DbStore::Open(store::ParseStoreLocation(db));
        store->loadPool("mac", {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"});
    }
    ASSERT_EQ(b.Cli("swap:3", {"--chip", "NRF24LE1_16K", b.dir / "fw.bin", "--serial", "0x3FFC:u32le", "--data",
                               "mac@0x3F00:hex:6", "--store", db, "--station", "bench-5", "--poll-ms", "20",
                               "--require", "lot", "--save-profile", b.dir / "line.ini"})
                  .code,
              0);
    const auto refused = b.Cli("swap:3", {"--profile", b.dir / "line.ini", "--count", "3"});
    EXPECT_EQ(refused.code, 2) << refused.all();
    EXPECT_NE(refused.all().find("requires --lot"), std::string::npos) << refused.all();
    // A lot of blanks alone is no lot (a scanner that sent nothing, a stray key): refused alike,
    // nothing programmed.
    const auto blank = b.Cli("swap:3", {"--profile", b.dir / "line.ini", "--count", "3", "--lot", " \t "});
    EXPECT_EQ(blank.code, 2) << blank.all();
    EXPECT_NE(blank.all().find("requires --lot"), std::string::npos) << blank.all();
    const auto run = b.Cli("swap:3", {"--profile", b.dir / "line.ini", "--count", "3", "--lot", "L-9", "--operator",
                                      "Ana", "--journal", b.dir / "journal"});
    ASSERT_EQ(run.code, 0) << run.all();
    auto store = store::DbStore::Open(store::ParseStoreLocation(db));
    const auto units = store->units({});
    ASSERT_EQ(units.size(), 3u);
    for (const auto& u : units) {
        EXPECT_TRUE(u.pass);
        EXPECT_EQ(u.lot, "L-9");
        EXPECT_EQ(u.operatorName, "Ana");
        EXPECT_EQ(u.station, "bench-5");
        ASSERT_EQ(u.data.size(), 1u);
    }
    EXPECT_EQ(store->poolFree("mac"), 0u);
    // Who and where without a store are refused, with a profile as without one.
    const auto noStore = b.Cli("swap:3", {"--chip", "NRF24LE1_16K", b.dir / "fw.bin", "--lot", "L-1"});
    EXPECT_EQ(noStore.code, 2) << noStore.all();
    EXPECT_NE(noStore.all().find("--lot requires --store"), std::string::npos) << noStore.all();
}

}  // namespace
}  // namespace quillon
