#include "launcher/windows/msgbox/frmMsgBoxQZ.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <algorithm>

#include "launcher/core/language/LanguageTexts.h"
#include "launcher/windows/ButtonFaces.h"
#include "launcher/windows/ProgramIcon.h"
#include "launcher/windows/SkinPictures.h"
#include "launcher/windows/msgbox/modMsgBoxQZ.h"
#include "platform/machine/vb_errors.h"
#include "platform/machine/win32.h"
#include "platform/ui/stockicons.h"
#include "platform/ui/twips.h"

using plat::ui::MoveTwips;
using plat::ui::TwipsRect;
using plat::ui::TwipsToPixels;

namespace {

// Designed sizes, in twips.
constexpr double kIconTwips = 576;       // Picture1(1) to Picture1(6)
constexpr double kSmallIconTwips = 192;  // Picture1(7)
constexpr double kButtonWidth = 1305;
constexpr double kButtonHeight = 330;
constexpr double kCheckBoxHeight = 255;
const QColor kNavy(0x00, 0x00, 0x80);  // &H800000

double PictureTwips(int icon) { return icon == 7 ? kSmallIconTwips : kIconTwips; }

// The caption as drawn: "&" marks the access key and "&&" stands for one ampersand.
QString DrawnCaption(const QString& caption) {
    QString drawn;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] == QLatin1Char('&') && i + 1 < caption.size()) ++i;
        drawn += caption[i];
    }
    return drawn;
}

// The buttons keep their designed width whatever the language file puts on them: a caption
// that does not fit is drawn smaller, down to a size that is still legible, instead of being
// cut off at both ends.
void FitCaption(QPushButton* button, const QFont& designed) {
    constexpr int kMarginPx = 3;
    constexpr double kSmallestPoints = 6.0;
    QFont font = designed;
    const QString drawn = DrawnCaption(button->text());
    const int room = button->width() - 2 * kMarginPx;
    while (font.pointSizeF() > kSmallestPoints &&
           QFontMetrics(font).horizontalAdvance(drawn) > room)
        font.setPointSizeF(std::max(kSmallestPoints, font.pointSizeF() - 0.5));
    button->setFont(font);
}

QPixmap IconPicture(int icon) {
    const int px = TwipsToPixels(PictureTwips(icon));
    switch (icon) {
        case 1:
            return plat::ui::DrawStockIcon(plat::ui::StockIcon::Error, px);
        case 2:
            return plat::ui::DrawStockIcon(plat::ui::StockIcon::Question, px);
        case 3:
            return plat::ui::DrawStockIcon(plat::ui::StockIcon::Warning, px);
        case 4:
            return plat::ui::DrawStockIcon(plat::ui::StockIcon::Information, px);
        case 5:
            return plat::ui::DrawStockIcon(plat::ui::StockIcon::Stop, px);
        case 6:
            return DrawProgramIcon(px);
        default:
            return plat::ui::DrawStockIcon(plat::ui::StockIcon::SmallWarning, px);
    }
}

}  // namespace

// The pictures of the picture folder, read once per load so that a missing or broken file
// surfaces while the box is being prepared, not in a later event.
struct frmMsgBoxQZ::Skin {
    QPixmap background;
    ButtonFaces buttons;
};

frmMsgBoxQZ::frmMsgBoxQZ() {
    setObjectName(QStringLiteral("frmMsgBoxQZ"));
    // Fixed dialog border, no minimise or maximise box. The close box is there but refused.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setModal(true);

    SSPanBackGr = new QFrame(this);
    SSPanBackGr->setObjectName(QStringLiteral("SSPanBackGr"));
    SSPanBackGr->setFrameStyle(QFrame::Panel | QFrame::Raised);
    SSPanBackGr->setAutoFillBackground(true);
    SSPanBackGr->move(0, 0);

    for (int i = 1; i <= 7; ++i) {
        auto* image = Picture1.Add(i, new QLabel(this));
        image->setPixmap(IconPicture(i));
        MoveTwips(image, 0, 0, PictureTwips(i), PictureTwips(i));
        image->hide();
    }

    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setTextFormat(Qt::PlainText);  // messages carry paths and names, never markup
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label1->setAttribute(Qt::WA_TranslucentBackground);
    QPalette labelPalette = Label1->palette();
    labelPalette.setColor(QPalette::WindowText, kNavy);
    Label1->setPalette(labelPalette);

    for (int i = 0; i <= 3; ++i) {
        auto* face = ImgcmdButtons.Add(i, new QLabel(this));
        face->setScaledContents(true);
    }

    buttonEvents_ = new plat::ui::ControlArrayEvents(
        [this](int index, QEvent* event) {
            CallButtonStateHandler<frmMsgBoxQZ>(
                *this,
                {&frmMsgBoxQZ::Command1_GotFocus, &frmMsgBoxQZ::Command1_LostFocus,
                 &frmMsgBoxQZ::Command1_MouseDown, &frmMsgBoxQZ::Command1_MouseUp,
                 &frmMsgBoxQZ::Command1_MouseEnter, &frmMsgBoxQZ::Command1_MouseExit},
                index, event->type());
            return false;
        },
        this);
    for (int i = 0; i <= 3; ++i) {
        auto* button = Command1.Add(i, new QPushButton(this));
        // The face is the picture underneath; the button itself only carries the caption.
        button->setStyleSheet(
            QStringLiteral("QPushButton { background: transparent; border: none; padding: 0px; "
                           "color: #000080; }"));
        button->setFocusPolicy(Qt::StrongFocus);
        button->setAutoDefault(true);
        MoveTwips(button, 0, 0, kButtonWidth, kButtonHeight);
        connect(button, &QPushButton::clicked, this, [this, i] { Command1_Click(i); });
        buttonEvents_->Watch(button, i);
    }

    Checkbox1 = new QCheckBox(this);
    Checkbox1->setObjectName(QStringLiteral("Checkbox1"));
    Checkbox1->setAttribute(Qt::WA_TranslucentBackground);
    Checkbox1->hide();
}

