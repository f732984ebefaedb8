#include "launcher/windows/login/OkEndDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <QValidator>

#include "launcher/core/language/LanguageTexts.h"
#include "launcher/windows/UnhandledError.h"
#include "launcher/windows/login/ScramblePassword.h"
#include "launcher/windows/msgbox/modMsgBoxQZ.h"

namespace {

constexpr const char* kButtonStyle =
    "QPushButton { background: transparent; border: none; padding: 0px; color: #000080; }";  // &H800000

// A leaving of a field towards another control; the window losing the activation is none.
bool LeavesForAControl(Qt::FocusReason reason) {
    switch (reason) {
        case Qt::MouseFocusReason:
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason:
        case Qt::OtherFocusReason:
            return true;
        default:
            return false;
    }
}

// Forwards one field's events to a function; returns what it returns.
class FieldEvents : public QObject {
  public:
    FieldEvents(QObject* parent, std::function<bool(QEvent*)> handler)
        : QObject(parent), handler_(std::move(handler)) {}

  protected:
    bool eventFilter(QObject*, QEvent* event) override { return handler_(event); }

  private:
    std::function<bool(QEvent*)> handler_;
};

class AnsiValidator : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        return IsWindows1252Text(input.toStdString()) ? Acceptable : Invalid;
    }
};

}  // namespace

OkEndDialog::OkEndDialog(QWidget* owner) : QDialog(owner) {
    // Fixed dialog border without minimise or maximise box; the derived dialog decides on the
    // close box.
    setModal(true);
    faceNames_.fill("bttnup1.bmp");
}

OkEndDialog::~OkEndDialog() {
    // The controls go after this object's own members; their last events (the focus leaving a
    // control that is being destroyed) must not reach handlers that use those members.
    qDeleteAll(filters_);
}

void OkEndDialog::CreateButtons(QWidget* parent) {
    // The pictures lie under the buttons, which only carry the caption.
    for (int i = 0; i <= 1; ++i) {
        auto* face = ImgcmdOkEnd.Add(i, new QLabel(parent));
        face->setScaledContents(true);
    }
    auto* events = new plat::ui::ControlArrayEvents(
        [this](int index, QEvent* event) { return ButtonEvent(index, event); }, this);
    filters_.push_back(events);
    for (int i = 0; i <= 1; ++i) {
        auto* button = cmdOkEnd.Add(i, new QPushButton(parent));
        button->setStyleSheet(QString::fromLatin1(kButtonStyle));
        button->setFocusPolicy(Qt::StrongFocus);
        // No default button: Enter in a text field must not click one.
        button->setAutoDefault(false);
        button->setDefault(false);
        connect(button, &QPushButton::clicked, this, [this, i] {
            if (!closing_) RunTrapped([&] { cmdOkEnd_Click(i); });
        });
        events->Watch(button, i);
    }
}

void OkEndDialog::CaptionButtons() {
    cmdOkEnd(0)->setText(QStringLiteral("&OK"));
    cmdOkEnd(1)->setText(QString::fromStdString(GetXmlText("btnAbbrechen", 0)));
}

QLineEdit* OkEndDialog::NewPasswordField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QStringLiteral("Text1"));
    field->setEchoMode(QLineEdit::Password);
    field->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    field->setMaxLength(8);
    field->setValidator(new AnsiValidator(field));
    return field;
}

bool OkEndDialog::ButtonEvent(int index, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && dropNextPress_) {
        dropNextPress_ = false;
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        // Enter on a button that has the focus presses it, as on any Windows button.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            cmdOkEnd(index)->click();
            return true;
        }
        return false;
    }
    CallButtonStateHandler<OkEndDialog>(
        *this,
        {&OkEndDialog::cmdOkEnd_GotFocus, &OkEndDialog::cmdOkEnd_LostFocus,
         &OkEndDialog::cmdOkEnd_MouseDown, &OkEndDialog::cmdOkEnd_MouseUp,
         &OkEndDialog::cmdOkEnd_MouseEnter, &OkEndDialog::cmdOkEnd_MouseExit},
        index, event->type());
    return false;
}

void OkEndDialog::LoadButtonPictures() { faces_.Load(); }

void OkEndDialog::LayButtonFaces() {
    for (int i = 0; i <= 1; ++i) {
        ImgcmdOkEnd(i)->setGeometry(cmdOkEnd(i)->geometry());
        // Under its button, but above the dialog's background picture.
        ImgcmdOkEnd(i)->stackUnder(cmdOkEnd(i));
        SetFace(i, "bttnup1.bmp");
    }
}

