// The client setup editor on real packages: the package access with its error boxes, and the
// dialog as a real window (offscreen), driven like a user would.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/msi/msi.h"
#include "platform/ui/messagebox.h"
#include "setup-editor/MessageBox.h"
#include "setup-editor/MsiDatabase.h"
#include "setup-editor/SetupPropertiesDlg.h"
#include "tests/support/PackageTool.h"
#include "tests/support/TestMachine.h"

namespace fs = std::filesystem;

namespace {

// One box as recorded by the box function that init installs in place of the real one.
struct Box {
    std::string title;
    std::string text;
    unsigned type;
    int cursor;  // the application's override cursor while the box was up; -1 for none
};

// The package rows each test starts from. DB_PFAD_J is left out, so tests can see how a missing
// row is read and inserted. ProductName is a row the dialog never shows, which lets tests check
// that it is left alone.
const msitest::Rows kRows = {{"PFAD_N", "C:\\Programme\\Velquor\\"},
                             {"DB_PFAD_N", "C:\\ProgramData\\Kestrovan\\Velquor\\"},
                             {"PFAD_J", "C:\\Programme\\VelquorJur\\"},
                             {"ProductName", "Velquor Client"}};

// The tail that follows the path in an open-failure message: a period, a newline, "Error:" and the
// platform's error text.
const char* const kOpenFailed = ".\nError:The database could not be opened as requested.";

}  // namespace

// Each private slot is one test. QtTest runs init before it and cleanup after it, and each *_data
// slot supplies rows for the slot of the same name.
class SetupEditorTest : public QObject {
    Q_OBJECT

  private:
    // Its path is handed to the test machine in init. folder_ lies under its drive_c, which the
    // tests reach as C:\Setup.
    QTemporaryDir root_;
    fs::path folder_;
    fs::path package_;
    std::vector<Box> boxes_;

    // Owned by the test. It is deleted in cleanup, or earlier where a test needs the dialog's
    // package closed before it checks the file.
    CSetupPropertiesDlg* dlg_ = nullptr;

    template <typename W>
    W* Find(const char* name) {
        // A missing widget ends the whole run through qFatal, since every later step would
        // dereference a null pointer.
        W* w = dlg_->findChild<W*>(QString::fromLatin1(name));
        if (!w) qFatal("no widget %s", name);
        return w;
    }
    QLineEdit* Edit(const char* name) { return Find<QLineEdit>(name); }
    QPushButton* Button(const char* name) { return Find<QPushButton>(name); }
    QLineEdit* Field(int i) {
        // Indexes 0 to 3 follow the rows PFAD_N, DB_PFAD_N, PFAD_J and DB_PFAD_J, so Field(3) is
        // the edit whose row kRows leaves out.
        static const char* const names[] = {"editPFAD_N", "editDB_PFAD_N", "editPFAD_J",
                                            "editDB_PFAD_J"};
        return Edit(names[i]);
    }

    void ShowDialog() {
        dlg_ = new CSetupPropertiesDlg;
        dlg_->show();
        // Keys and clicks are sent only once the window is exposed. On failure, QVERIFY returns
        // from this helper only, not from the calling test.
        QVERIFY(QTest::qWaitForWindowExposed(dlg_));
    }

