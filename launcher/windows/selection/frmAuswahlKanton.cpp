#include "launcher/windows/selection/frmAuswahlKanton.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <iterator>
#include <vector>

#include "launcher/core/CantonProgram.h"
#include "launcher/core/Clock.h"
#include "launcher/core/LauncherState.h"
#include "launcher/core/Text.h"
#include "launcher/core/Year.h"
#include "launcher/core/cantonstart/StartOrDownloadCantonProgram.h"
#include "launcher/core/database/Database.h"
#include "launcher/core/language/LanguageTexts.h"
#include "launcher/core/migration/Migration.h"
#include "launcher/core/process/ProcessRoutines.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/core/startup/Startup.h"
#include "launcher/core/web/WebUpdate.h"
#include "launcher/windows/ButtonFaces.h"
#include "launcher/windows/ProgramIcon.h"
#include "launcher/windows/selection/SelectionLayout.h"
#include "launcher/windows/selection/SelectionLooks.h"
#include "launcher/windows/selection/WindowHook.h"
#include "platform/files/files.h"
#include "platform/files/snapshot.h"
#include "platform/machine/machine.h"
#include "platform/machine/win32.h"
#include "platform/process/process.h"
#include "platform/ui/captions.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/twips.h"

using plat::ui::MoveTwips;
using namespace selectionlayout;
using namespace selectionlooks;

namespace {

frmAuswahlKanton* g_instance = nullptr;

// The remote-support program's account: a setting of the machine, this text unless set.
constexpr const char* kSupportAccountValue = "SupportAccount";
constexpr const char* kDefaultSupportAccount = "Pw3xRt7LmQ9sVb2NcY6hDf4GzK";
constexpr const char* kHomepageAddress =
    "https://www.kestrovan.ch/redirect/redirect.asp?LINK_ID=000200&LG=";

// The wait pointer over the window while a canton click runs, which may wait on package servers;
// the window's pointer comes back however the click ends.
class CantonClickScope {
  public:
    CantonClickScope(QWidget* window, bool& running) : window_(window), running_(running) {
        hadCursor_ = window->testAttribute(Qt::WA_SetCursor);
        cursor_ = window->cursor();
        running_ = true;
        window->setCursor(Qt::WaitCursor);
    }
    ~CantonClickScope() {
        running_ = false;
        if (hadCursor_)
            window_->setCursor(cursor_);
        else
            window_->unsetCursor();
    }
    CantonClickScope(const CantonClickScope&) = delete;
    CantonClickScope& operator=(const CantonClickScope&) = delete;

  private:
    QWidget* window_;
    bool& running_;
    bool hadCursor_ = false;
    QCursor cursor_;
};

// How many of a column's year buttons get a year: one per tax year from the calendar year down
// to the first tax year, at most a column's worth.
int YearsShown(int currentYear) {
    return std::clamp(currentYear - kFirstTaxYear + 1, 0, kYearButtonsPerColumn);
}

// The newest tax year with a canton program of the current kind of person installed; the
// calendar year when there is none.
int NewestInstalledTaxYear() {
    const int currentYear = Now().year;
    for (int year = currentYear; year >= kFirstTaxYear; --year)
        if (!plat::files::FindFiles(CantonProgramPath("??", year)).empty()) return year;
    return currentYear;
}

// The picture folder of the program folder; without it, the one that each year's modules bring,
// which for the first tax year carries no year digits.
std::string PictureFolderFor(int taxYear) {
    const std::string common = Launcher.strPfad + "QelBmps" + "\\";
    if (plat::files::FolderExists(common)) return common;
    return Launcher.strPfad + "Qel_Bmps" +
           (taxYear == kFirstTaxYear ? "" : DeclarationYearDigits(taxYear)) + "\\";
}

void FillLanguageCombo(QComboBox* combo, dao::Database& db) {
    dao::Recordset languages = db.OpenRecordset("Select * from Sprache");
    combo->clear();
    for (; !languages.Eof(); languages.MoveNext()) {
        const std::string number = languages["SpracheID"].ToText();
        // Only the three languages of the launcher can be switched to.
        if (number != "1" && number != "2" && number != "3") continue;
        combo->addItem(QString::fromStdString(languages["SpracheBez"].ToText()),
                       QString::fromStdString(number));
    }
    languages.Close();

    combo->setCurrentIndex(-1);
    for (int row = 0; row < combo->count(); ++row) {
        if (combo->itemData(row).toString().toInt() == Launcher.intSprache) {
            combo->setCurrentIndex(row);
            break;
        }
    }
}

// The buttons that take their cantons from the canton table.
constexpr std::size_t kCantonTableButtons =
    static_cast<std::size_t>(std::count_if(std::begin(kCantonButtons), std::end(kCantonButtons),
                                           [](const CantonButton& b) { return !b.code; }));

// The codes of the canton table in code order, Liechtenstein left out (it has a button of its
// own); rows beyond the buttons that take them have no place.
std::vector<std::string> ReadCantonCodes(dao::Database& db) {
    dao::Recordset cantons =
        db.OpenRecordset("Select * from Kanton where KantonBez <> 'FL' order by KantonBez");
    std::vector<std::string> codes;
    for (; !cantons.Eof() && codes.size() < kCantonTableButtons; cantons.MoveNext())
        codes.push_back(cantons["KantonBez"].ToText());
    cantons.Close();
    return codes;
}

}  // namespace

