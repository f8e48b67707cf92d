// The operator's station on Qt's offscreen platform, over the simulated chip swapper: tiles
// follow the stations, counters and the last units match the unit log on disk, a hold after K
// failures waits for its acknowledgement, a missing lot or a changed image keeps the line from
// starting (no number taken), an unplugged programmer's tile greys out, and closing asks first.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <QApplication>

#include "gui/CommandLine.h"
#include "gui/OperatorTexts.h"
#include "gui/OperatorView.h"
#include "log/Log.h"
#include "sim/SimPlatform.h"
#include "station/Profile.h"
#include "store/Store.h"
#include "support/Process.h"

namespace quillon {
namespace {

using station::StationState;

class OperatorViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        Language = "en";
        std::string image;
        for (int i = 0; i < 2048; ++i) image.push_back(static_cast<char>(i * 11 + 3));
        test::WriteFileBytes(dir_ / "fw.bin", image);
        test::WriteFileBytes(dir_ / "serial.txt", "1041\n");
        profile_.chip = "NRF24LE1_16K";
        profile_.image = dir_ / "fw.bin";
        profile_.imageSha256 = station::ImageFileSha256(profile_.image);
        profile_.serial = "0x3FFC:u32le";
        profile_.serialFile = dir_ / "serial.txt";
        profile_.log = dir_ / "units.log";
        profile_.pollMs = 10;
        profile_.all = true;
    }
    void TearDown() override {
        view_.reset();
        Language = "en";
    }

    gui::OperatorView& Open(const std::string& scenario, int programmers, bool paced = false) {
        sim::SimOptions options;
        options.scenario = scenario;
        options.programmers = programmers;
        options.paced = paced;
        sim_ = sim::SimPlatform::fromOptions(options);
        gui::OperatorHooks hooks;
        hooks.confirmClose = [this](const QString&) {
            ++questions_;
            if (waitInQuestion_) waitInQuestion_();
            return closeAnswer_;
        };
        hooks.sound = [this](bool pass) { sounds_.push_back(pass); };
        hooks.journalFolder = dir_ / "journal";
        view_ = std::make_unique<gui::OperatorView>(*sim_, profile_, dir_ / "station.ini", hooks);
        view_->show();
        return *view_;
    }
    gui::ProgrammerTile* Tile(int programmer) {
        const auto& tiles = view_->tiles();
        const auto it = tiles.find(sim_->programmerPath(programmer));
        return it == tiles.end() ? nullptr : it->second;
    }
    bool WaitUnits(std::uint64_t units, int ms = 20000) {
        return QTest::qWaitFor(
            [&] { return view_->sessionCounts().good + view_->sessionCounts().failed >= units; }, ms);
    }
    void StopAndWait() {
        view_->stop();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view_->running(); }, 20000));
    }
    // The unit log's results: serial -> pass.
    std::map<std::uint64_t, bool> LoggedResults() const {
        std::map<std::uint64_t, bool> results;
        std::istringstream in(test::ReadFileBytes(dir_ / "units.log"));
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"result\":\"taken\"") != std::string::npos) continue;
            const auto at = line.find("\"serial\":");
            if (at == std::string::npos) continue;
            results[std::stoull(line.substr(at + 9))] = line.find("\"result\":\"pass\"") != std::string::npos;
        }
        return results;
    }

    test::ScratchDir dir_{"operator-view"};
    station::Profile profile_;
    std::unique_ptr<sim::SimPlatform> sim_;
    std::unique_ptr<gui::OperatorView> view_;
    int questions_ = 0;
    bool closeAnswer_ = false;
    std::function<void()> waitInQuestion_;  // what happens while the close question is open
    std::vector<bool> sounds_;
};