    // Types text key by key; letters beyond ASCII come as key events carrying only their text.
    static void Type(QWidget* w, const QString& text) {
        for (QChar c : text) {
            // ASCII goes as ordinary key clicks. Other letters, such as the ü of a typed path, go
            // as events with Key_unknown that carry only their text, which QLineEdit inserts as it
            // stands.
            if (c.unicode() < 0x80)
                QTest::keyClick(w, c.toLatin1());
            else
                QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
    }

    // Types the path into the path edit and presses "Open setup file".
    void OpenByTyping(const QString& path) {
        QLineEdit* edit = Edit("editSetupFile");
        // Clearing first makes the typed path replace the previous one instead of being appended.
        edit->clear();
        Type(edit, path);
        QTest::mouseClick(Button("btnOpenSetupFile"), Qt::LeftButton);
    }

    // The four fields are enabled only while a package is open. Save and Open are never enabled
    // together: Save only after a change, Open only while nothing is changed. The path edit,
    // Browse and Cancel stay enabled in every state.
    void ExpectState(bool packageOpen, bool changed) {
        for (int i = 0; i < 4; ++i) QCOMPARE(Field(i)->isEnabled(), packageOpen);
        QCOMPARE(Button("btnSave")->isEnabled(), changed);
        QCOMPARE(Button("btnOpenSetupFile")->isEnabled(), !changed);
        QVERIFY(Edit("editSetupFile")->isEnabled());
        QVERIFY(Button("btnBrowse")->isEnabled());
        QVERIFY(Button("btnCancel")->isEnabled());
    }

    std::string OneBox() {
        // If there is not exactly one box, the helper warns and returns an empty string, which
        // fails the caller's comparison against a message.
        if (boxes_.size() != 1) {
            qWarning("%zu boxes", boxes_.size());
            return {};
        }
        std::string text = boxes_[0].text;
        boxes_.clear();
        return text;
    }

  private slots:
    // Every test gets a freshly built package and an empty list of boxes. Boxes are recorded
    // instead of shown and answered IDOK, together with the override cursor active at that moment.
    void init() {
        QVERIFY(root_.isValid());
        qputenv("KESTROVAN_ROOT", root_.path().toUtf8());
        folder_ = fs::path(root_.path().toStdString()) / "drive_c" / "Setup";
        fs::create_directories(folder_);
        package_ = folder_ / "client.msi";
        msitest::BuildPackage(package_, {kRows});
        boxes_.clear();
        SetMessageBoxFunction(
            [this](const std::string& title, const std::string& text, unsigned type) {
                const QCursor* cursor = QApplication::overrideCursor();
                boxes_.push_back({title, text, type, cursor ? int(cursor->shape()) : -1});
                return IDOK;
            });
    }

    void cleanup() {
        // The dialog is deleted before the handle count is checked, because the dialog holds its
        // open package. A test that leaves a handle open fails here.
        delete dlg_;
        dlg_ = nullptr;
        SetMessageBoxFunction({});
        CSetupPropertiesDlg::SetFileDialogFunction({});
        QCOMPARE(plat::msi::OpenHandleCount(), std::size_t{0});
        // Removing the folder makes the next init build its package from scratch.
        fs::remove_all(folder_);
    }

    // --- package access ---------------------------------------------------------------------

    void readsAndReplacesRows() {
        CMsiDatabase db;
        QVERIFY(db.Open(package_.string()));
        QCOMPARE(db.GetPackageProperty("PFAD_N"), std::string("C:\\Programme\\Velquor\\"));
        // A missing row reads as an empty string and raises no box.
        QCOMPARE(db.GetPackageProperty("DB_PFAD_J"), std::string());  // missing row, no box
        QVERIFY(boxes_.empty());

        const std::string quoted = "D:\\O'Brien \"Daten\"\\";
        const std::string longText(5000, 'w');
        // Quotes, an apostrophe and 5000 characters must survive both writing and reading back.
        QVERIFY(db.SetPackageProperty("DB_PFAD_J", quoted));  // inserted
        QVERIFY(db.SetPackageProperty("PFAD_N", longText));   // replaced
        QCOMPARE(db.GetPackageProperty("DB_PFAD_J"), quoted);
        QCOMPARE(db.GetPackageProperty("PFAD_N"), longText);  // read whole
        QVERIFY(boxes_.empty());

        // Each write is in the file at once.
        auto rows = msitest::PropertyRows(package_);
        // The file is read while db is still open, so each Set must already be committed.
        QCOMPARE(rows.at("DB_PFAD_J"), quoted);
        QCOMPARE(rows.at("PFAD_N"), longText);
        // The four rows of kRows plus the inserted DB_PFAD_J.
        QCOMPARE(rows.size(), std::size_t{5});
    }

    void openFailureShowsOneBoxAndLeavesNoPackageOpen() {
        CMsiDatabase db;
        QVERIFY(db.Open(package_.string()));
        const std::string missing = (folder_ / "missing.msi").string();
        // A failed Open first closes the package that was open, which is why the count below is
        // zero.
        QVERIFY(!db.Open(missing));
        QVERIFY(!db.IsOpen());
        QCOMPARE(plat::msi::OpenHandleCount(), std::size_t{0});  // the first one was closed
        QCOMPARE(boxes_.size(), std::size_t{1});
        QCOMPARE(boxes_[0].text, "Unable to open MSI database " + missing + kOpenFailed);
        // The caption is the program name, here the test binary's own.
        QCOMPARE(boxes_[0].title, ProgramName());
        QCOMPARE(boxes_[0].type, MB_ICONERROR | MB_OK);
        QCOMPARE(ProgramName(), std::string("setup_editor_test"));
        boxes_.clear();
        QVERIFY(db.Open(package_.string()));  // a second open with a valid path works
        QVERIFY(db.Open(package_.string()));  // and a third closes it before it opens
        // Opening again while open closes the old handle first, so the count stays 1 rather than
        // 2.
        QCOMPARE(plat::msi::OpenHandleCount(), std::size_t{1});
        QVERIFY(boxes_.empty());
    }

    void failedStepsShowTheirBoxes() {
        using namespace plat::msi;
        CMsiDatabase db;
        QVERIFY(db.Open(package_.string()));

        // Each failing step shows one box: "Unable to ...", "\nError:" and the platform's text. A
        // failing prepare also shows the query itself.
        MSIHANDLE view = db.OpenView("SELEKT nothing");
        QCOMPARE(view, MSIHANDLE{0});
        QCOMPARE(OneBox(),
                 std::string("Unable to prepare query:\nSELEKT nothing.\nError:An invalid "
                             "SQL query string was passed to the function."));

        view = db.OpenView("SELECT `Value` FROM `Property` WHERE `Property` = ?");
        QVERIFY(view != 0);
        // Fetching from a view that was never executed fails.
        QCOMPARE(db.FetchRecord(view), MSIHANDLE{0});
        QCOMPARE(OneBox(), std::string("Unable to fetch record.\nError:An error occurred during "
                                       "fetching."));
        // Executes with 0 as the parameter record while the query holds a ?, and this fails.
        QVERIFY(!db.ExecuteView(view, 0));
        QCOMPARE(OneBox(),
                 std::string("Unable to execute query.\nError:A view could not be executed."));
        // The view is closed here because cleanup's handle count would otherwise see it.
        MsiCloseHandle(view);

        std::string text = "untouched";
        // 987654 is a handle that was never issued. The out string keeps its old value on failure.
        QVERIFY(!db.GetRecordString(987654, 1, text));
        QCOMPARE(OneBox(), std::string("Unable to get value size.\nError:An invalid or inactive "
                                       "handle was supplied."));
        QCOMPARE(text, std::string("untouched"));
        QVERIFY(!db.ExecuteView(987654, 0));
        QCOMPARE(OneBox(), std::string("Unable to execute query.\nError:An invalid or inactive "
                                       "handle was supplied."));
        QCOMPARE(db.FetchRecord(987654), MSIHANDLE{0});
        QCOMPARE(OneBox(), std::string("Unable to fetch record.\nError:An invalid or inactive "
                                       "handle was supplied."));

        // Without a package, a statement cannot be prepared.
        CMsiDatabase closed;
        // A default-constructed database has no package, so preparing a query fails on the handle.
        QCOMPARE(closed.OpenView("SELECT * FROM `Property`"), MSIHANDLE{0});
        QCOMPARE(OneBox(), std::string("Unable to prepare query:\nSELECT * FROM `Property`.\n"
                                       "Error:An invalid or inactive handle was supplied."));
    }

    void aRefusedRowLeavesThePackageAsItWas_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("existing row") << "PFAD_N";
        QTest::newRow("missing row") << "DB_PFAD_J";
    }