frmAuswahlKanton* frmAuswahlKanton::Instance() { return g_instance; }

std::string frmAuswahlKanton::CaptionFor(std::int16_t language) {
    const Captions* captions = CaptionsOf(language);
    return captions ? captions->window : "";
}

frmAuswahlKanton::frmAuswahlKanton() : cantonClickAction_([] { StartOrDownloadCantonProgram(); }) {
    if (!g_instance) g_instance = this;
    setObjectName(QStringLiteral("frmAuswahlKanton"));
    // A fixed window with a close box and neither minimise nor maximise box.
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(DrawProgramIcon(32)));
    setFixedSize(plat::ui::TwipsToPixels(kClientWidth), plat::ui::TwipsToPixels(kClientHeight));
    BuildControls();
    BuildLinks();
}

frmAuswahlKanton::~frmAuswahlKanton() {
    if (g_instance == this) g_instance = nullptr;
    // The controls still get their hide events once the control arrays are gone; the handlers
    // of the arrays go first.
    for (QObject* handlers :
         std::initializer_list<QObject*>{yearEvents_, yearLabelEvents_, cantonEvents_,
                                         cantonLabelEvents_, linkEvents_, okEndEvents_})
        delete handlers;
    if (HookedWindow() == this) UnhookWindow();
}

void frmAuswahlKanton::SetCantonClickAction(std::function<void()> action) {
    cantonClickAction_ = std::move(action);
}

bool frmAuswahlKanton::CantonProgramExists(const std::string& code) const {
    return plat::files::FileExists(CantonProgramPath(code, selectJahr));
}

void frmAuswahlKanton::Form_Load() {
    HookWindow(this);
    CentreOnScreen();
    ArrangeLinksAndCovers();
    selectJahrID = -1;
    hoverJahrID = -1;
    hoverKT = -1;
    if (Launcher.intAllowWebupdate == -1) GiveDownloadPlaceToExitLink();
    ReadLanguagesAndCantons();
    // From here on every folder is listed once, and the first refresh below asks the same lists.
    plat::files::FolderSnapshot folderSnapshot;
    ChooseTaxYear();
    Launcher.strBmpPfad = PictureFolderFor(selectJahr);
    SetUpOwnCodeCantons();
    DressHiddenButtons();
    SelectStoredYearButton();
    for (QLabel* heading : {LabelCH, LabelFL}) heading->adjustSize();  // to their captions
    ApplyLanguageAndYears();
    RefreshCantonButtons();
    LoadCantonIcons();
    Timer1->start();
}

void frmAuswahlKanton::CentreOnScreen() {
    const QSizeF screen = plat::ui::ScreenSizeTwips();
    const double outerWidth = kClientWidth + plat::ui::kFixedDialogFrameWidthTwips;
    const double outerHeight = kClientHeight + plat::ui::kFixedDialogFrameHeightTwips;
    plat::ui::MoveWindowTwips(this, (screen.width() - outerWidth) / 2,
                              (screen.height() - outerHeight) / 2);
}