TEST_F(OperatorViewTest, TilesShowEachStateInWordsAndColourInBothLanguages) {
    struct Case {
        StationState state;
        int percent;
        const char* english;
        const char* chinese;
        bool greyed;
    };
    const Case cases[] = {
        {StationState::WaitingForChip, 0, "Waiting for a chip", "等待芯片", false},
        {StationState::Programming, 45, "Programming 45%", "烧写中 45%", false},
        {StationState::WaitingForRemoval, 0, "Remove the chip", "请取下芯片", false},
        {StationState::Held, 0, "HOLD: 3 failures in a row \u2014 check the fixture", "暂停：连续 3 次失败 \u2014 请检查夹具", false},
        {StationState::StoreUnreachable, 0, "Store unreachable: the programmer was disconnected",
         "数据库无法连接：the programmer was disconnected", false},
        {StationState::Ended, 0, "Disconnected: the programmer was disconnected", "已断开：the programmer was disconnected", true},
    };
    for (const char* language : {"en", "cn"}) {
        Language = language;
        QWidget parent;
        gui::ProgrammerTile tile("sim:programmer:1", 3, &parent);
        QString lastSheet;
        for (const Case& c : cases) {
            tile.show({"sim:programmer:1", "SIM0001", c.state, c.percent, "the programmer was disconnected"});
            EXPECT_EQ(tile.stateText().toStdString(), Language == "cn" ? c.chinese : c.english);
            EXPECT_EQ(tile.greyed(), c.greyed);
            EXPECT_EQ(tile.btnAcknowledge->isVisibleTo(&tile), c.state == StationState::Held);
            // Never colour alone, but colour too: every state its own.
            EXPECT_NE(tile.styleSheet(), lastSheet) << c.english;
            lastSheet = tile.styleSheet();
        }
        station::UnitRecord pass;
        pass.pass = true;
        pass.serial = 1042;
        pass.data = {{"mac", "02:1A:2B:3C:4D:5E"}};
        tile.lastUnit(pass);
        EXPECT_EQ(tile.stateText().toStdString(), Language == "cn" ? "通过 1042" : "PASS 1042");
        EXPECT_NE(tile.lastUnitText().indexOf(QStringLiteral("02:1A:2B:3C:4D:5E")), -1);
        station::UnitRecord fail;
        fail.failure = "device failure";
        fail.message = "write refused";
        tile.lastUnit(fail);
        EXPECT_EQ(tile.stateText().toStdString(), Language == "cn" ? "失败：write refused" : "FAIL: write refused");
    }
}

TEST_F(OperatorViewTest, CountersAndLastUnitsMatchTheUnitLog) {
    profile_.soundOnPass = true;
    auto& view = Open("swap:12", 2);
    view.edtLot->setText(QStringLiteral("LOT-7"));
    ASSERT_TRUE(view.start());
    ASSERT_TRUE(WaitUnits(24)) << view.message().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Tile(0)->state() == StationState::WaitingForChip &&
                                             Tile(1)->state() == StationState::WaitingForChip; }, 10000));
    StopAndWait();
    const auto logged = LoggedResults();
    ASSERT_EQ(logged.size(), 24u);
    EXPECT_EQ(logged.begin()->first, 1042u);
    EXPECT_EQ(view.sessionCounts().good, 24u);
    EXPECT_EQ(view.sessionCounts().failed, 0u);
    EXPECT_EQ(view.lotCounts().good, 24u);
    EXPECT_DOUBLE_EQ(view.sessionCounts().yieldPercent(), 100.0);
    EXPECT_GT(view.sessionCounts().unitsPerHour(std::chrono::steady_clock::now()), 0.0);
    EXPECT_EQ(sounds_.size(), 24u);
    // The last 20 units, newest first, each one on record as it is shown.
    ASSERT_EQ(view.tblUnits->rowCount(), gui::OperatorView::kLastUnits);
    std::set<std::uint64_t> shown;
    for (int row = 0; row < view.tblUnits->rowCount(); ++row) {
        const std::uint64_t serial = view.tblUnits->item(row, 2)->text().toULongLong();
        EXPECT_TRUE(logged.at(serial)) << serial;
        EXPECT_EQ(view.tblUnits->item(row, 3)->text(), QStringLiteral("PASS"));
        shown.insert(serial);
    }
    EXPECT_EQ(shown.size(), 20u);
    EXPECT_EQ(*shown.rbegin(), 1065u);  // the newest are shown, the four oldest dropped
    EXPECT_EQ(*shown.begin(), 1046u);
    EXPECT_EQ(test::ReadFileBytes(dir_ / "serial.txt"), "1065\n");

    // Stopped, the programmers are still there: the tiles say so, not that they were unplugged.
    for (int p = 0; p < 2; ++p) EXPECT_EQ(Tile(p)->stateText().toStdString(), "Stopped");
    // A new lot starts its counters anew; the session's go on.
    view.edtLot->setText(QStringLiteral("LOT-8"));
    emit view.edtLot->editingFinished();
    EXPECT_EQ(view.lotCounts().good, 0u);
    EXPECT_EQ(view.sessionCounts().good, 24u);
}