    // Runs once for a row that exists and once for a missing one. An empty value is refused with a
    // box, the database stays open, and the row reads as it did before.
    void aRefusedRowLeavesThePackageAsItWas() {
        QFETCH(QString, name);
        const std::string row = name.toStdString();
        const auto before = msitest::PropertyRows(package_);
        CMsiDatabase db;
        QVERIFY(db.Open(package_.string()));
        const std::string shown = db.GetPackageProperty(row);
        QVERIFY(!db.SetPackageProperty(row, ""));  // the package keeps no empty values
        QCOMPARE(OneBox(),
                 std::string("Unable to execute query.\nError:A view could not be executed."));
        QVERIFY(db.IsOpen());
        QCOMPARE(db.GetPackageProperty(row), shown);
        // A later write commits the package; the refused row must not go with it.
        QVERIFY(db.SetPackageProperty("ProductName", "Velquor Client 2"));
        // The later write succeeds without a box. The file must equal its former rows with only
        // ProductName changed, and the one handle of db must still be open.
        QVERIFY(boxes_.empty());
        auto expected = before;
        expected["ProductName"] = "Velquor Client 2";
        QCOMPARE(msitest::PropertyRows(package_), expected);
        QCOMPARE(plat::msi::OpenHandleCount(), std::size_t{1});
    }