void frmAuswahlKanton::ArrangeLinksAndCovers() {
    for (const Link& link : kLinks)
        if (link.areaOnTop) (this->*link.area)->raise();
    constexpr Twips cover = PlaceOf("Abdeckung");
    Abdeckung->resize(plat::ui::TwipsToPixels(cover.width), plat::ui::TwipsToPixels(cover.height));
    constexpr double coverTop = PlaceOf("DisableFL").top;
    DisableFL->move(DisableFL->x(), plat::ui::TwipsToPixels(coverTop));
    DisableFL->raise();
}

// Without downloads the exit link takes the place of the web-update link.
void frmAuswahlKanton::GiveDownloadPlaceToExitLink() {
    DownloadImage->setEnabled(false);
    DownloadImage->hide();
    DownloadLabel->hide();
    DownloadIcon->hide();
    ExitImage->move(DownloadImage->x(), ExitImage->y());
    ExitLabel->move(DownloadLabel->x(), ExitLabel->y());
    ExitIcon->move(DownloadIcon->x(), ExitIcon->y());
}

void frmAuswahlKanton::ReadLanguagesAndCantons() {
    const std::string database = ExistingMainDatabase().value_or("");
    // Without either there are neither languages nor cantons to offer.
    if (database.empty()) EndWithPlatformMessage("Database not found");
    try {
        bool exclusive = false;
        bool readOnly = false;
        std::vector<std::string> codes;
        DBOeffnen(database, Launcher.strDBPfad, exclusive, readOnly, [&](dao::Database& db) {
            FillLanguageCombo(cmboSprache, db);
            codes = ReadCantonCodes(db);
            db.Close();
        });
        ktTag_.fill({});
        std::size_t row = 0;
        for (int i = 0; i < kCantonButtonCount && row < codes.size(); ++i) {
            if (kCantonButtons[static_cast<std::size_t>(i)].code) continue;
            ktTag_[static_cast<std::size_t>(i)] = codes[row++];
            KTLabel(i)->setText(QString::fromStdString(ktTag_[static_cast<std::size_t>(i)]));
        }
    } catch (const plat::VbError& e) {
        EndWithPlatformMessage(e.Description() + " " + std::to_string(e.Number()) +
                               " Form_Load :" + database);
    }
}

void frmAuswahlKanton::ChooseTaxYear() {
    // A stored year that is no year is taken as no stored year.
    if (!TaxYearOf(Launcher.strJahr)) Launcher.strJahr = std::to_string(NewestInstalledTaxYear());
    selectJahr = *TaxYearOf(Launcher.strJahr);
}

void frmAuswahlKanton::SetUpOwnCodeCantons() {
    for (int i = 0; i < kCantonButtonCount; ++i) {
        const char* code = kCantonButtons[static_cast<std::size_t>(i)].code;
        if (!code) continue;
        std::string& tag = ktTag_[static_cast<std::size_t>(i)];
        if (plat::files::FileExists(Launcher.strBmpPfad + code + ".ICO")) {
            tag = code;
            KTLabel(i)->setText(QString::fromLatin1(code));
        } else {
            // Hidden for the whole run: no painting shows it again without its code.
            tag.clear();
            KTImage(i)->setEnabled(false);
            KTImage(i)->hide();
            KTLabel(i)->setEnabled(false);
            KTLabel(i)->hide();
        }
    }
}

void frmAuswahlKanton::DressHiddenButtons() {
    for (int i = 0; i < static_cast<int>(std::size(kOkEndButtons)); ++i) {
        SetTextColour(cmdOkEnd(i), kNavyColour);
        ImgcmdOkEnd(i)->setGeometry(cmdOkEnd(i)->geometry());
        LoadFolderPicture(ImgcmdOkEnd(i), "bttnup1.bmp");
    }
}

// A canton's icon shows only where the refresh could not read the picture of its state.
void frmAuswahlKanton::LoadCantonIcons() {
    for (int i = 0; i < kCantonButtonCount; ++i) {
        const std::string& code = ktTag_[static_cast<std::size_t>(i)];
        if (!code.empty() && KTImage(i)->property("PictureFile").isNull() &&
            plat::files::FileExists(Launcher.strBmpPfad + code + ".ico"))
            LoadFolderPicture(KTImage(i), code + ".ico");
    }
}

