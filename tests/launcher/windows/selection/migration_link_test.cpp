// The selection window's migration link on a real (offscreen) window: the outside export tool
// and a declaration program in its import mode as stand-in child processes, the table
// ImportDataNvx in the real SQLite main database, and the window's timer TimerNvx ticking at a
// shortened interval.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/core/LauncherState.h"
#include "launcher/core/database/Database.h"
#include "launcher/core/language/LanguageTexts.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/windows/msgbox/frmMsgBoxQZ.h"
#include "launcher/windows/msgbox/modMsgBoxQZ.h"
#include "launcher/windows/selection/frmAuswahlKanton.h"
#include "platform/dao/dao.h"
#include "tests/launcher/windows/selection/SelectionWindowFixture.h"
#include "tests/support/MigrationStandIns.h"
#include "tests/support/TestMachine.h"

namespace {

using namespace selectiontest;
using testsupport::ReadHostFile;

constexpr const char* kToolFolder = testsupport::MigrationStandIns::kToolFolder;
constexpr const char* kMigration = "C:\\Data\\norvexa\\NP\\";
constexpr const char* kImportArgs = "|<0000000000><PEBEIMPORT2>";

class MigrationLink : public SelectionWindow {
  protected:
    void SetUp() override {
        SelectionWindow::SetUp();
        Launcher.strJahr = "2009";
        machine.WriteFile(std::string(kProgram) + "pgms\\VBCrypto.dll", "crypto");
        fs::create_directories(machine.Host(kMigration));
    }
    void TearDown() override {
        if (toolPid != 0) EndTool();
        SelectionWindow::TearDown();
    }

    std::string ToolCalls() const { return ReadHostFile(standIns.Tool().string() + ".calls"); }
    void StartTool() { toolPid = standIns.StartTool(); }
    void EndTool() {
        testsupport::MigrationStandIns::EndTool(toolPid);
        toolPid = 0;
    }
    std::vector<std::string> ExportRows() const {
        std::vector<std::string> rows;
        dao::Database db = GetDBEngine().OpenDatabase(std::string(kData) + "velquor.mdb");
        for (dao::Recordset rs = db.OpenRecordset("SELECT Bez FROM ImportDataNvx"); !rs.Eof();
             rs.MoveNext())
            rows.push_back(rs["Bez"].ToText());
        db.Close();
        return rows;
    }
    // Every message box is answered with its first button (yes, OK); the keys of the texts
    // shown are kept.
    void AnswerFirstButton() {
        SetMsgBoxShownHook([this](frmMsgBoxQZ& box) {
            std::string key = box.Label1->text().toStdString();
            for (const char* k :
                 {"Datenmigration", "Datenmigrationabgeschlossen", "DatenmigrationFehler"})
                if (key == GetText(k, 1)) key = k;
            boxes.push_back(key);
            QTest::mouseClick(box.Command1(0), Qt::LeftButton);
        });
    }
    // The link shows as one: its icon, label and click area.
    static bool LinkShown(frmAuswahlKanton& form) {
        const bool shown = form.nvxImage->isVisibleTo(&form);
        EXPECT_EQ(form.nvxIcon->isVisibleTo(&form), shown);
        EXPECT_EQ(form.nvxLabel->isVisibleTo(&form), shown);
        return shown;
    }

