#pragma once
// The selection window's test machine: the product's registry values, both main databases as
// SQLite files, a picture folder of real GIF, ICO and BMP files, and the pointer moved and
// pressed through the window system, so the events reach whichever control lies under it.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "launcher/core/Clock.h"
#include "launcher/core/LauncherState.h"
#include "launcher/core/database/Database.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/windows/msgbox/frmMsgBoxQZ.h"
#include "launcher/windows/msgbox/modMsgBoxQZ.h"
#include "launcher/windows/selection/SelectionWindow.h"
#include "launcher/windows/selection/WindowHook.h"
#include "launcher/windows/selection/frmAuswahlKanton.h"
#include "platform/machine/win32.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/twips.h"
#include "tests/support/DaoTestSupport.h"
#include "tests/support/TestMachine.h"
#include "tests/support/WindowsLauncherTest.h"

namespace selectiontest {

namespace fs = std::filesystem;

constexpr const char* kProgram = "C:\\Velquor\\";
constexpr const char* kProgramJur = "C:\\VelquorJur\\";
constexpr const char* kData = "C:\\Data\\";
constexpr const char* kPictures = "C:\\Velquor\\QelBmps\\";
inline const std::vector<std::string> kCodes = {
    "AG", "AI", "AR", "BE", "BL", "BS", "FR", "GE", "GL", "GR", "JU", "LU", "NE",
    "NW", "OW", "SG", "SH", "SO", "SZ", "TG", "TI", "UR", "VD", "VS", "ZG", "ZH"};
inline const std::vector<std::pair<std::string, int>> kLanguages = {
    {"Deutsch", 1}, {"Français", 2}, {"Italiano", 3}};

inline int ButtonOf(const std::string& code) {
    for (std::size_t i = 0; i < kCodes.size(); ++i)
        if (kCodes[i] == code) return static_cast<int>(i);
    return -1;
}

// Every picture file gets a colour of its own, so the pixels tell which file a control shows.
inline QRgb ColourOf(const std::string& name) {
    const uint h = qHash(QString::fromStdString(name).toLower());
    return qRgb(static_cast<int>(h & 0xFF), static_cast<int>((h >> 8) & 0xFF),
                static_cast<int>((h >> 16) & 0xFF));
}

// A one-pixel GIF of one colour (Qt reads GIF but cannot write it).
inline QByteArray OnePixelGif(QRgb colour) {
    QByteArray gif("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
    gif.append(static_cast<char>(qRed(colour)))
        .append(static_cast<char>(qGreen(colour)))
        .append(static_cast<char>(qBlue(colour)));
    gif.append(QByteArray(
        "\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b", 19));
    return gif;
}

// The file a control shows: its recorded name, checked against the colour of its pixels.
inline std::string Shown(const QLabel* control) {
    const QString name = control->property("PictureFile").toString();
    if (name.isEmpty()) return "";
    const QImage image = control->pixmap().toImage();
    if (image.isNull() || image.pixel(0, 0) != ColourOf(name.toStdString()))
        return "<pixels differ from " + name.toStdString() + ">";
    return name.toStdString();
}

inline QColor TextColour(const QWidget* control) {
    return control->palette().color(QPalette::WindowText);
}

class SelectionWindow : public testsupport::WindowsLauncherTest {
  protected:
    void SetUp() override {
        SetClock(2010);
        InitRegistryKeys();
        SetMachineValue("Pfad_N", kProgram);
        SetMachineValue("DB_Pfad_N", kData);
        SetMachineValue("Pfad_J", kProgram);
        SetMachineValue("DB_Pfad_J", kData);
        Launcher.strNatJur = "N";
        Launcher.strPfad = kProgram;
        Launcher.strDBPfad = kData;
        Launcher.intSprache = 1;
        Launcher.intAllowWebupdate = 1;
        MakeMainDatabase("velquor.mdb", kLanguages, kCodes);
        MakeMainDatabase("velquorJur.mdb", kLanguages, kCodes);
        // The launcher's own pictures (the message box needs them), then those of the modules.
        const fs::path pictures = machine.Host(kPictures);
        testsupport::LayLauncherPictures(pictures);
        for (const std::string& code : kCodes)
            for (const char* suffix :
                 {"NC.gif", "HC.gif", "PC.gif", "NG.gif", "HGD.gif", "PGD.gif"})
                WriteGif(kPictures + code + suffix);
        for (const char* name : {"navi_white_doc.gif", "navi_grey_doc.gif", "navi_blue_doc.gif"})
            WriteGif(std::string(kPictures) + name);
        for (const char* name : {"bttnup1.bmp", "bttndn1.bmp", "bttnov1.bmp"})
            WriteImage(std::string(kPictures) + name, "BMP");
        WriteImage(std::string(kPictures) + "FL.ICO", "ICO");
        WriteImage(std::string(kPictures) + "ZH.ico", "ICO");
    }
    void TearDown() override {
        plat::ui::SetMessageBoxAnswerer({});
        SetMsgBoxShownHook({});
        ::unsetenv("KESTROVAN_OPENER");
    }

    void SetClock(int year) { SetClockForTests(LocalDateTime{year, 6, 15, 10, 0, 0}); }
    void SetMachineValue(const std::string& name, const std::string& value) {
        WriteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, name, value);
    }
    std::string UserValue(const std::string& name) {
        return RegistryValueText(ReadRegistryValue(HKEY_CURRENT_USER, strRegKey, name, "{na}"));
    }

    void MakeMainDatabase(const std::string& file,
                          const std::vector<std::pair<std::string, int>>& languages,
                          const std::vector<std::string>& cantons) {
        const std::string path = std::string(kData) + file;
        fs::create_directories(machine.Host(kData));
        fs::remove(machine.Host(path));
        dao::Database db = GetDBEngine().CreateDatabase(path);
        db.Execute("CREATE TABLE Sprache (SpracheID INTEGER, SpracheBez TEXT)");
        db.Execute("CREATE TABLE Kanton (KantonBez TEXT)");
        db.Execute("CREATE TABLE Versionsinfo (Kanton TEXT, Jahr INTEGER, Version TEXT)");
        for (const auto& [name, number] : languages)
            db.Execute("INSERT INTO Sprache (SpracheID, SpracheBez) VALUES (?, ?)", {number, name});
        // Stored out of order, with Liechtenstein among them: the window sorts and leaves it out.
        db.Execute("INSERT INTO Kanton (KantonBez) VALUES ('FL')");
        for (auto it = cantons.rbegin(); it != cantons.rend(); ++it)
            db.Execute("INSERT INTO Kanton (KantonBez) VALUES (?)", {*it});
        db.Close();
    }

    void WriteGif(const std::string& path) {
        machine.WriteFile(path,
                          OnePixelGif(ColourOf(path.substr(path.rfind('\\') + 1))).toStdString());
    }
    void WriteImage(const std::string& path, const char* format) {
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(ColourOf(path.substr(path.rfind('\\') + 1)));
        const fs::path host = machine.Host(path);
        fs::create_directories(host.parent_path());
        ASSERT_TRUE(image.save(QString::fromStdString(host.string()), format)) << path;
    }
    void InstallProgram(const std::string& file, const std::string& folder = kProgram) {
        machine.WriteFile(folder + std::string("PGMS\\") + file, "program");
    }

    // Loads and shows the window as ShowSelectionWindow does; canton clicks are recorded.
    std::unique_ptr<frmAuswahlKanton> Load() {
        auto form = std::make_unique<frmAuswahlKanton>();
        form->SetCantonClickAction([this] {
            clicks.push_back(Launcher.strKanton + " " + Launcher.strJahr +
                             (Launcher.blnNotInstalled ? " download" : " start"));
            if (duringClick) duringClick();
        });
        form->Form_Load();
        form->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        // Qt drops a pointer move to where the pointer was last, even in another window: a case
        // that moves where an earlier case of the process left the pointer would see no move.
        // Each window starts with the pointer on its background.
        MoveToBackground(*form);
        return form;
    }

    static QPoint At(QWidget* control, QPoint inside = {}) {
        const QPoint local = inside.isNull() ? control->rect().center() : inside;
        return control->mapTo(control->window(), local);
    }
    static void Move(QWidget* control, QPoint inside = {}) {
        QTest::mouseMove(control->window()->windowHandle(), At(control, inside));
    }
    static void Press(QWidget* control) {
        Move(control);
        QTest::mousePress(control->window()->windowHandle(), Qt::LeftButton, {}, At(control));
    }
    static void Release(QWidget* control) {
        QTest::mouseRelease(control->window()->windowHandle(), Qt::LeftButton, {}, At(control));
    }
    static void Click(QWidget* control) {
        Press(control);
        Release(control);
    }
    // A point of the background panel with no control on it.
    static void MoveToBackground(frmAuswahlKanton& form) {
        Move(form.SSPanBackGr, plat::ui::TwipsRect(3000, 7200, 15, 15).topLeft());
    }

    std::vector<std::string> clicks;
    std::function<void()> duringClick;
};

}  // namespace selectiontest