// The button of the stored year in the column of the current kind of person; none when the year
// is not shown.
void frmAuswahlKanton::SelectStoredYearButton() {
    const int currentYear = Now().year;
    for (std::size_t column = 0; column < std::size(kYearColumnLetters); ++column) {
        if (Launcher.strNatJur != kYearColumnLetters[column]) continue;
        for (int place = 0; place < YearsShown(currentYear); ++place) {
            const int index = static_cast<int>(column) * kYearButtonsPerColumn + place;
            if (currentYear - place != selectJahr) continue;
            PaintYearButton(static_cast<std::int16_t>(index), 2, false);
            selectJahrID = static_cast<std::int16_t>(index);
        }
    }
}

void frmAuswahlKanton::RefreshCantonButtons() {
    // The folders may have changed with the kind of person: read and checked as the start-up
    // does, after the stale per-user copies that would hide the machine's values are gone.
    RefreshInstallationFolders();
    // The program and picture folders are listed once for all buttons.
    plat::files::FolderSnapshot folderSnapshot;

    for (int i = 0; i < kCantonButtonCount; ++i) {
        const std::string& code = ktTag_[static_cast<std::size_t>(i)];
        // Each program is looked for once per refresh: the look-up is a round of file system
        // calls, and the button's painting needs its outcome too.
        const bool program = !code.empty() && CantonProgramExists(code);
        const bool installed =
            program && plat::files::FileExists(Launcher.strBmpPfad + code + ".ico");
        Launcher.intInstalled[static_cast<std::size_t>(i)] = installed ? -1 : 0;
        PaintCantonButton(static_cast<std::int16_t>(i), 0, program);
    }

    Check_migration_Status();
}

void frmAuswahlKanton::PaintYearButton(std::int16_t index, std::int16_t state, bool force) {
    if (index < 0 || index >= kYearButtonCount) return;
    std::string picture;
    if (force || index != selectJahrID) {
        switch (state) {
            case 1:
                if (index != hoverJahrID) {
                    picture = "navi_grey_doc.gif";
                    PaintYearButton(hoverJahrID, 0, false);
                    hoverJahrID = index;
                }
                break;
            case 2:
                PaintYearButton(selectJahrID, 0, true);
                picture = "navi_blue_doc.gif";
                selectJahrID = index;
                break;
            default:
                picture = "navi_white_doc.gif";
                break;
        }
    }
    if (!picture.empty()) LoadFolderPicture(JahrImage(index), picture);
    JahrLabel(index)->raise();
}

void frmAuswahlKanton::PaintCantonButton(std::int16_t index, std::int16_t state) {
    if (index < 0 || index >= kCantonButtonCount) return;
    const std::string& code = ktTag_[static_cast<std::size_t>(index)];
    PaintCantonButton(index, state, !code.empty() && CantonProgramExists(code));
}

void frmAuswahlKanton::PaintCantonButton(std::int16_t index, std::int16_t state,
                                         bool programExists) {
    if (index < 0 || index >= kCantonButtonCount) return;
    const std::string code = ktTag_[static_cast<std::size_t>(index)];
    ImageControl* image = KTImage(index);
    QLabel* caption = KTLabel(index);
    ShowOwnCodeCanton(index);
    // A button that the canton table gave no canton has nothing to start or fetch.
    if (code.empty()) {
        image->setEnabled(false);
        image->hide();
        caption->hide();
        return;
    }

    std::string picture;
    if (!programExists) {
        if (Launcher.intAllowWebupdate == 1 && selectJahr > kFirstTaxYear) {
            if (state == 1) {
                if (index != hoverKT) {
                    picture = code + "HGD.gif";
                    image->setToolTip(CantonTip("herunterladen", code));
                    image->setEnabled(true);
                    PaintCantonButton(hoverKT, 0);
                    hoverKT = index;
                }
            } else {
                picture = code + (state == 2 ? "PGD.gif" : "NG.gif");
                image->setToolTip(CantonTip("herunterladen", code));
                image->setEnabled(true);
            }
        } else {
            picture = code + "NG.gif";
            image->setEnabled(false);
            image->setToolTip(QString::fromStdString(GetText(code, 0)));
        }
        SetTextColour(caption, kGreyColour);
    } else {
        if (state == 1) {
            if (index != hoverKT) {
                picture = code + "HC.gif";
                PaintCantonButton(hoverKT, 0);
                hoverKT = index;
            }
        } else {
            picture = code + (state == 2 ? "PC.gif" : "NC.gif");
        }
        image->setEnabled(true);
        SetTextColour(caption, kInstalledColour);
        image->setToolTip(CantonTip("ausfuehren", code));
    }
    if (!picture.empty()) LoadFolderPicture(image, picture);
    caption->setToolTip(image->toolTip());
    caption->raise();
}