TEST_F(OperatorViewTest, HoldAfterKFailuresWaitsForTheAcknowledgement) {
    profile_.holdAfterFailures = 3;
    profile_.soundOnFail = true;
    auto& view = Open("swap:6:fail-write=2-4", 2);
    ASSERT_TRUE(view.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Tile(0) && Tile(0)->state() == StationState::Held; }, 20000));
    EXPECT_TRUE(Tile(0)->btnAcknowledge->isVisible());
    EXPECT_EQ(Tile(0)->stateText().toStdString(), "HOLD: 3 failures in a row \u2014 check the fixture");
    // The other programmer finishes its six chips meanwhile; the held one takes none.
    ASSERT_TRUE(WaitUnits(10));
    QTest::qWait(300);
    EXPECT_EQ(view.sessionCounts().good + view.sessionCounts().failed, 10u);
    EXPECT_EQ(Tile(0)->state(), StationState::Held);
    EXPECT_EQ(std::count(sounds_.begin(), sounds_.end(), false), 3);

    QTest::mouseClick(Tile(0)->btnAcknowledge, Qt::LeftButton);
    ASSERT_TRUE(WaitUnits(12));
    StopAndWait();
    EXPECT_EQ(view.sessionCounts().good, 9u);
    EXPECT_EQ(view.sessionCounts().failed, 3u);
    EXPECT_DOUBLE_EQ(view.sessionCounts().yieldPercent(), 75.0);
    const auto logged = LoggedResults();
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](const auto& r) { return !r.second; }), 3);
    int failedRows = 0;
    for (int row = 0; row < view.tblUnits->rowCount(); ++row) failedRows += view.tblUnits->item(row, 3)->text() == "FAIL";
    EXPECT_EQ(failedRows, 3);
}

TEST_F(OperatorViewTest, ARequiredLotAndAChangedImageKeepTheLineFromStarting) {
    profile_.requireLot = true;
    profile_.requireOperator = true;
    auto& view = Open("swap:3", 1);
    EXPECT_FALSE(view.start());
    EXPECT_FALSE(view.running());
    view.edtLot->setText(QStringLiteral(" \t "));  // blanks alone are no lot
    EXPECT_FALSE(view.start());
    EXPECT_FALSE(view.running());
    view.edtLot->clear();
    EXPECT_TRUE(view.edtLot->hasFocus() || QApplication::focusWidget() == nullptr);
    // A scanner types the code and Enter: the next field takes the focus.
    view.activateWindow();
    view.edtLot->setFocus();
    QTest::keyClicks(view.edtLot, QStringLiteral("LOT-1"));
    QTest::keyClick(view.edtLot, Qt::Key_Return);
    EXPECT_FALSE(view.start());  // the operator is still missing
    view.edtOperator->setText(QStringLiteral("Ana"));

    std::string changed = test::ReadFileBytes(dir_ / "fw.bin");
    changed[7] ^= 0x40;
    test::WriteFileBytes(dir_ / "fw.bin", changed);
    EXPECT_FALSE(view.start());
    EXPECT_NE(view.message().indexOf(QString::fromUtf8(station::kImageChanged)), -1) << view.message().toStdString();
    QTest::qWait(200);
    EXPECT_EQ(test::ReadFileBytes(dir_ / "serial.txt"), "1041\n");
    EXPECT_FALSE(std::filesystem::exists(test::PathOf(dir_ / "units.log")));
    EXPECT_EQ(sim_->imagePacketsReceived(sim_->programmerPath(0)), 0u);

    // The approved image back: the line starts, and the records name lot and operator.
    changed[7] ^= 0x40;
    test::WriteFileBytes(dir_ / "fw.bin", changed);
    ASSERT_TRUE(view.start()) << view.message().toStdString();
    EXPECT_TRUE(view.edtLot->isReadOnly());
    ASSERT_TRUE(WaitUnits(3));
    StopAndWait();
    EXPECT_EQ(LoggedResults().size(), 3u);
}