frmMsgBoxQZ::~frmMsgBoxQZ() = default;

void frmMsgBoxQZ::ShowModal() {
    if (isVisible())
        throw plat::VbError(plat::vb::errFormAlreadyShown,
                            "Form already displayed; can't show modally", "frmMsgBoxQZ");
    Form_Load();
    // Owned by the window the user works in, so the box stays on top of it and out of the task
    // bar.
    QWidget* owner = QApplication::activeWindow();
    if (owner && owner != this && owner->windowHandle()) {
        winId();
        windowHandle()->setTransientParent(owner->windowHandle());
    }
    exec();
}

QSizeF frmMsgBoxQZ::SizeLabelToText(double widthLimit) {
    const QString text = QString::fromStdString(display_);
    Label1->setWordWrap(false);
    Label1->setText(text);
    QSize size = Label1->sizeHint();
    double widthTwips = plat::ui::PixelsToTwips(size.width());
    double heightTwips = plat::ui::PixelsToTwips(size.height());
    if (widthTwips > widthLimit) {
        // Too wide for half the screen: wrap at the limit and grow in height instead.
        widthTwips = widthLimit;
        Label1->setWordWrap(true);
        Label1->setText(text);
        const int widthPx = TwipsToPixels(widthLimit);
        size = QSize(widthPx, Label1->heightForWidth(widthPx));
        heightTwips = plat::ui::PixelsToTwips(size.height());
    }
    Label1->resize(size);
    // The label's own measures in twips: the wrapped width is the limit itself.
    return {widthTwips, heightTwips};
}