void frmAuswahlKanton::ShowOwnCodeCanton(std::int16_t index) {
    const CantonButton& place = kCantonButtons[static_cast<std::size_t>(index)];
    if (!place.code) return;
    const bool shown =
        selectJahr >= place.firstYear && ktTag_[static_cast<std::size_t>(index)] == place.code;
    KTImage(index)->setVisible(shown);
    KTLabel(index)->setVisible(shown);
    if (place.cover) (this->*place.cover)->setVisible(selectJahr < place.firstYear);
}

// A canton button's tool-tip: the text of a key with the program's name in it.
QString frmAuswahlKanton::CantonTip(const char* key, const std::string& code) const {
    const std::string name =
        "Velquor " + GetText(code, 0) + " " + std::to_string(selectJahr) + " " + strPaketShortName;
    return QString::fromStdString(ReplaceAll(GetText(key, 0), "{velquor}", name));
}

void frmAuswahlKanton::ApplyLanguageAndYears() {
    ShowYearsOnButtons();
    ApplyCaptions();
    const bool support = plat::files::FileExists(GetRemoteSupportPath());
    FWLabel->setVisible(support);
    FWIcon->setVisible(support);
    FWImage->setVisible(support);
    plat::ui::FitCaption(LabelTitel);
    for (const Link& link : kLinks) plat::ui::FitCaption(this->*link.caption);
}

// Each column's buttons get the tax years from the calendar year downwards; the rest none.
void frmAuswahlKanton::ShowYearsOnButtons() {
    const int currentYear = Now().year;
    const int shown = YearsShown(currentYear);
    for (int index = 0; index < kYearButtonCount; ++index) {
        const int place = index % kYearButtonsPerColumn;
        const bool offered = place < shown;
        std::string& tag = jahrTag_[static_cast<std::size_t>(index)];
        if (offered) {
            const std::string year = std::to_string(currentYear - place);
            PaintYearButton(static_cast<std::int16_t>(index), 0, false);
            JahrLabel(index)->setText(
                QString::fromStdString(GetText("Steuerjahr", 0) + " " + year));
            tag = year;
        } else {
            tag.clear();
        }
        JahrImage(index)->setEnabled(offered);
        JahrImage(index)->setVisible(offered);
        JahrLabel(index)->setEnabled(offered);
        JahrLabel(index)->setVisible(offered);
    }
}

void frmAuswahlKanton::ApplyCaptions() {
    const Captions* captions = CaptionsOf(Launcher.intSprache);
    if (captions) {
        LabelCH->setText(QString::fromUtf8(captions->ch));
        // The heading sizes itself to its caption.
        LabelCH->adjustSize();
        LabelNTitel->setText(QString::fromUtf8(captions->natTitle));
        LabelJTitel->setText(QString::fromUtf8(captions->jurTitle));
        for (const Link& link : kLinks)
            (this->*link.caption)->setText(QString::fromUtf8(captions->*link.text));
    }

    KTImage.ForEach([this](int i, ImageControl* image) {
        image->setToolTip(QString::fromStdString(GetText(ktTag_[static_cast<std::size_t>(i)], 0)));
    });

    if (captions) {
        setWindowTitle(QString::fromUtf8(captions->window));
        strPaketShortName = Launcher.strNatJur == "N" ? captions->natShort : captions->jurShort;
    }

    LabelTitel->setText(QString::fromStdString(GetText("Steuererklärung", 0) + " " +
                                               std::to_string(selectJahr) + " " +
                                               strPaketShortName));
}

std::string frmAuswahlKanton::GetRemoteSupportPath() {
    const char* suffix = Launcher.intSprache == 1   ? "_LDE.exe"
                         : Launcher.intSprache == 2 ? "_LFR.exe"
                         : Launcher.intSprache == 3 ? "_LIT.exe"
                                                    : nullptr;
    if (!suffix) return {};
    InitRegistryKeys();
    const std::string account = RegistryValueText(ReadRegistryValue(
        HKEY_LOCAL_MACHINE, strRegKey, kSupportAccountValue, kDefaultSupportAccount));
    return Launcher.strPfad + "pgms\\NV_Support_Participant_" + account + suffix;
}