TEST_F(OperatorViewTest, ALotOperatorOrPartTheRecordCannotKeepIsRefusedAtStart) {
    auto& view = Open("swap:3", 1);
    struct Case {
        QLineEdit* edit;
        QString text;
        const char* message;
    };
    const Case cases[] = {
        {view.edtLot, QStringLiteral("LOT") + QChar(0x01) + QStringLiteral("7"), "Cannot start: Lot holds a control character"},
        {view.edtOperator, QStringLiteral("Ana\tB"), "Cannot start: Operator holds a control character"},
        {view.edtPart, QStringLiteral("PCB") + QChar(0x7F), "Cannot start: Part holds a control character"},
    };
    for (const Case& c : cases) {
        c.edit->setText(c.text);
        EXPECT_FALSE(view.start()) << c.message;
        EXPECT_FALSE(view.running());
        EXPECT_EQ(view.message().toStdString(), c.message);
        EXPECT_FALSE(c.edit->isReadOnly());
        c.edit->clear();
    }
    QTest::qWait(200);
    EXPECT_EQ(test::ReadFileBytes(dir_ / "serial.txt"), "1041\n");
    EXPECT_FALSE(std::filesystem::exists(test::PathOf(dir_ / "units.log")));
    EXPECT_EQ(sim_->imagePacketsReceived(sim_->programmerPath(0)), 0u);
    // The window's fields hold no more than a record keeps; text that is not Latin is kept too.
    view.edtLot->setText(QStringLiteral("LOT-9"));
    view.edtPart->setText(QString(300, QChar(0x00E9)));
    EXPECT_EQ(view.edtPart->text().size(), 128);
    ASSERT_TRUE(view.start()) << view.message().toStdString();
    ASSERT_TRUE(WaitUnits(1));
    StopAndWait();
    EXPECT_GE(LoggedResults().size(), 1u);
}

TEST_F(OperatorViewTest, AnUnpluggedProgrammersTileGreysOutAndTheOthersGoOn) {
    auto& view = Open("swap:400", 2);
    ASSERT_TRUE(view.start());
    ASSERT_TRUE(WaitUnits(4));
    sim_->unplug(sim_->programmerPath(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Tile(1)->greyed(); }, 10000));
    const auto units = view.sessionCounts().good;
    ASSERT_TRUE(WaitUnits(units + 4));
    EXPECT_TRUE(Tile(1)->greyed());
    EXPECT_FALSE(Tile(0)->greyed());
    // Plugged back: the same tile comes back to life.
    sim_->plug(sim_->programmerPath(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Tile(1)->greyed(); }, 10000));
    EXPECT_EQ(view.tiles().size(), 2u);
    StopAndWait();
    EXPECT_EQ(LoggedResults().size(), view.sessionCounts().good);
}

TEST_F(OperatorViewTest, ClosingAsksWhileUnitsAreInProgressAndLosesNoRecord) {
    std::string image;
    for (int i = 0; i < 16384; ++i) image.push_back(static_cast<char>(i));
    test::WriteFileBytes(dir_ / "fw.bin", image);
    profile_.imageSha256 = station::ImageFileSha256(profile_.image);
    auto& view = Open("swap:50", 1, /*paced=*/true);
    ASSERT_TRUE(view.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.unitsInProgress(); }, 20000));
    closeAnswer_ = false;
    EXPECT_FALSE(view.close());
    EXPECT_EQ(questions_, 1);
    EXPECT_TRUE(view.isVisible());
    EXPECT_TRUE(view.running());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.unitsInProgress(); }, 20000));
    closeAnswer_ = true;
    view.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isVisible(); }, 20000));
    EXPECT_FALSE(view.running());
    // Every number taken has its result: the unit on the pins was finished, not dropped.
    const std::string log = test::ReadFileBytes(dir_ / "units.log");
    std::size_t taken = 0, results = 0;
    for (auto at = log.find("\"result\":"); at != std::string::npos; at = log.find("\"result\":", at + 1))
        (log.compare(at, 16, "\"result\":\"taken\"") == 0 ? taken : results) += 1;
    EXPECT_GE(results, 1u);
    EXPECT_EQ(taken, results);
}

// Stop with a unit on the pins: that unit is finished and on record, no other starts, and the
// tile ends neither programming nor "disconnected".
TEST_F(OperatorViewTest, StopFinishesTheUnitOnThePinsAndStartsNoOther) {
    std::string image;
    for (int i = 0; i < 16384; ++i) image.push_back(static_cast<char>(i * 7));
    test::WriteFileBytes(dir_ / "fw.bin", image);
    profile_.imageSha256 = station::ImageFileSha256(profile_.image);
    auto& view = Open("swap:50", 1, /*paced=*/true);
    ASSERT_TRUE(view.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.unitsInProgress(); }, 20000));
    view.stop();
    EXPECT_FALSE(view.btnStop->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.running(); }, 20000));
    const auto logged = LoggedResults();
    ASSERT_GE(logged.size(), 1u);
    EXPECT_EQ(logged.size(), view.sessionCounts().good + view.sessionCounts().failed);
    EXPECT_TRUE(logged.rbegin()->second) << "the unit on the pins was cut short";
    EXPECT_EQ(test::ReadFileBytes(dir_ / "serial.txt"), std::to_string(logged.rbegin()->first) + "\n");
    EXPECT_EQ(Tile(0)->stateText().toStdString(), "Stopped");
    EXPECT_TRUE(view.btnStart->isEnabled());
}

