#include "launcher/windows/selection/frmAuswahlKanton.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <optional>

#include "launcher/core/CantonProgram.h"
#include "launcher/core/Clock.h"
#include "launcher/core/LauncherState.h"
#include "launcher/core/Text.h"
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
#include "launcher/windows/SkinPictures.h"
#include "launcher/windows/selection/WindowHook.h"
#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "platform/machine/win32.h"
#include "platform/process/process.h"
#include "platform/ui/captions.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/twips.h"

using plat::ui::MoveTwips;

namespace {

frmAuswahlKanton* g_instance = nullptr;

// Designed places and sizes, in twips.
constexpr double kClientWidth = 11700, kClientHeight = 8256;
constexpr double kYearImageLeft = 75, kYearImageWidth = 2610, kYearImageHeight = 270;
constexpr double kYearLabelLeft = 555, kYearLabelWidth = 2070, kYearLabelHeight = 195;
constexpr double kYearPitch = 300;
constexpr double kCantonTops[] = {1260, 2340, 3420, 4500};
constexpr double kCantonLefts[] = {3240, 4365, 5490, 6615, 7740, 8865, 9990};
constexpr double kCantonWidth = 1080, kCantonHeight = 1005, kCantonLabelHeight = 195;
constexpr double kCantonLabelOffset = 720;
constexpr double kLinkTop = 7770, kLinkWidth = 1755, kLinkHeight = 345, kLinkIconSize = 240;
constexpr double kLinkLefts[] = {120, 3210, 5460, 7740, 9684};  // FW, Homepage, Download, Exit, nvx

// Colours as the forms give them, &HBBGGRR.
constexpr unsigned kHeadingColour = 0x996600;
constexpr unsigned kLinkHoverColour = 0xC28100;
constexpr unsigned kInstalledColour = 0x090909;
constexpr unsigned kGreyColour = 0x808080;
constexpr unsigned kNavyColour = 0x800000;

// The remote-support program's account: a setting of the machine, this text unless set.
constexpr const char* kSupportAccountValue = "SupportAccount";
constexpr const char* kDefaultSupportAccount = "Pw3xRt7LmQ9sVb2NcY6hDf4GzK";
constexpr const char* kHomepageAddress =
    "https://www.kestrovan.ch/redirect/redirect.asp?LINK_ID=000200&LG=";

QColor VbColour(unsigned bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

void SetTextColour(QWidget* control, unsigned bgr) {
    QPalette palette = control->palette();
    palette.setColor(QPalette::WindowText, VbColour(bgr));
    palette.setColor(QPalette::ButtonText, VbColour(bgr));
    control->setPalette(palette);
}

void SetUnderline(QWidget* control, bool underline) {
    QFont font = control->font();
    font.setUnderline(underline);
    control->setFont(font);
}

// A picture of the picture folder onto a control. A missing file, or one that cannot be read as a
// picture, leaves the control's picture as it was.
void LoadFolderPicture(QLabel* control, const std::string& name) {
    if (strBmpPfad.empty()) return;
    QPixmap picture;
    try {
        picture = LoadBmpPicture(name);
    } catch (const plat::VbError&) {
        return;
    }
    control->setPixmap(picture);
    control->setProperty("PictureFile", QString::fromStdString(name));
}

// A year text as the launcher stores it: a whole number of four digits, blanks around allowed.
std::optional<std::int16_t> YearOf(const std::string& text) {
    std::size_t begin = text.find_first_not_of(' ');
    std::size_t end = text.find_last_not_of(' ');
    if (begin == std::string::npos) return std::nullopt;
    const std::string digits = text.substr(begin, end - begin + 1);
    if (digits.size() != 4) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    return static_cast<std::int16_t>(std::stoi(digits));
}

struct Captions {
    const char* ch;
    const char* natTitle;
    const char* jurTitle;
    const char* exit;
    const char* download;
    const char* homepage;
    const char* nvx;
    const char* support;
    const char* window;
    const char* natShort;
    const char* jurShort;
    const char* homepageLanguage;
};
const Captions kCaptions[] = {
    {"Schweiz ", "Natürliche Personen", "Juristische Personen", "Abbrechen", "Web-Update",
     "Homepage", "norvexa Import", "Fernwartung", "Velquor - Steuererklärung",
     "für natürliche Personen", "für juristische Personen", "DE"},
    {"Suisse ", "Personnes physiques", "Personnes morales", "Annuler", "Mise à jour",
     "Page d'acceuil", "norvexa Import", "Télémaintenance", "Velquor - Déclaration d'impôt",
     "pour personnes physiques", "pour personnes morales", "FR"},
    {"Svizzera ", "Persone fisiche", "Persone giuridiche", "Esci", "Aggiornamento", "Homepage",
     "norvexa Import", "Remote Session", "Velquor - Dichiarazione d'imposta", "per persone fisiche",
     "per persone giuridiche", "IT"},
};
const Captions* CaptionsOf(std::int16_t language) {
    return language >= 1 && language <= 3 ? &kCaptions[language - 1] : nullptr;
}

// The pictures that belong to the window itself: its background and the icons of the links row.
QPixmap DrawBackground(QSize size) {
    QPixmap pixmap(size);
    QPainter p(&pixmap);
    QLinearGradient wash(0, 0, 0, size.height());
    wash.setColorAt(0, QColor(0xEE, 0xF4, 0xFA));
    wash.setColorAt(0.12, Qt::white);
    wash.setColorAt(0.88, Qt::white);
    wash.setColorAt(1, QColor(0xDD, 0xE8, 0xF3));
    p.fillRect(pixmap.rect(), wash);
    p.setPen(QPen(QColor(0x99, 0xB8, 0xD6), 1));
    const int line = plat::ui::TwipsToPixels(kLinkTop - 90);
    p.drawLine(8, line, size.width() - 8, line);
    return pixmap;
}

// A picture over the whole of a widget, repeated where the widget is the larger. Qt hands a
// drawing of more than about a hundred lines to a pool of threads that it starts on first use,
// which costs a window's first showing more than it saves; bands of 64 lines each stay on this
// thread and give the same pixels.
void PaintInBands(QWidget* widget, const QPixmap& picture) {
    constexpr int kBandLines = 64;
    QPainter painter(widget);
    const QRect area = widget->rect();
    for (int top = area.top(); top <= area.bottom(); top += kBandLines) {
        const QRect band(area.left(), top, area.width(),
                         std::min(kBandLines, area.bottom() - top + 1));
        painter.drawTiledPixmap(band, picture, band.topLeft());
    }
}

enum class LinkIcon { Support, Homepage, Download, Exit, Migration };

QPixmap DrawLinkIcon(LinkIcon kind, int px) {
    QPixmap pixmap(px, px);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(px / 16.0, px / 16.0);
    const QColor blue = VbColour(kHeadingColour);
    p.setPen(QPen(blue, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    switch (kind) {
        case LinkIcon::Support:  // a screen with a stand
            p.drawRect(QRectF(2, 3, 12, 8));
            p.drawLine(QPointF(8, 11), QPointF(8, 13.5));
            p.drawLine(QPointF(5, 13.5), QPointF(11, 13.5));
            break;
        case LinkIcon::Homepage: {  // a house
            QPainterPath house;
            house.moveTo(2, 8);
            house.lineTo(8, 2.5);
            house.lineTo(14, 8);
            p.drawPath(house);
            p.drawRect(QRectF(4, 8, 8, 6));
            break;
        }
        case LinkIcon::Download:  // an arrow down onto a tray
            p.drawLine(QPointF(8, 2), QPointF(8, 10));
            p.drawLine(QPointF(4.5, 6.5), QPointF(8, 10));
            p.drawLine(QPointF(11.5, 6.5), QPointF(8, 10));
            p.drawLine(QPointF(2.5, 13.5), QPointF(13.5, 13.5));
            break;
        case LinkIcon::Exit:  // a cross
            p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
            p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
            break;
        case LinkIcon::Migration:  // an arrow into a box
            p.drawRect(QRectF(7, 3, 7, 10));
            p.drawLine(QPointF(1.5, 8), QPointF(10, 8));
            p.drawLine(QPointF(7, 5), QPointF(10, 8));
            p.drawLine(QPointF(7, 11), QPointF(10, 8));
            break;
    }
    return pixmap;
}

bool IsMouseEvent(QEvent::Type type) {
    return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
           type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove;
}

// The handlers of a control array's mouse button going down, the pointer moving and the button
// coming up. Any mouse button acts; a double click's second press counts as no new press.
struct MouseHandlers {
    void (frmAuswahlKanton::*down)(int);
    void (frmAuswahlKanton::*move)(int);
    void (frmAuswahlKanton::*up)(int);
};
constexpr MouseHandlers kYearHandlers{&frmAuswahlKanton::JahrImage_MouseDown,
                                      &frmAuswahlKanton::JahrImage_MouseMove,
                                      &frmAuswahlKanton::JahrImage_MouseUp};
constexpr MouseHandlers kCantonHandlers{&frmAuswahlKanton::KTImage_MouseDown,
                                        &frmAuswahlKanton::KTImage_MouseMove,
                                        &frmAuswahlKanton::KTImage_MouseUp};

void DispatchMouse(frmAuswahlKanton* form, const MouseHandlers& handlers, int index,
                   QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
            (form->*handlers.down)(index);
            break;
        case QEvent::MouseMove:
            (form->*handlers.move)(index);
            break;
        case QEvent::MouseButtonRelease:
            (form->*handlers.up)(index);
            break;
        default:
            break;
    }
}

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

void frmAuswahlKanton::BuildControls() {
    SSPanBackGr = new QFrame(this);
    SSPanBackGr->setObjectName(QStringLiteral("SSPanBackGr"));
    SSPanBackGr->setFrameStyle(QFrame::Panel | QFrame::Raised);
    MoveTwips(SSPanBackGr, 0, 0, 11685, 8280);
    // The picture stays the panel's brush, which its controls inherit, but the panel draws it
    // itself (see eventFilter): Qt fills a widget's background with a picture brush line by line
    // and starts a pool of drawing threads for a panel this tall.
    QPalette panel = SSPanBackGr->palette();
    panel.setBrush(QPalette::Window, QBrush(DrawBackground(SSPanBackGr->size())));
    SSPanBackGr->setPalette(panel);
    SSPanBackGr->setAttribute(Qt::WA_OpaquePaintEvent);
    SSPanBackGr->setMouseTracking(true);
    SSPanBackGr->installEventFilter(this);

    auto label = [this](const char* name, double left, double top, double width, double height) {
        auto* l = new QLabel(SSPanBackGr);
        l->setObjectName(QString::fromLatin1(name));
        l->setTextFormat(Qt::PlainText);
        MoveTwips(l, left, top, width, height);
        return l;
    };
    LabelTitel = label("LabelTitel", 3300, 150, 5925, 375);
    QFont titleFont = LabelTitel->font();
    titleFont.setBold(true);
    titleFont.setPointSize(11);
    LabelTitel->setFont(titleFont);
    LabelTitel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    SetTextColour(LabelTitel, kHeadingColour);
    LabelNTitel = label("LabelNTitel", 540, 150, 2400, 300);
    LabelJTitel = label("LabelJTitel", 540, 3900, 2400, 300);
    for (QLabel* heading : {LabelNTitel, LabelJTitel}) {
        QFont f = heading->font();
        f.setBold(true);
        heading->setFont(f);
        SetTextColour(heading, kHeadingColour);
    }
    LabelCH = label("LabelCH", 3540, 885, 30, 240);
    LabelFL = label("LabelFL", 3540, 5730, 30, 240);
    LabelFL->setText(QStringLiteral("Liechtenstein "));
    for (QLabel* heading : {LabelCH, LabelFL}) {
        QFont f = heading->font();
        f.setBold(true);
        heading->setFont(f);
        heading->setAutoFillBackground(true);
        QPalette p = heading->palette();
        p.setColor(QPalette::Window, Qt::white);
        heading->setPalette(p);
        SetTextColour(heading, kHeadingColour);
    }

    yearEvents_ = new plat::ui::ControlArrayEvents(
        [this](int index, QEvent* event) {
            if (!IsMouseEvent(event->type()) || !JahrImage(index)->isEnabled()) return false;
            DispatchMouse(this, kYearHandlers, index, event);
            return true;
        },
        this);
    // The caption lies on the button's picture and passes every event on to it.
    yearLabelEvents_ = new plat::ui::ControlArrayEvents(
        [this](int index, QEvent* event) {
            if (!IsMouseEvent(event->type())) return false;
            DispatchMouse(this, kYearHandlers, index, event);
            return true;
        },
        this);
    QFont yearFont(QStringLiteral("Calibri"));
    yearFont.setPointSize(9);
    for (int i = 0; i <= 21; ++i) {
        const double top = i <= 10 ? 480 + kYearPitch * i : 4230 + kYearPitch * (i - 11);
        auto* image = JahrImage.Add(i, new ImageControl(SSPanBackGr));
        MoveTwips(image, kYearImageLeft, top, kYearImageWidth, kYearImageHeight);
        image->setMouseTracking(true);
        yearEvents_->Watch(image, i);
        auto* caption = JahrLabel.Add(i, new QLabel(SSPanBackGr));
        MoveTwips(caption, kYearLabelLeft, top + 30, kYearLabelWidth, kYearLabelHeight);
        caption->setTextFormat(Qt::PlainText);
        caption->setAttribute(Qt::WA_TranslucentBackground);
        caption->setFont(yearFont);
        caption->setMouseTracking(true);
        yearLabelEvents_->Watch(caption, i);
    }

    cantonEvents_ = new plat::ui::ControlArrayEvents(
        [this](int index, QEvent* event) {
            // A disabled button lets the event go on to the background, as the form's container.
            if (!IsMouseEvent(event->type()) || !KTImage(index)->isEnabled()) return false;
            DispatchMouse(this, kCantonHandlers, index, event);
            return true;
        },
        this);
    cantonLabelEvents_ = new plat::ui::ControlArrayEvents(
        [this](int index, QEvent* event) {
            if (!IsMouseEvent(event->type())) return false;
            // The caption reacts for its button only while the button itself would.
            if (KTImage(index)->isEnabled()) DispatchMouse(this, kCantonHandlers, index, event);
            return true;
        },
        this);
    QFont cantonFont = font();
    cantonFont.setBold(true);
    for (int i = 0; i <= 26; ++i) {
        const double left = i == 26 ? 3225 : kCantonLefts[i % 7];
        const double top = i == 26 ? 6120 : kCantonTops[i / 7];
        auto* image = KTImage.Add(i, new ImageControl(SSPanBackGr));
        MoveTwips(image, left, top, kCantonWidth, kCantonHeight);
        image->setMouseTracking(true);
        cantonEvents_->Watch(image, i);
        auto* caption = KTLabel.Add(i, new QLabel(SSPanBackGr));
        MoveTwips(caption, left, i == 26 ? 6840 : top + kCantonLabelOffset, kCantonWidth,
                  kCantonLabelHeight);
        caption->setTextFormat(Qt::PlainText);
        caption->setAlignment(Qt::AlignCenter);
        caption->setAttribute(Qt::WA_TranslucentBackground);
        caption->setFont(cantonFont);
        caption->setMouseTracking(true);
        cantonLabelEvents_->Watch(caption, i);
    }

    // Shapes: painted only, the pointer's events go to what lies below.
    auto shape = [this](const char* name) {
        auto* s = new QFrame(SSPanBackGr);
        s->setObjectName(QString::fromLatin1(name));
        s->setAutoFillBackground(true);
        QPalette p = s->palette();
        p.setColor(QPalette::Window, Qt::white);
        s->setPalette(p);
        s->setAttribute(Qt::WA_TransparentForMouseEvents);
        return s;
    };
    Abdeckung = shape("Abdeckung");
    MoveTwips(Abdeckung, 2940, 510, 8535, 6975);
    Abdeckung->hide();
    DisableFL = shape("DisableFL");
    MoveTwips(DisableFL, 3000, 5580, 8115, 435);

    cmboSprache = new QComboBox(SSPanBackGr);
    cmboSprache->setObjectName(QStringLiteral("cmboSprache"));
    MoveTwips(cmboSprache, 9870, 120, 1470, 255);
    // Only the user's choice of a row switches the language; the loading's selection does not.
    connect(cmboSprache, &QComboBox::activated, this, [this](int) { cmboSprache_Click(); });

    okEndEvents_ = new plat::ui::ControlArrayEvents(
        [this](int index, QEvent* event) {
            CallButtonStateHandler<frmAuswahlKanton>(
                *this,
                {&frmAuswahlKanton::cmdOkEnd_GotFocus, &frmAuswahlKanton::cmdOkEnd_LostFocus,
                 &frmAuswahlKanton::cmdOkEnd_MouseDown, &frmAuswahlKanton::cmdOkEnd_MouseUp,
                 &frmAuswahlKanton::cmdOkEnd_MouseEnter, &frmAuswahlKanton::cmdOkEnd_MouseExit},
                index, event->type());
            return false;
        },
        this);
    const double okEndPlaces[2][2] = {{1620, 7800}, {1560, 7770}};
    for (int i = 0; i <= 1; ++i) {
        auto* face = ImgcmdOkEnd.Add(i, new ImageControl(SSPanBackGr));
        face->hide();
        auto* button = cmdOkEnd.Add(i, new QPushButton(SSPanBackGr));
        button->setStyleSheet(
            QStringLiteral("QPushButton { background: transparent; border: none; }"));
        MoveTwips(button, okEndPlaces[i][0], okEndPlaces[i][1], 1425, 330);
        button->hide();
        connect(button, &QPushButton::clicked, this, [this, i] { cmdOkEnd_Click(i); });
        okEndEvents_->Watch(button, i);
    }

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(10000);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1_Timer(); });
    TimerNvx = new QTimer(this);
    TimerNvx->setObjectName(QStringLiteral("TimerNvx"));
    TimerNvx->setInterval(1000);
    connect(TimerNvx, &QTimer::timeout, this, [this] { TimerNvx_Timer(); });
}

void frmAuswahlKanton::BuildLinks() {
    const char* names[] = {"FW", "Homepage", "Download", "Exit", "nvx"};
    const LinkIcon icons[] = {LinkIcon::Support, LinkIcon::Homepage, LinkIcon::Download,
                              LinkIcon::Exit, LinkIcon::Migration};
    QLabel** iconMembers[] = {&FWIcon, &HomepageIcon, &DownloadIcon, &ExitIcon, &nvxIcon};
    QLabel** labelMembers[] = {&FWLabel, &HomepageLabel, &DownloadLabel, &ExitLabel, &nvxLabel};
    ImageControl** imageMembers[] = {&FWImage, &HomepageImage, &DownloadImage, &ExitImage,
                                     &nvxImage};

    // Index of a link control: link * 3 + 0 icon, 1 label, 2 click area.
    linkEvents_ = new plat::ui::ControlArrayEvents(
        [this](int index, QEvent* event) {
            const int link = index / 3;
            const QWidget* widget = linkControls_.at(static_cast<std::size_t>(index));
            if (!IsMouseEvent(event->type()) || !widget->isEnabled()) return false;
            if (event->type() == QEvent::MouseMove) {
                switch (link) {
                    case 0:
                        FWImage_MouseMove();
                        break;
                    case 1:
                        HomepageImage_MouseMove();
                        break;
                    case 2:
                        DownloadImage_MouseMove();
                        break;
                    case 3:
                        ExitImage_MouseMove();
                        break;
                    default:
                        nvxImage_MouseMove();
                        break;
                }
                return true;
            }
            if (event->type() != QEvent::MouseButtonRelease) return true;
            // A click: the button comes up over the control it went down on.
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (!widget->rect().contains(mouse->position().toPoint())) return true;
            switch (link) {
                case 0:
                    FWImage_Click();
                    break;
                case 1:
                    HomepageImage_Click();
                    break;
                case 2:
                    DownloadImage_Click();
                    break;
                case 3:
                    ExitImage_Click();
                    break;
                default:
                    switch (index % 3) {
                        case 0:
                            nvxIcon_Click();
                            break;
                        case 1:
                            nvxLabel_Click();
                            break;
                        default:
                            nvxImage_Click();
                            break;
                    }
                    break;
            }
            return true;
        },
        this);

    QFont linkFont(QStringLiteral("MS Sans Serif"));
    linkFont.setPointSize(8);
    linkFont.setBold(true);
    const int iconPx = plat::ui::TwipsToPixels(kLinkIconSize);
    for (int link = 0; link < 5; ++link) {
        const double left = kLinkLefts[link];
        auto* area = new ImageControl(SSPanBackGr);
        area->setObjectName(QString::fromLatin1(names[link]) + QStringLiteral("Image"));
        MoveTwips(area, left, kLinkTop, kLinkWidth, kLinkHeight);
        auto* icon = new QLabel(SSPanBackGr);
        icon->setObjectName(QString::fromLatin1(names[link]) + QStringLiteral("Icon"));
        MoveTwips(icon, left + 45, kLinkTop + 52, kLinkIconSize, kLinkIconSize);
        icon->setPixmap(DrawLinkIcon(icons[link], iconPx));
        auto* caption = new QLabel(SSPanBackGr);
        caption->setObjectName(QString::fromLatin1(names[link]) + QStringLiteral("Label"));
        caption->setTextFormat(Qt::PlainText);
        caption->setFont(linkFont);
        caption->setAttribute(Qt::WA_TranslucentBackground);
        SetTextColour(caption, kHeadingColour);
        MoveTwips(caption, left + 360, kLinkTop + 60, kLinkWidth - 375, 225);
        // Icon and label lie above the click area: the remote-support link keeps it so and its
        // icon and label take their own events; the loading brings the other areas up.
        for (QWidget* w : std::initializer_list<QWidget*>{icon, caption, area}) {
            w->setMouseTracking(true);
            w->setCursor(Qt::PointingHandCursor);
        }
        linkEvents_->Watch(icon, link * 3);
        linkEvents_->Watch(caption, link * 3 + 1);
        linkEvents_->Watch(area, link * 3 + 2);
        linkControls_[static_cast<std::size_t>(link * 3)] = icon;
        linkControls_[static_cast<std::size_t>(link * 3 + 1)] = caption;
        linkControls_[static_cast<std::size_t>(link * 3 + 2)] = area;
        *iconMembers[link] = icon;
        *labelMembers[link] = caption;
        *imageMembers[link] = area;
    }
    nvxIcon->hide();
    nvxLabel->hide();
    nvxImage->hide();
}

void frmAuswahlKanton::SetCantonClickAction(std::function<void()> action) {
    cantonClickAction_ = std::move(action);
}

bool frmAuswahlKanton::CantonProgramExists(const std::string& code) const {
    return plat::files::FileExists(CantonProgramPath(code, selectJahr));
}

void frmAuswahlKanton::Form_Load() {
    HookWindow(this);

    const QSizeF screen = plat::ui::ScreenSizeTwips();
    const double outerWidth = kClientWidth + plat::ui::kFixedDialogFrameWidthTwips;
    const double outerHeight = kClientHeight + plat::ui::kFixedDialogFrameHeightTwips;
    plat::ui::MoveWindowTwips(this, (screen.width() - outerWidth) / 2,
                              (screen.height() - outerHeight) / 2);

    HomepageImage->raise();
    ExitImage->raise();
    DownloadImage->raise();
    nvxImage->raise();

    Abdeckung->resize(plat::ui::TwipsToPixels(8535), plat::ui::TwipsToPixels(6975));
    DisableFL->move(DisableFL->x(), plat::ui::TwipsToPixels(5580));
    DisableFL->raise();

    selectJahrID = -1;
    hoverJahrID = -1;
    hoverKT = -1;

    if (intAllowWebupdate == -1) {
        DownloadImage->setEnabled(false);
        DownloadImage->hide();
        DownloadLabel->hide();
        DownloadIcon->hide();
        ExitImage->move(DownloadImage->x(), ExitImage->y());
        ExitLabel->move(DownloadLabel->x(), ExitLabel->y());
        ExitIcon->move(DownloadIcon->x(), ExitIcon->y());
    }

    // The main database of the current kind of person, else the other one.
    std::string database;
    if (strNatJur == "N" && plat::files::FileExists(strDBPfad + "velquor.mdb"))
        database = strDBPfad + "velquor.mdb";
    else if (plat::files::FileExists(strDBPfad + "velquorJur.mdb"))
        database = strDBPfad + "velquorJur.mdb";
    else if (plat::files::FileExists(strDBPfad + "velquor.mdb"))
        database = strDBPfad + "velquor.mdb";
    // Without either there are neither languages nor cantons to offer.
    if (database.empty()) EndWithPlatformMessage("Database not found");

    try {
        bool exclusive = false;
        bool readOnly = false;
        dao::Database db = DBOeffnen(database, strDBPfad, exclusive, readOnly);

        dao::Recordset languages = db.OpenRecordset("Select * from Sprache");
        cmboSprache->clear();
        for (; !languages.Eof(); languages.MoveNext()) {
            const std::string number = languages["SpracheID"].ToText();
            // Only the three languages of the launcher can be switched to.
            if (number != "1" && number != "2" && number != "3") continue;
            cmboSprache->addItem(QString::fromStdString(languages["SpracheBez"].ToText()),
                                 QString::fromStdString(number));
        }
        languages.Close();

        cmboSprache->setCurrentIndex(-1);
        for (int row = 0; row < cmboSprache->count(); ++row) {
            if (cmboSprache->itemData(row).toString().toInt() == intSprache) {
                cmboSprache->setCurrentIndex(row);
                break;
            }
        }

        dao::Recordset cantons =
            db.OpenRecordset("Select * from Kanton where KantonBez <> 'FL' order by KantonBez");
        ktTag_.fill({});
        // The grid has 26 buttons; rows beyond them have no place.
        for (int i = 0; !cantons.Eof() && i <= 25; cantons.MoveNext(), ++i) {
            ktTag_[static_cast<std::size_t>(i)] = cantons["KantonBez"].ToText();
            KTLabel(i)->setText(QString::fromStdString(ktTag_[static_cast<std::size_t>(i)]));
        }
        cantons.Close();
        db.Close();
    } catch (const plat::VbError& e) {
        EndWithPlatformMessage(e.Description() + " " + std::to_string(e.Number()) +
                               " Form_Load :" + database);
    }

    const int currentYear = Now().year;
    // A stored year that is no year is taken as no stored year.
    if (!YearOf(strJahr)) {
        strJahr.clear();
        for (int y = currentYear; y >= 2002; --y) {
            if (!plat::files::FindFiles(CantonProgramPath("??", y)).empty()) {
                strJahr = std::to_string(y);
                break;
            }
        }
        if (strJahr.empty()) strJahr = std::to_string(currentYear);
    }
    selectJahr = *YearOf(strJahr);

    strBmpPfad = strPfad + "QelBmps" + "\\";
    if (!plat::files::FolderExists(strBmpPfad)) {
        strBmpPfad = selectJahr == 2002
                         ? strPfad + "Qel_Bmps" + "\\"
                         : strPfad + "Qel_Bmps" + DeclarationYearDigits(selectJahr) + "\\";
    }

    if (plat::files::FileExists(strBmpPfad + "FL.ICO")) {
        ktTag_[26] = "FL";
        KTLabel(26)->setText(QStringLiteral("FL"));
    } else {
        ktTag_[26].clear();
        KTImage(26)->setEnabled(false);
        KTImage(26)->hide();
        KTLabel(26)->setEnabled(false);
        KTLabel(26)->hide();
    }

    for (int i = 0; i <= 1; ++i) {
        SetTextColour(cmdOkEnd(i), kNavyColour);
        ImgcmdOkEnd(i)->setGeometry(cmdOkEnd(i)->geometry());
        LoadFolderPicture(ImgcmdOkEnd(i), "bttnup1.bmp");
    }

    for (int i = 0; i <= 26; ++i) {
        const std::string& code = ktTag_[static_cast<std::size_t>(i)];
        if (!code.empty() && plat::files::FileExists(strBmpPfad + code + ".ico"))
            LoadFolderPicture(KTImage(i), code + ".ico");
    }

    const int stored = selectJahr;
    for (int column = 0; column <= 1; ++column) {
        if (strNatJur != (column == 0 ? "N" : "J")) continue;
        int index = column * 11;
        for (int y = currentYear; y >= 2002 && index <= column * 11 + 10; --y, ++index) {
            if (y == stored) {
                PaintYearButton(static_cast<std::int16_t>(index), 2, false);
                selectJahr = static_cast<std::int16_t>(y);
                selectJahrID = static_cast<std::int16_t>(index);
            }
        }
    }

    for (QLabel* heading : {LabelCH, LabelFL}) heading->adjustSize();  // to their captions
    ApplyLanguageAndYears();
    RefreshCantonButtons();
    Timer1->start();
}

void frmAuswahlKanton::RefreshCantonButtons() {
    InitRegistryKeys();
    // The folders may have changed with the kind of person: read and checked as the start-up
    // does, after the stale per-user copies that would hide the machine's values are gone.
    DeleteVirtualStoreFolderValues();
    CheckInstallationFolders(ReadInstallationFolders());

    for (int i = 0; i <= 26; ++i) {
        const std::string& code = ktTag_[static_cast<std::size_t>(i)];
        // Each program is looked for once per refresh: the look-up is a round of file system
        // calls, and the button's painting needs its outcome too.
        const bool program = !code.empty() && CantonProgramExists(code);
        const bool installed = program && plat::files::FileExists(strBmpPfad + code + ".ico");
        intInstalled[static_cast<std::size_t>(i)] = installed ? -1 : 0;
        PaintCantonButton(static_cast<std::int16_t>(i), 0, program);
    }

    Check_migration_Status();
}

void frmAuswahlKanton::PaintYearButton(std::int16_t index, std::int16_t state, bool force) {
    if (index < 0 || index > 21) return;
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
    if (index < 0 || index > 26) return;
    const std::string& code = ktTag_[static_cast<std::size_t>(index)];
    PaintCantonButton(index, state, !code.empty() && CantonProgramExists(code));
}

void frmAuswahlKanton::PaintCantonButton(std::int16_t index, std::int16_t state,
                                         bool programExists) {
    if (index < 0 || index > 26) return;
    const std::string code = ktTag_[static_cast<std::size_t>(index)];
    ImageControl* image = KTImage(index);
    QLabel* caption = KTLabel(index);
    if (index == 26) {
        const bool shown = selectJahr > 2004 && code == "FL";
        image->setVisible(shown);
        caption->setVisible(shown);
        DisableFL->setVisible(selectJahr < 2005);
    }
    // A button that the canton table gave no canton has nothing to start or fetch.
    if (code.empty()) {
        image->setEnabled(false);
        image->hide();
        caption->hide();
        return;
    }

    auto tip = [&](const char* key) {
        std::string text = GetText(key, 0);
        text = ReplaceAll(text, "{velquor}",
                          "Velquor " + GetText(code, 0) + " " + std::to_string(selectJahr) + " " +
                              strPaketShortName);
        return QString::fromStdString(text);
    };

    std::string picture;
    if (!programExists) {
        if (intAllowWebupdate == 1 && selectJahr > 2002) {
            if (state == 1) {
                if (index != hoverKT) {
                    picture = code + "HGD.gif";
                    image->setToolTip(tip("herunterladen"));
                    image->setEnabled(true);
                    PaintCantonButton(hoverKT, 0);
                    hoverKT = index;
                }
            } else {
                picture = code + (state == 2 ? "PGD.gif" : "NG.gif");
                image->setToolTip(tip("herunterladen"));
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
        image->setToolTip(tip("ausfuehren"));
    }
    if (!picture.empty()) LoadFolderPicture(image, picture);
    caption->setToolTip(image->toolTip());
    caption->raise();
}

void frmAuswahlKanton::ApplyLanguageAndYears() {
    const int currentYear = Now().year;
    for (int column = 0; column <= 1; ++column) {
        const int first = column * 11;
        int index = first;
        for (int y = currentYear; y >= 2002 && index <= first + 10; --y, ++index) {
            PaintYearButton(static_cast<std::int16_t>(index), 0, false);
            JahrLabel(index)->setText(
                QString::fromStdString(GetText("Steuerjahr", 0) + " " + std::to_string(y)));
            jahrTag_[static_cast<std::size_t>(index)] = std::to_string(y);
            JahrImage(index)->setEnabled(true);
            JahrImage(index)->show();
            JahrLabel(index)->setEnabled(true);
            JahrLabel(index)->show();
        }
        for (; index <= first + 10; ++index) {
            jahrTag_[static_cast<std::size_t>(index)].clear();
            JahrImage(index)->setEnabled(false);
            JahrImage(index)->hide();
            JahrLabel(index)->setEnabled(false);
            JahrLabel(index)->hide();
        }
    }

    const Captions* captions = CaptionsOf(intSprache);
    if (captions) {
        LabelCH->setText(QString::fromUtf8(captions->ch));
        // The heading sizes itself to its caption.
        LabelCH->adjustSize();
        LabelNTitel->setText(QString::fromUtf8(captions->natTitle));
        LabelJTitel->setText(QString::fromUtf8(captions->jurTitle));
        ExitLabel->setText(QString::fromUtf8(captions->exit));
        DownloadLabel->setText(QString::fromUtf8(captions->download));
        HomepageLabel->setText(QString::fromUtf8(captions->homepage));
        nvxLabel->setText(QString::fromUtf8(captions->nvx));
        FWLabel->setText(QString::fromUtf8(captions->support));
    }

    KTImage.ForEach([this](int i, ImageControl* image) {
        image->setToolTip(QString::fromStdString(GetText(ktTag_[static_cast<std::size_t>(i)], 0)));
    });

    if (captions) {
        setWindowTitle(QString::fromUtf8(captions->window));
        strPaketShortName = strNatJur == "N" ? captions->natShort : captions->jurShort;
    }

    LabelTitel->setText(QString::fromStdString(GetText("Steuererklärung", 0) + " " +
                                               std::to_string(selectJahr) + " " +
                                               strPaketShortName));

    const bool support = plat::files::FileExists(GetRemoteSupportPath());
    FWLabel->setVisible(support);
    FWIcon->setVisible(support);
    FWImage->setVisible(support);
    for (QLabel* caption : {LabelTitel, FWLabel, HomepageLabel, DownloadLabel, ExitLabel, nvxLabel})
        plat::ui::FitCaption(caption);
}

std::string frmAuswahlKanton::GetRemoteSupportPath() {
    const char* suffix = intSprache == 1   ? "_LDE.exe"
                         : intSprache == 2 ? "_LFR.exe"
                         : intSprache == 3 ? "_LIT.exe"
                                           : nullptr;
    if (!suffix) return {};
    InitRegistryKeys();
    const std::string account = RegistryValueText(ReadRegistryValue(
        HKEY_LOCAL_MACHINE, strRegKey, kSupportAccountValue, kDefaultSupportAccount));
    return strPfad + "pgms\\NV_Support_Participant_" + account + suffix;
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

void frmAuswahlKanton::Form_Activate() { strKanton.clear(); }

void frmAuswahlKanton::Form_QueryUnload(bool& cancel) {
    UnhookWindow();
    cancel = false;
}

void frmAuswahlKanton::JahrImage_MouseDown(int index) {
    // The canton area stays covered while the button is held.
    Abdeckung->show();
    Abdeckung->raise();
    PaintYearButton(static_cast<std::int16_t>(index), 2, false);
    selectJahr = YearOf(jahrTag_.at(static_cast<std::size_t>(index))).value_or(0);
    strJahr = std::to_string(selectJahr);
    strNatJur = index > 10 ? "J" : "N";
    WriteRegistryValue(HKEY_CURRENT_USER, strRegKey, "Jahr_" + strNatJur, strJahr);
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
    strKanton = ktTag_.at(static_cast<std::size_t>(index));
    strJahr = std::to_string(selectJahr);
    blnNotInstalled = intInstalled.at(static_cast<std::size_t>(index)) == 0;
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
    for (QLabel* label : {HomepageLabel, DownloadLabel, ExitLabel, nvxLabel, FWLabel}) {
        SetTextColour(label, kHeadingColour);
        SetUnderline(label, false);
    }
}

void frmAuswahlKanton::Timer1_Timer() {
    // A click that waits on a message box or a server is not refreshed underneath.
    if (cantonClickRunning_) return;
    bool found = false;
    for (int i = 0; i <= 26 && !found; ++i) {
        const std::string& code = ktTag_[static_cast<std::size_t>(i)];
        found = intInstalled[static_cast<std::size_t>(i)] == 0 && !code.empty() &&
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
    intSprache = static_cast<std::int16_t>(cmboSprache->itemData(row).toString().toInt());
    switch (intSprache) {
        case 1:
            strSprache = "de";
            break;
        case 2:
            strSprache = "fr";
            break;
        case 3:
            strSprache = "it";
            break;
        default:
            break;
    }
    ApplyLanguageAndYears();
    WriteRegistryValue(HKEY_CURRENT_USER, strRegKey, "Sprache", std::to_string(intSprache));
}

void frmAuswahlKanton::FWImage_Click() {
    ShellRun("\"" + GetRemoteSupportPath() + "\" _vadm", true, 0, "", true);
}

void frmAuswahlKanton::HomepageImage_Click() {
    const Captions* captions = CaptionsOf(intSprache);
    plat::process::ShellExecute(
        "open", std::string(kHomepageAddress) + (captions ? captions->homepageLanguage : ""), "",
        "", plat::process::SW_SHOWNORMAL);
    strKanton.clear();
    strJahr.clear();
    Unload();
}

void frmAuswahlKanton::DownloadImage_Click() { StartWebUpdate(); }

void frmAuswahlKanton::ExitImage_Click() {
    strKanton.clear();
    strJahr.clear();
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
