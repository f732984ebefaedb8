/*
 * Tests the Qt side of the form runtime against a TestMachine that maps Windows paths onto host
 * files: twip-to-pixel conversion, fixed dialog sizes, caption fitting, the one-time font setup,
 * and case-blind picture and cursor loading with its cache, folder snapshots and VB error numbers.
 * Pictures are written through Qt or as raw bytes at a Windows path, then read back by a
 * differently cased path and checked by size and a sampled pixel colour. Stock icons and control
 * arrays are then checked on their own.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "platform/files/snapshot.h"
#include "platform/machine/vb_errors.h"
#include "platform/machine/win32.h"
#include "platform/ui/captions.h"
#include "platform/ui/controlarray.h"
#include "platform/ui/fonts.h"
#include "platform/ui/pictures.h"
#include "platform/ui/stockicons.h"
#include "platform/ui/twips.h"
#include "tests/support/TestMachine.h"

namespace {

using testsupport::TestMachine;

TEST(Twips, ConvertAtFifteenTwipsPerPixel) {
    struct Case {
        double twips;
        int pixels;
    };
    // Each pair is a pixel count rounded to nearest from twips/15: 576/15 = 38.4 gives 38, 192/15
    // = 12.8 gives 13, 7.5 gives exactly one half and rounds up to 1, 7.4 stays below and gives 0,
    // and -15 gives -1.
    const Case cases[] = {{1305, 87}, {330, 22}, {1440, 96}, {7.5, 1}, {7.4, 0},
                          {576, 38},  {192, 13}, {-15, -1},  {0, 0}};
    for (const Case& c : cases) EXPECT_EQ(plat::ui::TwipsToPixels(c.twips), c.pixels) << c.twips;
    // Every field is divided by 15 on its own: 120 and 240 become 8 and 16, 1305 and 330 become 87
    // and 22.
    EXPECT_EQ(plat::ui::TwipsRect(120, 240, 1305, 330), QRect(8, 16, 87, 22));
    EXPECT_EQ(plat::ui::PixelsToTwips(800), 12000);
}

TEST(Twips, DialogOuterSizeLeavesTheFrameOutOfTheClientArea) {
    QWidget w;
    // 3000 by 2000 twips is an outer size of 200 by 133 pixels (2000/15 = 133.3); the client size
    // then has the frame's width and height taken off.
    plat::ui::SetDialogOuterSizeTwips(&w, 3000, 2000);
    EXPECT_EQ(w.size(), QSize(200 - 6, 133 - 29));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());  // fixed border: the user cannot resize it
}

// Writes a picture through Qt to a Windows path of the test machine.
void SavePicture(const TestMachine& m, std::string_view windowsPath, const QImage& image,
                 const char* format) {
    const auto host = m.Host(windowsPath);
    // Qt's save does not create folders, so a picture placed in a new folder needs its parents
    // made first.
    std::filesystem::create_directories(host.parent_path());
    ASSERT_TRUE(image.save(QString::fromStdString(host.string()), format)) << windowsPath;
}

QImage Solid(int w, int h, QColor c) {
    // Format_RGB32 has no alpha, so every pixel is opaque and any sampled pixel shows the fill
    // colour.
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(c);
    return image;
}

TEST(Captions, ALongCaptionShrinksToItsLabelAndAShortOneGetsItsSizeBack) {
    QLabel label;
    QFont designed = label.font();
    designed.setPointSizeF(11);
    label.setFont(designed);
    label.setFixedWidth(120);
    label.setText("Kurz");
    // A caption that already fits at 120 pixels keeps the designed 11 points.
    plat::ui::FitCaption(&label);
    EXPECT_EQ(label.font().pointSizeF(), 11);
    label.setText("D\u00e9claration d'imp\u00f4t 2024 pour personnes physiques");
    plat::ui::FitCaption(&label);
    EXPECT_LT(label.font().pointSizeF(), 11);
    EXPECT_GE(label.font().pointSizeF(), 6);
    // At the 6-point floor the text may still be wider than the label, so the width check holds
    // only above it.
    if (label.font().pointSizeF() > 6) {
        EXPECT_LE(QFontMetrics(label.font()).horizontalAdvance(label.text()), label.width());
    }
    // The designed size is remembered across calls, so a short text grows the font back rather
    // than staying at the shrunken size.
    label.setText("Kurz");
    plat::ui::FitCaption(&label);
    EXPECT_EQ(label.font().pointSizeF(), 11) << "the designed size comes back";

    // A narrow label with room up to its neighbour grows into it before its font shrinks.
    QLabel narrow;
    narrow.setFont(designed);
    narrow.setFixedHeight(14);
    narrow.resize(40, 14);
    narrow.setText("Mot de passe");
    const int needed = QFontMetrics(designed).horizontalAdvance(narrow.text());
    // The second argument is the width the label may grow to; needed + 10 leaves room for the text
    // at full size, so the label widens to exactly the text and the font is kept.
    plat::ui::FitCaption(&narrow, needed + 10);
    EXPECT_EQ(narrow.font().pointSizeF(), 11);
    EXPECT_EQ(narrow.width(), needed);
    narrow.setText("Passwort");
    plat::ui::FitCaption(&narrow, needed + 10);
    // A shorter text narrows the label again, but never below its own 40 pixels.
    EXPECT_EQ(narrow.width(), std::max(40, QFontMetrics(designed).horizontalAdvance("Passwort")));
}

// The program starts the reading once; every window waits for it, before or after it is done.
TEST(FontSetup, ReadAheadOnceAndWaitedForAnyNumberOfTimes) {
    // Called before any start, the wait must not block.
    plat::ui::FinishFontSetup();  // none started: returns at once
    // A second start reads nothing again; both waits after it return once the single reading is
    // done.
    plat::ui::StartFontSetup();
    plat::ui::StartFontSetup();
    plat::ui::FinishFontSetup();
    plat::ui::FinishFontSetup();
    // After the wait, the font database and metrics are ready to use on this thread.
    EXPECT_FALSE(QFontDatabase::families().isEmpty());
    EXPECT_GT(QFontMetrics(QFont()).horizontalAdvance(QStringLiteral("Velquor")), 0);
}

TEST(Pictures, FoundWithoutRegardToCaseInEveryFormat) {
    TestMachine m;
    struct Case {
        const char* stored;
        const char* asked;
        const char* format;
    };
    const Case cases[] = {{"BGRD1.BMP", "bgrd1.bmp", "bmp"},
                          {"Logo.Jpg", "LOGO.JPG", "jpeg"},
                          {"fl.ico", "FL.ICO", "ico"},
                          {"Anim.gif", "anim.GIF", "png"}};  // Qt writes no GIF; content decides
    for (const Case& c : cases) {
        SavePicture(m, std::string("C:\\Velquor\\QelBmps\\") + c.stored,
                    Solid(24, 16, QColor(200, 20, 20)), c.format);
        // Folder and file name are both given in another case than stored; the result carries the
        // stored spelling.
        const auto found = plat::ui::FindPictureFile("c:\\VELQUOR\\qelbmps\\", c.asked);
        ASSERT_TRUE(found) << c.asked;
        EXPECT_EQ(found->filename().string(), c.stored);
        const QPixmap p = plat::ui::LoadPicture(std::string("C:\\velquor\\QELBMPS\\") + c.asked);
        EXPECT_EQ(p.size(), QSize(24, 16)) << c.asked;
        // The centre pixel of the 24 by 16 picture must keep the red fill.
        const QColor centre = p.toImage().pixelColor(12, 8);
        EXPECT_GT(centre.red(), 150) << c.asked;
        EXPECT_LT(centre.green(), 60) << c.asked;
    }
    EXPECT_TRUE(plat::ui::FindPictureFile("C:\\Velquor\\QelBmps", "bgrd1.bmp"))
        << "folder without backslash";

    // A real GIF (one red pixel), as Qt writes none.
    static const unsigned char gif[] = {'G', 'I',  'F', '8', '9', 'a', 1, 0,   1, 0, 0x80, 0,
                                        0,   0xFF, 0,   0,   0,   0,   0, ',', 0, 0, 0,    0,
                                        1,   0,    1,   0,   0,   2,   2, 'D', 1, 0, ';'};
    m.WriteFile("C:\\Velquor\\QelBmps\\dot.GIF",
                std::string_view(reinterpret_cast<const char*>(gif), sizeof gif));
    // Stored as dot.GIF, asked for as Dot.gif.
    const QImage dot = plat::ui::LoadPicture("C:\\Velquor\\QelBmps\\Dot.gif").toImage();
    ASSERT_EQ(dot.size(), QSize(1, 1));
    EXPECT_EQ(dot.pixelColor(0, 0), QColor(255, 0, 0));
}

// A picture once read is kept while its file stays as it is; any change to the file is seen,
// even one of the same size that puts the modification time back.
TEST(Pictures, AKeptPictureIsReadAgainOnceItsFileChanges) {
    namespace fs = std::filesystem;
    TestMachine m;
    const char* path = "C:\\Velquor\\QelBmps\\Face.bmp";
    SavePicture(m, path, Solid(24, 16, Qt::red), "bmp");
    const fs::path host = m.Host(path);
    // A file just written is read every time until it has been quiet for a moment.
    bool kept = false;
    // Up to 200 tries ten milliseconds apart; two loads that share a cache key mean the picture is
    // being kept.
    for (int i = 0; i < 200 && !kept; ++i) {
        kept = plat::ui::LoadPicture(path).cacheKey() == plat::ui::LoadPicture(path).cacheKey();
        if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(kept) << "the same file was decoded anew every time";
    // Kept so each change below can put the modification time back and leave size and time
    // unchanged.
    const auto written = fs::last_write_time(host);

    struct Case {
        const char* change;
        std::function<void()> make;
        QColor colour;
    };
    const Case cases[] = {
        {"rewritten in place, modification time put back",
         [&] {
             SavePicture(m, path, Solid(24, 16, Qt::blue), "bmp");
             // Same size and same time as before, so only the content tells the change.
             fs::last_write_time(host, written);
         },
         Qt::blue},
        {"replaced by another file",
         [&] {
             SavePicture(m, "C:\\Velquor\\QelBmps\\new.bmp", Solid(24, 16, Qt::green), "bmp");
             // The rename puts a different file at the same path, again with the old time.
             fs::rename(m.Host("C:\\Velquor\\QelBmps\\new.bmp"), host);
             fs::last_write_time(host, written);
         },
         Qt::green},
    };
    for (const Case& c : cases) {
        c.make();
        EXPECT_EQ(
            plat::ui::LoadPicture("c:\\velquor\\qelbmps\\face.BMP").toImage().pixelColor(12, 8),
            c.colour)
            << c.change;
    }
    // Once the file is gone the kept picture must not be handed out; the load raises
    // file-not-found instead.
    fs::remove(host);
    try {
        plat::ui::LoadPicture(path);
        ADD_FAILURE() << "a removed file still gave its picture";
    } catch (const plat::VbError& e) {
        EXPECT_EQ(e.Number(), plat::vb::errFileNotFound);
    }
}

// Under a folder snapshot a kept picture is looked at once; a change made while the snapshot is
// open shows from the next snapshot on, and at once where the process itself changed a file.
TEST(Pictures, ASnapshotLooksAtAKeptPictureOnceAndTheNextSeesItsChange) {
    namespace fs = std::filesystem;
    TestMachine m;
    const char* path = "C:\\Velquor\\QelBmps\\Face.bmp";
    SavePicture(m, path, Solid(24, 16, Qt::red), "bmp");
    const fs::path host = m.Host(path);
    const auto written = fs::last_write_time(host);
    auto colour = [&] { return plat::ui::LoadPicture(path).toImage().pixelColor(12, 8); };
    // Kept once the file has been quiet for a moment.
    bool kept = false;
    for (int i = 0; i < 200 && !kept; ++i) {
        kept = plat::ui::LoadPicture(path).cacheKey() == plat::ui::LoadPicture(path).cacheKey();
        if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(kept);
    {
        plat::files::FolderSnapshot snapshot;
        EXPECT_EQ(colour(), QColor(Qt::red));
        // This write goes round the snapshot, and its time is put back, so the kept reading still
        // stands.
        SavePicture(m, path, Solid(24, 16, Qt::blue), "bmp");
        fs::last_write_time(host, written);
        EXPECT_EQ(colour(), QColor(Qt::red)) << "the snapshot's reading of the file";
        // Dropping the readings makes the next load look at the file again, within the same
        // snapshot.
        plat::files::DropSnapshotReadings();
        EXPECT_EQ(colour(), QColor(Qt::blue)) << "after the readings were dropped";
        // Written while the snapshot is still open, so only a later snapshot is expected to see
        // it.
        SavePicture(m, path, Solid(24, 16, Qt::green), "bmp");
    }
    plat::files::FolderSnapshot next;
    EXPECT_EQ(colour(), QColor(Qt::green)) << "in the next snapshot";
}

TEST(Pictures, MissingAndBrokenFilesRaiseLoadPicturesErrors) {
    TestMachine m;
    m.WriteFile("C:\\Velquor\\QelBmps\\broken.bmp", "this is no bitmap");
    EXPECT_FALSE(plat::ui::FindPictureFile("C:\\Velquor\\QelBmps\\", "nothere.bmp"));
    // The name matches the folder itself, which must not count as a picture file.
    EXPECT_FALSE(plat::ui::FindPictureFile("C:\\Velquor\\", "QelBmps")) << "a folder is no picture";
    struct Case {
        const char* path;
        long number;
    };
    const Case cases[] = {{"C:\\Velquor\\QelBmps\\nothere.bmp", plat::vb::errFileNotFound},
                          {"Q:\\nodrive\\x.bmp", plat::vb::errFileNotFound},
                          {"C:\\Velquor\\QelBmps\\broken.bmp", plat::vb::errInvalidPicture}};
    for (const Case& c : cases) {
        try {
            plat::ui::LoadPicture(c.path);
            ADD_FAILURE() << "no error for " << c.path;
        } catch (const plat::VbError& e) {
            EXPECT_EQ(e.Number(), c.number) << c.path;
            // Each error description has to name the path that failed.
            EXPECT_NE(e.Description().find(c.path), std::string::npos) << e.Description();
        }
    }
    // A file that is no picture fails as a pointer just as it does as a picture.
    EXPECT_THROW(plat::ui::LoadPointer("C:\\Velquor\\QelBmps\\broken.bmp"), plat::VbError);
}

TEST(Pictures, PointerKeepsTheCursorFilesHotSpot) {
    TestMachine m;
    QByteArray ico;
    QBuffer buffer(&ico);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(Solid(32, 32, Qt::black).save(&buffer, "ico"));
    m.WriteFile("C:\\B\\plain.ico",
                std::string_view(ico.constData(), static_cast<std::size_t>(ico.size())));
    // A cursor file is an icon file of type 2 whose directory entry holds the hot spot.
    QByteArray cur = ico;
    // The 6-byte header holds the type at byte 2, so the single directory entry starts at byte 6;
    // its fields at bytes 10 and 12, planes and bit count in an icon, are the hot spot's x and y
    // in a cursor.
    cur[2] = 2;
    cur[10] = 5;
    cur[12] = 7;
    m.WriteFile("C:\\B\\H_point.Cur",
                std::string_view(cur.constData(), static_cast<std::size_t>(cur.size())));

    const QCursor hand = plat::ui::LoadPointer("c:\\b\\h_POINT.cur");
    EXPECT_EQ(hand.shape(), Qt::BitmapCursor);
    EXPECT_EQ(hand.hotSpot(), QPoint(5, 7));
    // An icon file carries no hot spot, and the pointer gets the centre of the 32 by 32 image.
    EXPECT_EQ(plat::ui::LoadPointer("C:\\B\\plain.ico").hotSpot(), QPoint(16, 16));
}

// Average colour of the opaque pixels.
QColor OpaqueAverage(const QImage& image) {
    double r = 0, g = 0, b = 0;
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Pixels below alpha 200 are skipped, so the blended edge and the transparent ground
            // do not pull the average towards black.
            if (c.alpha() < 200) continue;
            r += c.red();
            g += c.green();
            b += c.blue();
            ++n;
        }
    // With no opaque pixel an invalid QColor comes back, and the colour test fails.
    if (n == 0) return {};
    return QColor(int(r / n), int(g / n), int(b / n));
}

TEST(StockIcons, EachIconHasItsOwnColoursOnATransparentGround) {
    using plat::ui::StockIcon;
    struct Case {
        StockIcon icon;
        const char* name;
        bool (*looksRight)(QColor);
    };
    const Case cases[] = {
        {StockIcon::Error, "error",
         [](QColor c) { return c.red() > c.green() + 60 && c.red() > c.blue() + 60; }},
        {StockIcon::Question, "question", [](QColor c) { return c.blue() > c.red() + 60; }},
        {StockIcon::Warning, "warning",
         [](QColor c) { return c.red() > c.blue() + 80 && c.green() > c.blue() + 60; }},
        {StockIcon::Information, "information", [](QColor c) { return c.blue() > c.red() + 15; }},
        {StockIcon::Stop, "stop",
         [](QColor c) { return c.red() > c.green() + 60 && c.red() > c.blue() + 60; }},
        {StockIcon::SmallWarning, "small warning",
         [](QColor c) { return c.red() > c.blue() + 80 && c.green() > c.blue() + 60; }},
    };
    std::vector<QImage> drawn;
    for (const Case& c : cases) {
        // The small warning is drawn at 16 pixels, the rest at 48; the colour checks then see each
        // at its own size.
        const int size = c.icon == StockIcon::SmallWarning ? 16 : 48;
        const QImage image = plat::ui::DrawStockIcon(c.icon, size).toImage();
        ASSERT_EQ(image.size(), QSize(size, size)) << c.name;
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << c.name << ": corner must stay transparent";
        // The pixel sampled is halfway across and two thirds down, where each icon has to have
        // drawn something.
        EXPECT_GT(image.pixelColor(size / 2, size * 2 / 3).alpha(), 0)
            << c.name << ": nothing drawn";
        const QColor avg = OpaqueAverage(image);
        EXPECT_TRUE(c.looksRight(avg)) << c.name << " average " << avg.name().toStdString();
        // Drawn again at 48 pixels so the icons can be compared with one another at one size.
        drawn.push_back(plat::ui::DrawStockIcon(c.icon, 48).toImage());
    }
    for (std::size_t i = 0; i < drawn.size(); ++i)
        for (std::size_t j = i + 1; j < drawn.size(); ++j)
            if (!(i == 2 && j == 5)) {
                EXPECT_NE(drawn[i], drawn[j]) << cases[i].name << " / " << cases[j].name;
            }
}

TEST(ControlArray, ElementsByIndexAndTheirEventsWithTheIndex) {
    QWidget form;
    plat::ui::ControlArray<QPushButton> Command1(QStringLiteral("Command1"));
    std::vector<std::pair<int, QEvent::Type>> seen;
    plat::ui::ControlArrayEvents events([&](int index, QEvent* e) {
        if (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut)
            seen.emplace_back(index, e->type());
        // Returning false lets the focus events go on to the buttons.
        return false;
    });
    // Add gives back the widget it was handed, so each button is watched with the same index it
    // was stored under.
    for (int i = 0; i <= 3; ++i) events.Watch(Command1.Add(i, new QPushButton(&form)), i);

    EXPECT_EQ(Command1.LBound(), 0);
    EXPECT_EQ(Command1.UBound(), 3);
    // Each element is named after the array and its index, so it can also be found by name among
    // the form's children.
    EXPECT_EQ(Command1(2)->objectName(), "Command1_2");
    EXPECT_EQ(form.findChild<QPushButton*>("Command1_3"), Command1(3));
    EXPECT_EQ(Command1.IndexOf(Command1(1)), 1);
    EXPECT_EQ(Command1.IndexOf(&form), -1);
    // An index that was never added gives null rather than raising an error.
    EXPECT_EQ(Command1(7), nullptr);

    QFocusEvent in(QEvent::FocusIn), out(QEvent::FocusOut);
    QCoreApplication::sendEvent(Command1(2), &in);
    QCoreApplication::sendEvent(Command1(0), &out);
    EXPECT_EQ(seen, (std::vector<std::pair<int, QEvent::Type>>{{2, QEvent::FocusIn},
                                                               {0, QEvent::FocusOut}}));
}

}  // namespace