// The close question is modal: when the run ends while it is open (here: stopped meanwhile),
// a yes closes the window at once instead of waiting for a run that will not end again.
TEST_F(OperatorViewTest, AYesAfterTheRunEndedDuringTheQuestionClosesTheWindow) {
    std::string image;
    for (int i = 0; i < 16384; ++i) image.push_back(static_cast<char>(i));
    test::WriteFileBytes(dir_ / "fw.bin", image);
    profile_.imageSha256 = station::ImageFileSha256(profile_.image);
    auto& view = Open("swap:50", 1, /*paced=*/true);
    ASSERT_TRUE(view.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.unitsInProgress(); }, 20000));
    bool endedDuringQuestion = false;
    closeAnswer_ = true;
    // The operator answers only once the run has ended.
    waitInQuestion_ = [&] { endedDuringQuestion = QTest::qWaitFor([&] { return !view.running(); }, 20000); };
    view.stop();
    view.close();
    EXPECT_TRUE(endedDuringQuestion);
    EXPECT_EQ(questions_, 1);
    EXPECT_FALSE(view.isVisible());
    EXPECT_FALSE(view.running());
}

TEST_F(OperatorViewTest, OnALinesDatabaseTheRecordsCarryWhoAndWhatAndMatchTheView) {
    const std::string db = dir_ / "line.db";
    {
        auto store = store::DbStore::Open(store::ParseStoreLocation(db));
        store->loadPool("mac", {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03", "02:00:00:00:00:04"});
    }
    profile_.serialFile.clear();
    profile_.log.clear();
    profile_.store = db;
    profile_.series = "boards";
    profile_.station = "window-1";
    profile_.data = {"mac@0x3F00:hex:6"};
    profile_.requirePart = true;
    auto& view = Open("swap:2", 2);
    view.edtLot->setText(QStringLiteral("LOT-3"));
    view.edtOperator->setText(QStringLiteral("Bo"));
    EXPECT_FALSE(view.start());  // the part is required
    view.edtPart->setText(QStringLiteral("PCB-2"));
    ASSERT_TRUE(view.start()) << view.message().toStdString();
    ASSERT_TRUE(WaitUnits(4)) << view.message().toStdString();
    StopAndWait();
    auto store = store::DbStore::Open(store::ParseStoreLocation(db));
    const auto units = store->units({});
    ASSERT_EQ(units.size(), 4u);
    std::set<std::string> macs;
    std::set<QString> shownSerials;
    for (int row = 0; row < view.tblUnits->rowCount(); ++row) shownSerials.insert(view.tblUnits->item(row, 2)->text());
    for (const auto& u : units) {
        EXPECT_TRUE(u.pass);
        EXPECT_EQ(u.station, "window-1");
        EXPECT_EQ(u.lot, "LOT-3");
        EXPECT_EQ(u.operatorName, "Bo");
        EXPECT_EQ(u.part, "PCB-2");
        EXPECT_EQ(u.series, "boards");
        ASSERT_EQ(u.data.size(), 1u);
        macs.insert(u.data[0].value);
        ASSERT_TRUE(u.serial.has_value());
        EXPECT_EQ(shownSerials.count(QString::number(*u.serial)), 1u);
    }
    EXPECT_EQ(macs.size(), 4u);
    EXPECT_EQ(view.sessionCounts().good, 4u);
    EXPECT_EQ(shownSerials.size(), 4u);
    // Each tile shows its last unit's pool value.
    for (int p = 0; p < 2; ++p) EXPECT_NE(Tile(p)->lastUnitText().indexOf(QStringLiteral("mac 02:00:00:00:00:0")), -1);
}

// A line's server that does not answer: the view opens its store on the worker, so the window
// keeps turning while the start waits, says why it waits, and stops without a unit.
TEST_F(OperatorViewTest, AStoreThatDoesNotAnswerLeavesTheWindowTurning) {
    profile_.serialFile.clear();
    profile_.log.clear();
    profile_.station = "window-2";
    // A server that takes the connection and never says a word (the connect waits for its timeout),
    // and a port nobody listens on (refused at once).
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    quint16 closedPort = 0;
    {
        QTcpServer gone;
        ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
        closedPort = gone.serverPort();
    }
    for (const quint16 port : {silent.serverPort(), closedPort}) {
        SCOPED_TRACE(port);
        profile_.store = "postgresql://line@127.0.0.1:" + std::to_string(port) + "/line";
        auto& view = Open("swap:3", 1);
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ticks += view.awaitingStore() ? 1 : 0; });
        timer.start(5);
        ASSERT_TRUE(view.start()) << view.message().toStdString();
        EXPECT_TRUE(view.running());
        // The UI thread goes on turning while the store is awaited.
        ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= 5; }, 20000));
        if (port == closedPort) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return view.message().startsWith("Store unreachable: "); }, 20000));
            EXPECT_EQ(view.message().indexOf("unreachable", 19), -1) << view.message().toStdString();
            EXPECT_TRUE(view.awaitingStore());
        }
        StopAndWait();
        EXPECT_FALSE(view.awaitingStore());
        EXPECT_TRUE(view.btnStart->isEnabled());
        EXPECT_EQ(sim_->imagePacketsReceived(sim_->programmerPath(0)), 0u);
        view_.reset();
    }
}