    void packageWithoutPropertyTable() {
        const fs::path bare = folder_ / "bare.msi";
        // Builds a package whose only table is Other, so it has no Property table at all.
        QCOMPARE(msitest::RunTool({"msibuild", bare.string(), "-q",
                                   "CREATE TABLE `Other` (`Key` CHAR(72) NOT NULL PRIMARY KEY "
                                   "`Key`)"})
                     .exitCode,
                 0);
        CMsiDatabase db;
        QVERIFY(db.Open(bare.string()));
        // Reading fails at prepare and gives an empty string; writing fails at its first
        // statement, a DELETE, with that query in the box.
        QCOMPARE(db.GetPackageProperty("PFAD_N"), std::string());
        QCOMPARE(OneBox(), std::string("Unable to prepare query:\nSELECT `Value` FROM `Property` "
                                       "WHERE `Property` = ?.\nError:An invalid SQL query string "
                                       "was passed to the function."));
        QVERIFY(!db.SetPackageProperty("PFAD_N", "x"));
        QCOMPARE(OneBox(), std::string("Unable to prepare query:\nDELETE FROM `Property` WHERE "
                                       "`Property` = ?.\nError:An invalid SQL query string was "
                                       "passed to the function."));
    }

    void aWriteThatFailsIsReported() {
        const std::string before = testsupport::ReadHostFile(package_);
        // In a child whose files may not grow beyond half the package, as on a full disk.
        pid_t pid = fork();
        if (pid == 0) {
            // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing
            // the child.
            std::signal(SIGXFSZ, SIG_IGN);
            std::string shown;
            SetMessageBoxFunction([&](const std::string&, const std::string& text, unsigned) {
                shown += text;
                return IDOK;
            });
            CMsiDatabase db;
            if (!db.Open(package_.string())) _exit(1);
            rlim_t half = before.size() / 2;
            // The limit is set after Open so that opening is not affected; the 20000-character
            // value then cannot be saved.
            rlimit limit{half, half};
            setrlimit(RLIMIT_FSIZE, &limit);
            bool ok = db.SetPackageProperty("PFAD_N", std::string(20000, 'x'));
            // Exit code 0 only if the write failed with exactly that box; 1 if the package did not
            // open; 2 otherwise.
            _exit(!ok && shown == "Unable to save MSI database.\nError:Unexpected error." ? 0 : 2);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        // A failed save must leave the package byte for byte as it was.
        QCOMPARE(testsupport::ReadHostFile(package_), before);
    }

    void theRealBoxIsThePlatformsUnderTheProgramsName() {
        // With the box function cleared, AfxMessageBox goes to the platform box, which the
        // answerer here intercepts.
        SetMessageBoxFunction({});
        std::vector<plat::ui::MessageBoxRequest> shown;
        plat::ui::SetMessageBoxAnswerer([&](const plat::ui::MessageBoxRequest& r) {
            shown.push_back(r);
            return plat::ui::IDOK;
        });
        const int answer = AfxMessageBox("Line 1\nLine 2", MB_ICONERROR | MB_OK);
        plat::ui::SetMessageBoxAnswerer({});
        QCOMPARE(answer, IDOK);
        QCOMPARE(shown.size(), std::size_t{1});
        // The caption is the program name, and text and flags arrive unchanged.
        QCOMPARE(shown[0].caption, std::string("setup_editor_test"));
        QCOMPARE(shown[0].text, std::string("Line 1\nLine 2"));
        QCOMPARE(shown[0].flags, MB_ICONERROR | MB_OK);
    }

    // --- the dialog ---------------------------------------------------------------------------

    void templateControls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("pixels");  // the template's dialog units at 6 x 13 base units
        QTest::newRow("path") << "editSetupFile" << 1004 << "" << QRect(87, 20, 414, 20);
        QTest::newRow("browse") << "btnBrowse" << 1005 << "..." << QRect(506, 18, 24, 23);
        QTest::newRow("open") << "btnOpenSetupFile" << 1006 << "Open setup file"
                              << QRect(219, 46, 114, 23);
        QTest::newRow("PFAD_N") << "editPFAD_N" << 1000 << "" << QRect(87, 81, 453, 20);
        QTest::newRow("DB_PFAD_N") << "editDB_PFAD_N" << 1001 << "" << QRect(87, 114, 453, 20);
        QTest::newRow("PFAD_J") << "editPFAD_J" << 1002 << "" << QRect(87, 146, 453, 20);
        QTest::newRow("DB_PFAD_J") << "editDB_PFAD_J" << 1003 << "" << QRect(87, 179, 453, 20);
        QTest::newRow("save") << "btnSave" << 1 << "Save" << QRect(194, 218, 75, 23);
        QTest::newRow("cancel") << "btnCancel" << 2 << "Cancel" << QRect(281, 218, 75, 23);
        // Labels carry control id 0 and are right-aligned toward their edits.
        QTest::newRow("label PFAD_N") << "labelPFAD_N" << 0 << "PFAD_N : " << QRect(11, 85, 75, 13);
        QTest::newRow("label DB_PFAD_N")
            << "labelDB_PFAD_N" << 0 << "DB_PFAD_N : " << QRect(11, 117, 75, 13);
        QTest::newRow("label PFAD_J")
            << "labelPFAD_J" << 0 << "PFAD_J : " << QRect(11, 150, 75, 13);
        QTest::newRow("label DB_PFAD_J")
            << "labelDB_PFAD_J" << 0 << "DB_PFAD_J : " << QRect(11, 182, 75, 13);
        QTest::newRow("label file")
            << "labelSetupFile" << 0 << "Setup file : " << QRect(11, 23, 75, 13);
    }

