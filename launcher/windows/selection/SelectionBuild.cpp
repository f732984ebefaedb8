// The selection window builds itself from the tables of its layout: the single controls, the
// year and canton buttons, the hidden button pair, the timers and the links row.
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <iterator>

#include "launcher/windows/ButtonFaces.h"
#include "launcher/windows/selection/SelectionLayout.h"
#include "launcher/windows/selection/SelectionLooks.h"
#include "launcher/windows/selection/frmAuswahlKanton.h"
#include "platform/ui/twips.h"

using plat::ui::MoveTwips;
using namespace selectionlayout;
using namespace selectionlooks;

namespace {

// The pictures that belong to the window itself: its background and the icons of the links row.
QPixmap DrawBackground(QSize size) {
    // The pixmap is filled whole before anything else, since a new QPixmap's contents are
    // undefined.
    QPixmap pixmap(size);
    QPainter p(&pixmap);
    QLinearGradient wash(0, 0, 0, size.height());
    wash.setColorAt(0, QColor(0xEE, 0xF4, 0xFA));
    wash.setColorAt(0.12, Qt::white);
    wash.setColorAt(0.88, Qt::white);
    wash.setColorAt(1, QColor(0xDD, 0xE8, 0xF3));
    p.fillRect(pixmap.rect(), wash);
    p.setPen(QPen(QColor(0x99, 0xB8, 0xD6), 1));
    // The separating line runs 90 twips above the top of the links row, with 8 pixels left free at
    // each end.
    const int line = plat::ui::TwipsToPixels(kLinkTop - 90);
    p.drawLine(8, line, size.width() - 8, line);
    return pixmap;
}

// Drawn on a 16 by 16 grid scaled to px: for px 32 the scale is 2, so the Support screen's 12 by 8
// rectangle becomes 24 by 16 pixels. The transparent fill keeps the panel's background visible
// around the strokes.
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

// A double click counts as a mouse event, so the filters below consume it, but DispatchMouse calls
// no handler for it.
bool IsMouseEvent(QEvent::Type type) {
    return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
           type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove;
}

// The handlers of a control array's mouse button going down, the pointer moving and the button
// coming up. Any mouse button acts; a double click's second press counts as no new press.
struct MouseHandlers {
    // Member-function pointers, called on the form with the control's index.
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

// Any mouse button counts, because the button is not checked. Double clicks and all other types
// fall to the default case and do nothing.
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

// The look of a single control beyond its place.
void SetBold(QWidget* control) {
    QFont font = control->font();
    font.setBold(true);
    control->setFont(font);
}

void FillWhite(QWidget* control) {
    control->setAutoFillBackground(true);
    QPalette palette = control->palette();
    palette.setColor(QPalette::Window, Qt::white);
    control->setPalette(palette);
}

// Every QLabel first gets plain text, so captions are never read as markup.
void ApplyLook(QWidget* control, Look look) {
    if (auto* label = qobject_cast<QLabel*>(control)) label->setTextFormat(Qt::PlainText);
    switch (look) {
        // A row with this look has to make a QLabel, because the alignment is set through a
        // static_cast.
        case Look::Title: {
            SetBold(control);
            QFont font = control->font();
            font.setPointSize(11);
            control->setFont(font);
            static_cast<QLabel*>(control)->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
            SetTextColour(control, kHeadingColour);
            break;
        }
        case Look::ColumnHeading:
            SetBold(control);
            SetTextColour(control, kHeadingColour);
            break;
        case Look::CountryHeading:
            SetBold(control);
            FillWhite(control);
            SetTextColour(control, kHeadingColour);
            break;
        // A white cover that lets the mouse through to the controls underneath it.
        case Look::Cover:
            FillWhite(control);
            control->setAttribute(Qt::WA_TransparentForMouseEvents);
            break;
        // Only the plain-text setting above applies to these looks.
        case Look::Panel:
        case Look::Plain:
            break;
    }
}

// The control of a link's part: 0 icon, 1 caption, 2 click area.
QWidget* LinkControl(const frmAuswahlKanton& form, const Link& link, int part) {
    // Any part other than 0 and 1 gives the click area.
    switch (part) {
        case 0:
            return form.*link.iconControl;
        case 1:
            return form.*link.caption;
        default:
            return form.*link.area;
    }
}

// The pointer over a link control (index: link * 3 + part): a move shows the link's hover, a
// click (the button coming up over the control it went down on) runs the part's handler.
bool DispatchLinkEvent(frmAuswahlKanton& form, int index, QEvent* event) {
    // Example: index 7 is link 7 / 3 = 2, part 7 % 3 = 1, the caption.
    const Link& link = kLinks[static_cast<std::size_t>(index / 3)];
    const int part = index % 3;
    const QWidget* widget = LinkControl(form, link, part);
    // Returning false lets other event types, and every event of a disabled control, go on to the
    // widget as usual.
    if (!IsMouseEvent(event->type()) || !widget->isEnabled()) return false;
    if (event->type() == QEvent::MouseMove) {
        (form.*link.hover)();
        return true;
    }
    // Presses and double clicks are consumed without action, so a link only acts when the button
    // comes up.
    if (event->type() != QEvent::MouseButtonRelease) return true;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    // The release position is in the widget's own coordinates; letting go outside the control it
    // went down on runs nothing.
    if (widget->rect().contains(mouse->position().toPoint()))
        (form.*link.click[static_cast<std::size_t>(part)])();
    return true;
}

}  // namespace

// SetUpPanel draws the background at SSPanBackGr's size and the later builders put their controls
// on SSPanBackGr, so the single controls, the panel among them, come first.
void frmAuswahlKanton::BuildControls() {
    BuildSingleControls();
    SetUpPanel();
    BuildYearButtons();
    BuildCantonButtons();
    BuildHiddenButtons();
    BuildTimers();
}

void frmAuswahlKanton::BuildSingleControls() {
    for (const SingleControl& row : kSingleControls) {
        // Rows with the Panel look sit on the form itself and every other row on SSPanBackGr.
        QWidget* control =
            row.make(*this, row.look == Look::Panel ? static_cast<QWidget*>(this) : SSPanBackGr);
        control->setObjectName(QString::fromLatin1(row.name));
        MoveTwips(control, row.place.left, row.place.top, row.place.width, row.place.height);
        ApplyLook(control, row.look);
        // A row with a caption has to make a QLabel, because of the static_cast.
        if (row.caption) static_cast<QLabel*>(control)->setText(QString::fromUtf8(row.caption));
    }
    Abdeckung->hide();
    // Only the user's choice of a row switches the language; the loading's selection does not.
    connect(cmboSprache, &QComboBox::activated, this, [this](int) { cmboSprache_Click(); });
}

void frmAuswahlKanton::SetUpPanel() {
    SSPanBackGr->setFrameStyle(QFrame::Panel | QFrame::Raised);
    // The picture stays the panel's brush, which its controls inherit, but the panel draws it
    // itself (see eventFilter): Qt fills a widget's background with a picture brush line by line
    // and starts a pool of drawing threads for a panel this tall.
    QPalette panel = SSPanBackGr->palette();
    // The picture is drawn at the panel's size at this moment, so a later change of that size does
    // not redraw it here.
    panel.setBrush(QPalette::Window, QBrush(DrawBackground(SSPanBackGr->size())));
    SSPanBackGr->setPalette(panel);
    // Qt does not clear the panel before painting it, which leaves the whole of the painting to
    // the event filter.
    SSPanBackGr->setAttribute(Qt::WA_OpaquePaintEvent);
    // Tracking sends moves with no button held down to the panel, and through the installed filter
    // to the form.
    SSPanBackGr->setMouseTracking(true);
    SSPanBackGr->installEventFilter(this);
}

void frmAuswahlKanton::BuildYearButtons() {
    // False for events other than mouse events and for a disabled picture lets the event go on;
    // true consumes what was dispatched.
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
            // Unlike the picture's filter, this one does not check whether the picture is enabled.
            if (!IsMouseEvent(event->type())) return false;
            DispatchMouse(this, kYearHandlers, index, event);
            return true;
        },
        this);
    QFont yearFont(QStringLiteral("Calibri"));
    yearFont.setPointSize(9);
    for (int i = 0; i < kYearButtonCount; ++i) {
        // Each column holds kYearButtonsPerColumn buttons: with 5 per column, i = 7 falls in
        // column 1, second slot, at kYearColumnTops[1] + kYearPitch.
        const double top = kYearColumnTops[static_cast<std::size_t>(i / kYearButtonsPerColumn)] +
                           kYearPitch * (i % kYearButtonsPerColumn);
        auto* image = JahrImage.Add(i, new ImageControl(SSPanBackGr));
        MoveTwips(image, kYearImage.left, top + kYearImage.top, kYearImage.width,
                  kYearImage.height);
        // Tracking makes MouseMove reach the filter without a button held down, which is what
        // drives the move handler.
        image->setMouseTracking(true);
        yearEvents_->Watch(image, i);
        auto* caption = JahrLabel.Add(i, new QLabel(SSPanBackGr));
        MoveTwips(caption, kYearLabel.left, top + kYearLabel.top, kYearLabel.width,
                  kYearLabel.height);
        caption->setTextFormat(Qt::PlainText);
        caption->setAttribute(Qt::WA_TranslucentBackground);
        caption->setFont(yearFont);
        caption->setMouseTracking(true);
        yearLabelEvents_->Watch(caption, i);
    }
}