void OkEndDialog::SetFace(int index, const char* name) {
    if (!faces_.Loaded()) return;
    ImgcmdOkEnd(index)->setPixmap(faces_.Picture(name));
    faceNames_.at(static_cast<std::size_t>(index)) = name;
}

void OkEndDialog::cmdOkEnd_GotFocus(int index) {
    unsetCursor();
    SetFace(index, "bttndn1.bmp");
}

void OkEndDialog::cmdOkEnd_LostFocus(int index) {
    unsetCursor();
    SetFace(index, "bttnup1.bmp");
}

void OkEndDialog::cmdOkEnd_MouseDown(int index) {
    if (faces_.Loaded()) setCursor(faces_.Hand());
    SetFace(index, "bttndn1.bmp");
}

void OkEndDialog::cmdOkEnd_MouseUp(int index) {
    unsetCursor();
    SetFace(index, "bttnup1.bmp");
}

void OkEndDialog::cmdOkEnd_MouseEnter(int index) {
    if (faces_.Loaded()) setCursor(faces_.Hand());
    SetFace(index, "bttnov1.bmp");
}

void OkEndDialog::cmdOkEnd_MouseExit(int index) {
    unsetCursor();
    SetFace(index, "bttnup1.bmp");
}

void OkEndDialog::Meldung(const std::string& text) {
    std::int32_t flags = 0;
    std::string title;
    NoteModalShown();
    ShowMessageBox(text, flags, title);
    ModalClosed();
}

void OkEndDialog::ModalClosed() {
    // The window under a closed modal one is the active window again, as the platform's window
    // manager does it; that activation moves the focus where the dialog wants it.
    if (isVisible() && !closing_) activateWindow();
}

bool OkEndDialog::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::WindowDeactivate:
            // Another window of the launcher took the activation: a modal one over this dialog
            // (also one that does not go through Meldung, such as a repair message). Another
            // program's window leaves this dialog the launcher's topmost modal window.
            if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this)
                modalOver_ = true;
            break;
        case QEvent::WindowActivate:
            if (modalOver_ && QApplication::activeModalWidget() == this) {
                modalOver_ = false;
                // Once the activation has settled, so that the focus the window system gives
                // back does not undo what the dialog does with it.
                QTimer::singleShot(0, this, [this] {
                    if (isVisible() && !closing_) RunTrapped([this] { Reactivated(); });
                });
            }
            break;
        default:
            break;
    }
    return QDialog::event(event);
}

void OkEndDialog::WatchLeaving(QLineEdit* field, std::function<void()> handler) {
    auto* filter = new FieldEvents(this, [this, handler = std::move(handler)](QEvent* event) {
        if (event->type() != QEvent::FocusOut || closing_) return false;
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (!LeavesForAControl(reason)) return false;
        const int modalsBefore = modalsShown_;
        RunTrapped(handler);
        if (reason == Qt::MouseFocusReason && (modalsShown_ != modalsBefore || closing_)) {
            // The press that moved the focus is delivered right after this; anything later is
            // a new click.
            dropNextPress_ = true;
            QTimer::singleShot(0, this, [this] { dropNextPress_ = false; });
        }
        return false;
    });
    field->installEventFilter(filter);
    filters_.push_back(filter);
}

void OkEndDialog::WatchKeyDown(QLineEdit* field, std::function<bool(int keyCode)> handler) {
    auto* filter = new FieldEvents(this, [handler = std::move(handler)](QEvent* event) {
        if (event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        // The key codes of the platform: Enter is 13 on the main block and the number pad.
        const int keyCode = key == Qt::Key_Return || key == Qt::Key_Enter ? 13 : key;
        bool handled = false;
        RunTrapped([&] { handled = handler(keyCode); });
        return handled;
    });
    field->installEventFilter(filter);
    filters_.push_back(filter);
}

void OkEndDialog::Unload() { close(); }

void OkEndDialog::closeEvent(QCloseEvent* event) {
    if (closing_) {
        event->accept();
        return;
    }
    bool cancel = false;
    closing_ = true;
    RunTrapped([&] { Form_QueryUnload(cancel); });
    if (cancel) {
        closing_ = false;
        event->ignore();
        return;
    }
    event->accept();
    done(0);
}

void OkEndDialog::reject() {
    // Esc: neither dialog has a cancel button.
}