    // Each row checks one control: its geometry in pixels, its controlId property and, for buttons
    // and labels, its text. The dialog's title and size are checked in every row.
    void templateControls() {
        QFETCH(QString, name);
        QFETCH(int, id);
        QFETCH(QString, text);
        QFETCH(QRect, pixels);
        ShowDialog();
        QCOMPARE(dlg_->windowTitle(), QString("Quenfeld Properties"));
        QCOMPARE(dlg_->size(), QSize(551, 252));
        QWidget* w = dlg_->findChild<QWidget*>(name);
        QVERIFY(w);
        QCOMPARE(w->geometry(), pixels);
        QCOMPARE(w->property("controlId").toInt(), id);
        if (auto* b = qobject_cast<QPushButton*>(w)) QCOMPARE(b->text(), text);
        if (auto* l = qobject_cast<QLabel*>(w)) {
            QCOMPARE(l->text(), text);
            QCOMPARE(l->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
        }
    }

    void startState() {
        ShowDialog();
        ExpectState(false, false);
        for (int i = 0; i < 4; ++i) QVERIFY(Field(i)->text().isEmpty());
        QVERIFY(Button("btnSave")->isDefault());
        // QTRY_VERIFY waits, because focus reaches the edit only through events after the window
        // is activated.
        QTRY_VERIFY(Edit("editSetupFile")->hasFocus());
        // Tab order is the template order.
        const char* const order[] = {"editSetupFile", "btnBrowse",     "btnOpenSetupFile",
                                     "editPFAD_N",    "editDB_PFAD_N", "editPFAD_J",
                                     "editDB_PFAD_J", "btnSave",       "btnCancel"};
        QWidget* w = Edit("editSetupFile");
        for (std::size_t i = 1; i < std::size(order); ++i) {
            w = w->nextInFocusChain();
            while (w->focusPolicy() == Qt::NoFocus) w = w->nextInFocusChain();
            QCOMPARE(w->objectName(), QString(order[i]));
        }
    }

    void openShowsTheRowsAndTypingEnablesSave() {
        ShowDialog();
        OpenByTyping(QString::fromStdString(package_.string()));
        // The package has no DB_PFAD_J row, and reading it must stay silent.
        QVERIFY(boxes_.empty());  // the missing DB_PFAD_J row gives no message
        QCOMPARE(Field(0)->text(), QString("C:\\Programme\\Velquor\\"));
        QCOMPARE(Field(1)->text(), QString("C:\\ProgramData\\Kestrovan\\Velquor\\"));
        QCOMPARE(Field(2)->text(), QString("C:\\Programme\\VelquorJur\\"));
        QCOMPARE(Field(3)->text(), QString());
        ExpectState(true, false);

        // Opening again without changes replaces the shown values.
        msitest::BuildPackage(folder_ / "other.msi", {{{"PFAD_N", "E:\\Anders\\"}}});
        OpenByTyping(QString::fromStdString((folder_ / "other.msi").string()));
        QCOMPARE(Field(0)->text(), QString("E:\\Anders\\"));
        // Rows the other package lacks show as empty rather than keeping the first package's
        // values.
        QCOMPARE(Field(2)->text(), QString());
        ExpectState(true, false);

        QTest::keyClicks(Field(2), "x");
        // A single typed character counts as a change: Save is enabled and Open disabled.
        ExpectState(true, true);
    }

    void saveWritesAllFourRowsAndEnds() {
        const msitest::Snapshot before = msitest::TakeSnapshot(package_, false);
        ShowDialog();
        OpenByTyping(QString::fromStdString(package_.string()));
        // The values hold quotes, an apostrophe, a UNC path and a non-ASCII letter. Field 2 is
        // left as loaded but must be written all the same.
        const QString typed[] = {"D:\\Velquor's \"Prog\"\\", "\\\\server\\B\u00fcro\\",
                                 "C:\\Programme\\VelquorJur\\" /* unchanged */, "E:\\J'\\"};
        for (int i : {0, 1, 3}) {
            Field(i)->clear();
            Type(Field(i), typed[i]);
        }
        ExpectState(true, true);
        QTest::mouseClick(Button("btnSave"), Qt::LeftButton);
        QVERIFY(boxes_.empty());
        QCOMPARE(dlg_->result(), int(QDialog::Accepted));
        // Save accepts and hides the dialog, and it leaves Save disabled.
        QVERIFY(!dlg_->isVisible());
        QVERIFY(!Button("btnSave")->isEnabled());

        std::map<std::string, std::string> expected = {{"PFAD_N", typed[0].toStdString()},
                                                       {"DB_PFAD_N", typed[1].toStdString()},
                                                       {"PFAD_J", typed[2].toStdString()},
                                                       {"DB_PFAD_J", typed[3].toStdString()},
                                                       {"ProductName", "Velquor Client"}};
        QCOMPARE(msitest::PropertyRows(package_), expected);
        // The snapshot compares the whole package with the one before, and only the four rows may
        // differ.
        QVERIFY(msitest::TakeSnapshot(package_, false) == before);  // nothing else changed
        delete dlg_;  // the program ends: nothing of the save stays beside the package
        dlg_ = nullptr;
        // Only the package itself may remain in the folder.
        QCOMPARE(testsupport::FolderEntries(folder_), std::vector<std::string>{"client.msi"});
    }

    void anEmptyFieldKeepsItsRowAndTheOthersAreWritten() {
        ShowDialog();
        OpenByTyping(QString::fromStdString(package_.string()));
        Field(1)->clear();  // the package keeps no empty values
        QTest::keyClicks(Field(3), "E:\\Daten\\");
        QTest::mouseClick(Button("btnSave"), Qt::LeftButton);
        QCOMPARE(boxes_.size(), std::size_t{1});
        // The save must restore the normal cursor before it shows a box.
        QCOMPARE(boxes_[0].cursor, int(Qt::ArrowCursor));  // not the save's wait cursor
        QCOMPARE(OneBox(),
                 std::string("Unable to execute query.\nError:A view could not be executed."));
        // No wait cursor is left behind after the save ends.
        QVERIFY(!QApplication::overrideCursor());
        QCOMPARE(dlg_->result(), int(QDialog::Accepted));
        // The refused row keeps the value it had, although later rows were committed.
        auto rows = msitest::PropertyRows(package_);
        // The emptied row keeps its old value, while the rows after it are still written.
        QCOMPARE(rows.at("DB_PFAD_N"), std::string("C:\\ProgramData\\Kestrovan\\Velquor\\"));
        QCOMPARE(rows.at("DB_PFAD_J"), std::string("E:\\Daten\\"));
        QCOMPARE(rows.at("PFAD_N"), std::string("C:\\Programme\\Velquor\\"));
        QCOMPARE(rows.at("PFAD_J"), std::string("C:\\Programme\\VelquorJur\\"));
    }

    void endingWithoutSaveWritesNothing_data() {
        // 0 presses Cancel, 1 presses Escape inside a field, and 2 closes the window.
        QTest::addColumn<int>("how");
        QTest::newRow("Cancel") << 0;
        QTest::newRow("Escape") << 1;
        QTest::newRow("close window") << 2;
    }

    void endingWithoutSaveWritesNothing() {
        QFETCH(int, how);
        const std::string bytes = testsupport::ReadHostFile(package_);
        ShowDialog();
        OpenByTyping(QString::fromStdString(package_.string()));
        QTest::keyClicks(Field(0), "changed");
        if (how == 0) QTest::mouseClick(Button("btnCancel"), Qt::LeftButton);
        if (how == 1) QTest::keyClick(Field(0), Qt::Key_Escape);
        if (how == 2) dlg_->close();
        // QTRY is used because closing finishes through events.
        QTRY_VERIFY(!dlg_->isVisible());
        QCOMPARE(dlg_->result(), int(QDialog::Rejected));
        delete dlg_;  // the dialog's package closes with it
        dlg_ = nullptr;
        // Edits that were never saved must leave the file untouched.
        QCOMPARE(testsupport::ReadHostFile(package_), bytes);
        QVERIFY(boxes_.empty());
    }

    void openFailures_data() {
        QTest::addColumn<QString>("file");
        // An empty content means no file is written, so the path does not exist.
        QTest::addColumn<QString>("content");  // empty: no file
        QTest::newRow("no such file") << "missing.msi"
                                      << "";
        QTest::newRow("not a package") << "notes.msi"
                                       << "just some text\n";
    }

    void openFailures() {
        QFETCH(QString, file);
        QFETCH(QString, content);
        const fs::path path = folder_ / file.toStdString();
        if (!content.isEmpty()) {
            QFile f(QString::fromStdString(path.string()));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content.toUtf8());
        }
        ShowDialog();
        OpenByTyping(QString::fromStdString(package_.string()));
        // A package is opened first, so the test sees a failed open clear what was already shown.
        ExpectState(true, false);
        OpenByTyping(QString::fromStdString(path.string()));
        QCOMPARE(OneBox(), "Unable to open MSI database " + path.string() + kOpenFailed);
        // After the box, the fields are empty and disabled and no handle stays open.
        ExpectState(false, false);
        for (int i = 0; i < 4; ++i) QVERIFY(Field(i)->text().isEmpty());
        QCOMPARE(plat::msi::OpenHandleCount(), std::size_t{0});
    }