void frmAuswahlKanton::BuildCantonButtons() {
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
    // The canton captions use the form's font in bold.
    QFont cantonFont = font();
    cantonFont.setBold(true);
    for (int i = 0; i < kCantonButtonCount; ++i) {
        const CantonButton& place = kCantonButtons[static_cast<std::size_t>(i)];
        auto* image = KTImage.Add(i, new ImageControl(SSPanBackGr));
        MoveTwips(image, place.left, place.top, kCantonWidth, kCantonHeight);
        image->setMouseTracking(true);
        cantonEvents_->Watch(image, i);
        auto* caption = KTLabel.Add(i, new QLabel(SSPanBackGr));
        MoveTwips(caption, place.left, place.top + kCantonLabelOffset, kCantonWidth,
                  kCantonLabelHeight);
        caption->setTextFormat(Qt::PlainText);
        caption->setAlignment(Qt::AlignCenter);
        caption->setAttribute(Qt::WA_TranslucentBackground);
        caption->setFont(cantonFont);
        caption->setMouseTracking(true);
        cantonLabelEvents_->Watch(caption, i);
    }
}

void frmAuswahlKanton::BuildHiddenButtons() {
    // Returning false lets each button go on to handle the event itself, so its clicked signal
    // still fires.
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
    // One picture and one button per entry of kOkEndButtons, both built hidden with the same
    // index.
    for (int i = 0; i < static_cast<int>(std::size(kOkEndButtons)); ++i) {
        const Twips& place = kOkEndButtons[static_cast<std::size_t>(i)];
        // The face is neither placed nor given a picture here.
        auto* face = ImgcmdOkEnd.Add(i, new ImageControl(SSPanBackGr));
        face->hide();
        auto* button = cmdOkEnd.Add(i, new QPushButton(SSPanBackGr));
        button->setStyleSheet(
            QStringLiteral("QPushButton { background: transparent; border: none; }"));
        MoveTwips(button, place.left, place.top, place.width, place.height);
        button->hide();
        connect(button, &QPushButton::clicked, this, [this, i] { cmdOkEnd_Click(i); });
        okEndEvents_->Watch(button, i);
    }
}