    testsupport::MigrationStandIns standIns{machine, kMigration};
    std::uint32_t toolPid = 0;
    std::vector<std::string> boxes;
};

TEST_F(MigrationLink, ShowsForTaxYear2009WithWorkToDo) {
    struct Case {
        const char* name;
        std::string year;
        bool tool;
        bool files;
        bool shown;
    };
    const Case cases[] = {
        {"2009, export tool installed", "2009", true, false, true},
        {"2009, export files present", "2009", false, true, true},
        {"2009, nothing to migrate", "2009", false, false, false},
        {"2010, whatever the migration state", "2010", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(machine.Host(kToolFolder));
        fs::remove_all(machine.Host(kMigration));
        if (c.tool) standIns.InstallExportTool("");
        if (c.files) standIns.ExportFiles("AG");
        Launcher.strJahr = c.year;
        auto form = Load();
        EXPECT_EQ(LinkShown(*form), c.shown);
    }

    // The year buttons decide it again: 2010 hides the link, 2009 brings it back.
    Launcher.strJahr = "2009";
    auto form = Load();
    ASSERT_TRUE(LinkShown(*form));
    EXPECT_EQ(form->nvxLabel->text(), "norvexa Import");
    for (const auto& [button, shown] : {std::pair{0, false}, std::pair{1, true}}) {
        Click(form->JahrImage(button));
        EXPECT_EQ(Launcher.strJahr, form->JahrImageTag(button));
        EXPECT_EQ(LinkShown(*form), shown) << Launcher.strJahr;
    }
    // Its pointer handlers are those of the other links.
    Move(form->nvxImage);
    EXPECT_EQ(TextColour(form->nvxLabel), QColor(0x00, 0x81, 0xC2));
    EXPECT_TRUE(form->nvxLabel->font().underline());
    MoveToBackground(*form);
    EXPECT_FALSE(form->nvxLabel->font().underline());
}

TEST_F(MigrationLink, ClickRunsTheExportThenImportsAfterFiveQuietTicks) {
    standIns.InstallExportTool("AG");
    standIns.InstallImport("AG");
    AnswerFirstButton();
    auto form = Load();
    ASSERT_TRUE(LinkShown(*form));
    form->TimerNvx->setInterval(10);
    int ticks = 0;
    QObject::connect(form->TimerNvx, &QTimer::timeout, form.get(), [&] { ++ticks; });

    Click(form->nvxImage);
    // Asked, then the tool ran in its own folder, was waited for and is recorded; the window
    // hides while the timer watches for the tool.
    EXPECT_EQ(boxes, std::vector<std::string>{"Datenmigration"});
    EXPECT_EQ(ToolCalls(),
              machine.Host(kToolFolder).string() + "|/Kanton:CH|/NatJur:NP|/Aktiv:0\n");
    EXPECT_EQ(ExportRows(), std::vector<std::string>{"Export"});
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->TimerNvx->isActive());
    EXPECT_TRUE(standIns.Imports().empty());

    QTRY_VERIFY(!form->TimerNvx->isActive());
    EXPECT_EQ(ticks, 5);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(standIns.Imports(),
              std::vector<std::string>{std::string("QELNAG10.exe") + kImportArgs});
    EXPECT_EQ(boxes, (std::vector<std::string>{"Datenmigration", "Datenmigrationabgeschlossen"}));
    // Nothing marks the import as done: the link stays for another run.
    EXPECT_TRUE(LinkShown(*form));

    // A second run in the same session, its export files gone meanwhile: the tool is not run
    // again, the timer again waits for five quiet ticks of its own, and the window comes back
    // although nothing is imported or reported.
    fs::remove_all(machine.Host(std::string(kMigration) + "AG"));
    ticks = 0;
    boxes.clear();
    Click(form->nvxImage);
    EXPECT_FALSE(form->isVisible());
    QTRY_VERIFY(!form->TimerNvx->isActive());
    EXPECT_EQ(ticks, 5);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(ToolCalls(),
              machine.Host(kToolFolder).string() + "|/Kanton:CH|/NatJur:NP|/Aktiv:0\n");
    EXPECT_EQ(standIns.Imports().size(), 1u);
    EXPECT_EQ(boxes, std::vector<std::string>{"Datenmigration"});
    EXPECT_TRUE(LinkShown(*form));
}

TEST_F(MigrationLink, TimerGoesOnOnlyAfterFiveTicksInARowWithoutTheTool) {
    standIns.InstallExportTool("");
    standIns.ExportFiles("AG");
    standIns.InstallImport("AG");
    AnswerFirstButton();
    auto form = Load();
    form->TimerNvx->setInterval(10);

    // The tool runs at the first tick, is gone for four, runs again at the sixth, then is gone.
    struct Tick {
        bool windowVisible;
        bool timerActive;
        bool imported;
    };
    std::vector<Tick> ticks;
    QObject::connect(form->TimerNvx, &QTimer::timeout, form.get(), [&] {
        ticks.push_back(
            {form->isVisible(), form->TimerNvx->isActive(), !standIns.Imports().empty()});
        if (ticks.size() == 1 || ticks.size() == 6) EndTool();
        if (ticks.size() == 5) StartTool();
    });
    StartTool();
    form->hide();
    StartTimerNvx();
    QTRY_VERIFY(!form->TimerNvx->isActive());

    ASSERT_EQ(ticks.size(), 11u);
    for (std::size_t i = 0; i + 1 < ticks.size(); ++i) {
        EXPECT_FALSE(ticks[i].windowVisible) << "tick " << i + 1;
        EXPECT_TRUE(ticks[i].timerActive) << "tick " << i + 1;
        EXPECT_FALSE(ticks[i].imported) << "tick " << i + 1;
    }
    EXPECT_TRUE(ticks.back().windowVisible);
    EXPECT_FALSE(ticks.back().timerActive);
    EXPECT_TRUE(ticks.back().imported);
    EXPECT_EQ(boxes, std::vector<std::string>{"Datenmigrationabgeschlossen"});
}

}  // namespace