void frmMsgBoxQZ::Form_Load() {
    // Reloading gives the controls their designed state again.
    closingAllowed_ = false;
    Checkbox1->setChecked(false);
    unsetCursor();
    skin_ = std::make_unique<Skin>();
    skin_->background = LoadBmpPicture("bgrd1.bmp");
    skin_->buttons.Load();

    const QSizeF screen = plat::ui::ScreenSizeTwips();
    const QSizeF label = SizeLabelToText(LabelWidthLimit(screen.width()));

    setWindowTitle(QString::fromStdString(title_));

    MsgBoxLayoutInput in;
    in.screenWidth = screen.width();
    in.screenHeight = screen.height();
    in.labelWidth = label.width();
    in.labelHeight = label.height();
    in.buttons = buttons_;
    in.pictureSelect = pictureSelect_;
    if (pictureSelect_ > 0 && Picture1(pictureSelect_)) {
        in.pictureWidth = PictureTwips(pictureSelect_);
        in.pictureHeight = PictureTwips(pictureSelect_);
    } else {
        in.pictureSelect = 0;
    }
    in.clearMessage = clearMessage_;
    if (clearMessage_) {
        Checkbox1->setText(QString::fromStdString(GetXmlText("Meldung nicht mehr anzeigen", 0)));
        Checkbox1->show();
        in.checkBoxHeight = kCheckBoxHeight;
        in.checkBoxWidth = plat::ui::PixelsToTwips(Checkbox1->sizeHint().width());
    } else {
        Checkbox1->hide();
    }
    in.defaultSelect = defaultSelect_;
    layout_ = ComputeMsgBoxLayout(in);

    for (int i = 0; i <= 3; ++i) {
        const bool shown = layout_.place[i] > 0;
        Command1(i)->setVisible(shown);
        ImgcmdButtons(i)->setVisible(shown);
    }

    plat::ui::SetDialogOuterSizeTwips(this, layout_.windowWidth, layout_.windowHeight);
    MoveTwips(SSPanBackGr, 0, 0, layout_.panelWidth, layout_.panelHeight);

    Picture1.ForEach([](int, QLabel* image) { image->hide(); });
    if (in.pictureSelect > 0) {
        QLabel* icon = Picture1(in.pictureSelect);
        MoveTwips(icon, layout_.iconLeft, layout_.iconTop, in.pictureWidth, in.pictureHeight);
        icon->show();
    }

    Label1->move(TwipsToPixels(layout_.labelLeft), TwipsToPixels(layout_.labelTop));
    if (clearMessage_) {
        const int widthPx = Checkbox1->sizeHint().width();
        Checkbox1->setGeometry(TwipsToPixels(layout_.checkLeft), TwipsToPixels(layout_.checkTop),
                               widthPx, TwipsToPixels(kCheckBoxHeight));
    }

    for (int i = 0; i <= 3; ++i) {
        QPushButton* button = Command1(i);
        const QRect old = button->geometry();
        const int left = layout_.buttonLeft[i] ? TwipsToPixels(*layout_.buttonLeft[i]) : old.x();
        button->setGeometry(left, TwipsToPixels(layout_.buttonTop), old.width(), old.height());
        button->setText(QString::fromStdString(GetButtonCaption(buttons_[i])));
        FitCaption(button, font());
    }

    // The default button first, then the following indices in cyclic order.
    for (int k = 0; k < 3; ++k)
        setTabOrder(Command1(layout_.tabOrder[k]), Command1(layout_.tabOrder[k + 1]));
    setTabOrder(Command1(layout_.tabOrder[3]), Checkbox1);

    for (int i = 0; i <= 3; ++i) {
        ImgcmdButtons(i)->setGeometry(Command1(i)->geometry());
        SetFace(i, "bttnup1.bmp");
    }
    for (int index : layout_.tabOrder) {
        if (layout_.place[index] > 0) {
            Command1(index)->setFocus();
            break;
        }
    }

    plat::ui::MoveWindowTwips(this, layout_.windowLeft, layout_.windowTop);

    QPalette panel = SSPanBackGr->palette();
    panel.setBrush(QPalette::Window, QBrush(skin_->background));
    SSPanBackGr->setPalette(panel);
}

void frmMsgBoxQZ::Form_QueryUnload(bool& cancel) {
    // Only a button closes the box: the close box, Alt+F4 and the system menu do nothing.
    if (!closingAllowed_) cancel = true;
}

void frmMsgBoxQZ::SetFace(int index, const char* name) {
    QLabel* face = ImgcmdButtons(index);
    if (!face || !skin_) return;
    face->setPixmap(skin_->buttons.Picture(name));
    faceNames_.at(index) = name;
}

void frmMsgBoxQZ::StandardPointer() { unsetCursor(); }

void frmMsgBoxQZ::HandPointer() {
    if (skin_) setCursor(skin_->buttons.Hand());
}

void frmMsgBoxQZ::Command1_Click(int index) {
    geklickt_ = buttons_.at(index);
    if (Checkbox1->isChecked()) geklickt_ += 16;
    closingAllowed_ = true;
    Unload();
}

void frmMsgBoxQZ::Command1_GotFocus(int index) {
    StandardPointer();
    SetFace(index, "bttndn1.bmp");
}

void frmMsgBoxQZ::Command1_LostFocus(int index) {
    StandardPointer();
    SetFace(index, "bttnup1.bmp");
}

void frmMsgBoxQZ::Command1_MouseDown(int index) {
    HandPointer();
    SetFace(index, "bttndn1.bmp");
}

void frmMsgBoxQZ::Command1_MouseUp(int index) {
    // The pressed picture stays after the button comes up.
    StandardPointer();
    SetFace(index, "bttndn1.bmp");
}

void frmMsgBoxQZ::Command1_MouseEnter(int index) {
    HandPointer();
    SetFace(index, "bttnov1.bmp");
}

void frmMsgBoxQZ::Command1_MouseExit(int index) {
    StandardPointer();
    SetFace(index, "bttnup1.bmp");
}

void frmMsgBoxQZ::Unload() { close(); }

void frmMsgBoxQZ::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Posted, so that the hook runs inside the modal loop with the box on the screen.
    if (auto hook = MsgBoxShownHook()) QTimer::singleShot(0, this, [this, hook] { hook(*this); });
}

void frmMsgBoxQZ::closeEvent(QCloseEvent* event) {
    bool cancel = false;
    Form_QueryUnload(cancel);
    if (cancel) {
        event->ignore();
        return;
    }
    event->accept();
    done(0);
}

void frmMsgBoxQZ::reject() {
    // Esc asks to close like the close box does, and is refused the same way.
    close();
}