void frmAuswahlKanton::Check_migration_Status() {
    nvxLabel->hide();
    nvxIcon->hide();
    nvxImage->hide();
    if (!MigrationLinkShows()) return;
    nvxLabel->show();
    nvxIcon->show();
    nvxImage->show();
}

void frmAuswahlKanton::Form_Activate() { Launcher.strKanton.clear(); }

void frmAuswahlKanton::Form_QueryUnload(bool& cancel) {
    UnhookWindow();
    cancel = false;
}

void frmAuswahlKanton::JahrImage_MouseDown(int index) {
    // The canton area stays covered while the button is held.
    Abdeckung->show();
    Abdeckung->raise();
    PaintYearButton(static_cast<std::int16_t>(index), 2, false);
    selectJahr = TaxYearOf(jahrTag_.at(static_cast<std::size_t>(index))).value_or(0);
    Launcher.strJahr = std::to_string(selectJahr);
    Launcher.strNatJur =
        kYearColumnLetters[static_cast<std::size_t>(index / kYearButtonsPerColumn)];
    WriteRegistryValue(HKEY_CURRENT_USER, strRegKey, "Jahr_" + Launcher.strNatJur,
                       Launcher.strJahr);
    ApplyLanguageAndYears();
    RefreshCantonButtons();
}

void frmAuswahlKanton::JahrImage_MouseMove(int index) {
    PaintYearButton(static_cast<std::int16_t>(index), 1, false);
}

void frmAuswahlKanton::JahrImage_MouseUp(int index) {
    PaintYearButton(static_cast<std::int16_t>(index), 1, false);
    Abdeckung->hide();
}

void frmAuswahlKanton::KTImage_MouseDown(int index) {
    PaintCantonButton(static_cast<std::int16_t>(index), 2);
}

void frmAuswahlKanton::KTImage_MouseMove(int index) {
    PaintCantonButton(static_cast<std::int16_t>(index), 1);
}

void frmAuswahlKanton::KTImage_MouseUp(int index) {
    PaintCantonButton(static_cast<std::int16_t>(index), 1);
    Launcher.strKanton = ktTag_.at(static_cast<std::size_t>(index));
    Launcher.strJahr = std::to_string(selectJahr);
    Launcher.blnNotInstalled = Launcher.intInstalled.at(static_cast<std::size_t>(index)) == 0;
    // The message boxes of the start or download give the window back its activation; that must
    // not clear the canton while the click still reads it.
    CantonClickScope scope(this, cantonClickRunning_);
    if (cantonClickAction_) cantonClickAction_();
}

void frmAuswahlKanton::SSPanBackGr_MouseMove() {
    PaintCantonButton(hoverKT, 0);
    hoverKT = -1;
    PaintYearButton(hoverJahrID, 0, false);
    hoverJahrID = -1;
    for (const Link& link : kLinks) {
        SetTextColour(this->*link.caption, kHeadingColour);
        SetUnderline(this->*link.caption, false);
    }
}

void frmAuswahlKanton::Timer1_Timer() {
    // A click that waits on a message box or a server is not refreshed underneath.
    if (cantonClickRunning_) return;
    bool found = false;
    for (int i = 0; i < kCantonButtonCount && !found; ++i) {
        const std::string& code = ktTag_[static_cast<std::size_t>(i)];
        found = Launcher.intInstalled[static_cast<std::size_t>(i)] == 0 && !code.empty() &&
                CantonProgramExists(code);
    }
    if (found) {
        ApplyLanguageAndYears();
        RefreshCantonButtons();
    }
}

void frmAuswahlKanton::TimerNvx_Timer() {
    // The export tool may hand over to processes of its own: the migration goes on only after
    // five ticks in a row have found none of them.
    if (!NvxTimerTick(intNvxAppCounter)) return;
    TimerNvx->stop();
    show();
    ContinueMigration();
}

void frmAuswahlKanton::cmboSprache_Click() {
    const int row = cmboSprache->currentIndex();
    if (row < 0) return;
    Launcher.intSprache = static_cast<std::int16_t>(cmboSprache->itemData(row).toString().toInt());
    switch (Launcher.intSprache) {
        case 1:
            Launcher.strSprache = "de";
            break;
        case 2:
            Launcher.strSprache = "fr";
            break;
        case 3:
            Launcher.strSprache = "it";
            break;
        default:
            break;
    }
    ApplyLanguageAndYears();
    WriteRegistryValue(HKEY_CURRENT_USER, strRegKey, "Sprache",
                       std::to_string(Launcher.intSprache));
}