    void emptyPathAsksForAFileAndChangesNothing() {
        ShowDialog();
        // With the path empty, Open shows an error box and changes nothing.
        QTest::mouseClick(Button("btnOpenSetupFile"), Qt::LeftButton);
        QCOMPARE(boxes_.size(), std::size_t{1});
        QCOMPARE(boxes_[0].text, std::string("Please provide a Client Setup file name."));
        QCOMPARE(boxes_[0].type & MB_ICONERROR, MB_ICONERROR);
        boxes_.clear();
        ExpectState(false, false);

        OpenByTyping(QString::fromStdString(package_.string()));
        Edit("editSetupFile")->clear();
        QTest::mouseClick(Button("btnOpenSetupFile"), Qt::LeftButton);
        QCOMPARE(OneBox(), std::string("Please provide a Client Setup file name."));
        // With a package open, an empty path leaves that package and its shown values in place.
        ExpectState(true, false);  // the open package stays open
        QCOMPARE(Field(0)->text(), QString("C:\\Programme\\Velquor\\"));
    }

    void aWindowsPathOfTheMachineOpens() {
        ShowDialog();
        // A Windows path in other letter case reaches folder_ through the machine's C: drive.
        OpenByTyping("c:\\setup\\CLIENT.msi");
        QVERIFY(boxes_.empty());
        QCOMPARE(Field(0)->text(), QString("C:\\Programme\\Velquor\\"));
    }