void frmAuswahlKanton::BuildTimers() {
    // Neither timer is started here; Timer1 runs every 10 seconds and TimerNvx every second once
    // started.
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(10000);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1_Timer(); });
    TimerNvx = new QTimer(this);
    TimerNvx->setObjectName(QStringLiteral("TimerNvx"));
    TimerNvx->setInterval(1000);
    connect(TimerNvx, &QTimer::timeout, this, [this] { TimerNvx_Timer(); });
}

// Builds three controls for each entry of kLinks and stores them into the form's members through
// the entry's member pointers.
void frmAuswahlKanton::BuildLinks() {
    // Index of a link control: link * 3 + part (0 icon, 1 caption, 2 click area).
    linkEvents_ = new plat::ui::ControlArrayEvents(
        [this](int index, QEvent* event) { return DispatchLinkEvent(*this, index, event); }, this);
    QFont linkFont(QStringLiteral("MS Sans Serif"));
    linkFont.setPointSize(8);
    linkFont.setBold(true);
    // The icon is drawn square, at the pixel size of kLinkIcon's width.
    const int iconPx = plat::ui::TwipsToPixels(kLinkIcon.width);
    for (std::size_t i = 0; i < std::size(kLinks); ++i) {
        const Link& link = kLinks[i];
        const QString name = QString::fromLatin1(link.name);
        // The click area is created first, so the icon and caption made after it lie above it.
        auto* area = new ImageControl(SSPanBackGr);
        area->setObjectName(name + QStringLiteral("Image"));
        MoveTwips(area, link.left, kLinkTop, kLinkWidth, kLinkHeight);
        auto* icon = new QLabel(SSPanBackGr);
        icon->setObjectName(name + QStringLiteral("Icon"));
        MoveTwips(icon, link.left + kLinkIcon.left, kLinkTop + kLinkIcon.top, kLinkIcon.width,
                  kLinkIcon.height);
        icon->setPixmap(DrawLinkIcon(link.icon, iconPx));
        auto* caption = new QLabel(SSPanBackGr);
        caption->setObjectName(name + QStringLiteral("Label"));
        caption->setTextFormat(Qt::PlainText);
        caption->setFont(linkFont);
        caption->setAttribute(Qt::WA_TranslucentBackground);
        SetTextColour(caption, kHeadingColour);
        MoveTwips(caption, link.left + kLinkCaption.left, kLinkTop + kLinkCaption.top,
                  kLinkCaption.width, kLinkCaption.height);
        // Icon and label lie above the click area until the loading brings the area up.
        const int first = static_cast<int>(i) * 3;
        int part = 0;
        // The order icon, caption, area gives parts 0, 1 and 2, the numbering LinkControl and
        // DispatchLinkEvent expect.
        for (QWidget* w : std::initializer_list<QWidget*>{icon, caption, area}) {
            w->setMouseTracking(true);
            w->setCursor(Qt::PointingHandCursor);
            linkEvents_->Watch(w, first + part++);
        }
        this->*link.iconControl = icon;
        this->*link.caption = caption;
        this->*link.area = area;
    }
    // These three controls start hidden; nothing in this builder shows them.
    nvxIcon->hide();
    nvxLabel->hide();
    nvxImage->hide();
}