void frmAuswahlKanton::FWImage_Click() {
    ShellRun("\"" + GetRemoteSupportPath() + "\" _vadm", true, 0, "", true);
}

void frmAuswahlKanton::HomepageImage_Click() {
    const Captions* captions = CaptionsOf(Launcher.intSprache);
    plat::process::ShellExecute(
        "open", std::string(kHomepageAddress) + (captions ? captions->homepageLanguage : ""), "",
        "", plat::process::SW_SHOWNORMAL);
    Launcher.strKanton.clear();
    Launcher.strJahr.clear();
    Unload();
}

void frmAuswahlKanton::DownloadImage_Click() { StartWebUpdate(); }

void frmAuswahlKanton::ExitImage_Click() {
    Launcher.strKanton.clear();
    Launcher.strJahr.clear();
    Unload();
}

void frmAuswahlKanton::nvxImage_Click() { StartMigration(); }

void frmAuswahlKanton::nvxLabel_Click() { StartMigration(); }

void frmAuswahlKanton::nvxIcon_Click() {
    StartMigration();
    Check_migration_Status();
}

void frmAuswahlKanton::ShowLinkHover(QLabel* label) {
    SetTextColour(label, kLinkHoverColour);
    SetUnderline(label, true);
}

void frmAuswahlKanton::FWImage_MouseMove() { ShowLinkHover(FWLabel); }
void frmAuswahlKanton::HomepageImage_MouseMove() { ShowLinkHover(HomepageLabel); }
void frmAuswahlKanton::DownloadImage_MouseMove() { ShowLinkHover(DownloadLabel); }
void frmAuswahlKanton::ExitImage_MouseMove() { ShowLinkHover(ExitLabel); }
void frmAuswahlKanton::nvxImage_MouseMove() { ShowLinkHover(nvxLabel); }

void frmAuswahlKanton::SetButtonFace(int index, const char* name) {
    if (ImgcmdOkEnd(index)) LoadFolderPicture(ImgcmdOkEnd(index), name);
}

void frmAuswahlKanton::cmdOkEnd_Click(int index) {
    if (index == 0) ExitImage_Click();
}

void frmAuswahlKanton::cmdOkEnd_GotFocus(int index) {
    mousePointer_ = 0;
    SetButtonFace(index, "bttndn1.bmp");
}

void frmAuswahlKanton::cmdOkEnd_LostFocus(int index) {
    mousePointer_ = 0;
    SetButtonFace(index, "bttnup1.bmp");
}

void frmAuswahlKanton::cmdOkEnd_MouseDown(int index) {
    mousePointer_ = 99;
    SetButtonFace(index, "bttndn1.bmp");
}

void frmAuswahlKanton::cmdOkEnd_MouseUp(int index) {
    mousePointer_ = 0;
    SetButtonFace(index, "bttnup1.bmp");
}

void frmAuswahlKanton::cmdOkEnd_MouseEnter(int index) {
    mousePointer_ = 99;
    SetButtonFace(index, "bttnov1.bmp");
}

void frmAuswahlKanton::cmdOkEnd_MouseExit(int index) {
    mousePointer_ = 0;
    SetButtonFace(index, "bttnup1.bmp");
}

void frmAuswahlKanton::Unload() { close(); }

bool frmAuswahlKanton::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate && !cantonClickRunning_) Form_Activate();
    return QWidget::event(event);
}

bool frmAuswahlKanton::eventFilter(QObject* watched, QEvent* event) {
    // The panel's own pointer moves, and those that the controls on it let through.
    if (watched == SSPanBackGr && event->type() == QEvent::MouseMove) SSPanBackGr_MouseMove();
    // The background picture under the panel's frame, which the frame's own painting draws next.
    if (watched == SSPanBackGr && event->type() == QEvent::Paint) {
        PaintInBands(SSPanBackGr, SSPanBackGr->palette().window().texture());
    }
    return QWidget::eventFilter(watched, event);
}

void frmAuswahlKanton::closeEvent(QCloseEvent* event) {
    bool cancel = false;
    Form_QueryUnload(cancel);
    Timer1->stop();
    TimerNvx->stop();
    event->accept();
}