    void browsePutsTheChosenPathIntoThePathEdit() {
        ShowDialog();
        const QString chosen = QString::fromStdString(package_.string());
        bool answered = false;
        // Answers the file dialog in place of a user. A wrong filter, a native dialog or a save
        // mode returns a negative code instead of Accepted, so no path is chosen and the
        // comparison below fails.
        CSetupPropertiesDlg::SetFileDialogFunction([&](QFileDialog& fd) {
            answered = true;
            if (fd.nameFilters() != QStringList{"Msi Files (*.msi)"}) return -1;
            if (!fd.testOption(QFileDialog::DontUseNativeDialog)) return -2;
            if (fd.acceptMode() != QFileDialog::AcceptOpen) return -3;
            fd.selectFile(chosen);
            return int(QDialog::Accepted);
        });
        QTest::mouseClick(Button("btnBrowse"), Qt::LeftButton);
        QVERIFY(answered);
        QCOMPARE(Edit("editSetupFile")->text(), chosen);
        // Browsing only fills the path edit; nothing is opened until Open is pressed.
        ExpectState(false, false);  // nothing opened yet

        CSetupPropertiesDlg::SetFileDialogFunction([](QFileDialog& fd) {
            fd.selectFile("/elsewhere/other.msi");
            return int(QDialog::Rejected);
        });
        QTest::mouseClick(Button("btnBrowse"), Qt::LeftButton);
        // A rejected dialog leaves the path edit as it was, although a file had been selected.
        QCOMPARE(Edit("editSetupFile")->text(), chosen);
    }
};

// Creates the application and runs each slot with its init and cleanup. The .moc include that
// follows is needed because the Q_OBJECT class lives in this .cpp file.
QTEST_MAIN(SetupEditorTest)
#include "SetupEditorTest.moc"