// A profile handed to the view with a password in its store location (not read from a file,
// which refuses one): the password is shown nowhere in the window.
TEST_F(OperatorViewTest, AStoresPasswordIsNeverShown) {
    profile_.serialFile.clear();
    profile_.log.clear();
    profile_.station = "window-4";
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
    const std::string port = std::to_string(gone.serverPort());
    gone.close();
    for (const std::string& store : {"postgresql://line:s3cret@127.0.0.1:" + port + "/line",
                                     "host=127.0.0.1\tport=" + port + "\tpassword=s3cret"}) {
        SCOPED_TRACE(store);
        profile_.store = store;
        auto& view = Open("swap:1", 1);
        ASSERT_TRUE(view.start());
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.message().startsWith("Store unreachable: "); }, 20000));
        for (const QLabel* label : view.findChildren<QLabel*>())
            EXPECT_EQ(label->text().indexOf(QStringLiteral("s3cret")), -1) << label->text().toStdString();
        EXPECT_EQ(view.windowTitle().indexOf(QStringLiteral("s3cret")), -1);
        StopAndWait();
        view_.reset();
    }
}

// A station that cannot be made ready once its store answered (here: its journal's folder is a
// file) ends the start with the reason, and the operator can start again.
TEST_F(OperatorViewTest, AStoreThatRefusesTheStationEndsTheStartWithItsReason) {
    profile_.serialFile.clear();
    profile_.log.clear();
    profile_.station = "window-3";
    test::WriteFileBytes(dir_ / "journal", "not a folder");
    profile_.store = dir_ / "line.db";
    auto& view = Open("swap:3", 1);
    ASSERT_TRUE(view.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.running(); }, 20000)) << view.message().toStdString();
    EXPECT_TRUE(view.message().startsWith("Cannot start: ")) << view.message().toStdString();
    EXPECT_TRUE(view.btnStart->isEnabled());
    EXPECT_FALSE(view.edtLot->isReadOnly());
    EXPECT_EQ(sim_->imagePacketsReceived(sim_->programmerPath(0)), 0u);
}

TEST(OperatorStationCommandLine, AProfileThatCannotBeReadEndsTheProgramWithExit3) {
    test::ScratchDir dir("operator-cli");
    test::WriteFileBytes(dir / "bad.ini", "[station]\nchip = NRF24LE1_16K\nhold = 3\n");
    test::ProcessOptions options;
    options.environment = {{"QT_QPA_PLATFORM", "offscreen"}};
    options.timeout = std::chrono::seconds(30);
    for (const std::string& file : {dir / "bad.ini", dir / "missing.ini"}) {
        const auto r = test::RunProcess(QUILLON_GUI_PATH, {"--station", file, "--sim", "swap:2"}, options);
        EXPECT_EQ(r.code, 3) << r.all();
        EXPECT_NE(r.err.find(file), std::string::npos) << r.all();
    }
    EXPECT_NE(test::RunProcess(QUILLON_GUI_PATH, {"--station", dir / "bad.ini", "--sim", "swap:2"}, options)
                  .err.find(":3: unknown key 'hold'"),
              std::string::npos);
    EXPECT_EQ(gui::ParseWindowOptions({"quillon", "--station", "a.ini", "--sim", "swap:5"}).station, "a.ini");
    EXPECT_THROW(gui::ParseWindowOptions({"quillon", "--station"}), std::invalid_argument);
}

}  // namespace
}  // namespace quillon
