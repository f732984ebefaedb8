/*
 * Imitates the Windows MessageBox with a Qt dialog. The flag bits choose the buttons, the default
 * button, the icon and whether the box stays on top. MessageBox tries, in order: a test answerer,
 * a hand-back for root, a log file named by the environment, standard error when no box can be
 * shown, and finally the modal dialog. The answerer and the shown hook are shared under one mutex
 * and copied out before they run.
 */
#include "platform/ui/messagebox.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>

#include "platform/misc/misc.h"
#include "platform/security/handback.h"
#include "platform/ui/application.h"
#include "platform/ui/messagebox_dialog.h"
#include "platform/ui/stockicons.h"

namespace plat::ui {

namespace {

// The button type uses the low four flag bits, the icon the next four, and the default-button
// index the four above those.
constexpr int IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDTRYAGAIN = 10, IDCONTINUE = 11;
constexpr unsigned MB_TYPEMASK = 0xF, MB_ICONMASK = 0xF0, MB_DEFMASK = 0xF00;
constexpr unsigned MB_TOPMOST = 0x40000;

struct ButtonSet {
    std::vector<int> ids;
    int closeId;  // what Esc and the close box answer; 0: the box cannot be closed that way
};

// Only the type bits count: flags 0x24 (MB_YESNO with MB_ICONQUESTION) select case 4.
ButtonSet ButtonsOf(unsigned flags) {
    switch (flags & MB_TYPEMASK) {
        case 1:
            return {{IDOK, IDCANCEL}, IDCANCEL};
        case 2:
            return {{IDABORT, IDRETRY, IDIGNORE}, 0};
        case 3:
            return {{IDYES, IDNO, IDCANCEL}, IDCANCEL};
        case 4:
            return {{IDYES, IDNO}, 0};
        case 5:
            return {{IDRETRY, IDCANCEL}, IDCANCEL};
        case 6:
            return {{IDCANCEL, IDTRYAGAIN, IDCONTINUE}, IDCANCEL};
        default:
            return {{IDOK}, IDOK};  // MB_OK, and what Windows falls back to
    }
}

// The default-button bits count from zero. With Yes/No/Cancel, 0x100 picks IDNO; an index past the
// set, such as 0x200 with Yes/No, falls back to the first button, which always exists.
int DefaultIdOf(unsigned flags, const std::vector<int>& ids) {
    const unsigned index = (flags & MB_DEFMASK) >> 8;
    return index < ids.size() ? ids[index] : ids.front();
}

// Button texts follow the system's language, as Windows takes them from its own.
QString ButtonText(int id) {
    // Only the primary language (the low ten bits) picks the table, so all varieties of German,
    // French or Italian share one, and any other language gets English.
    const unsigned primary = plat::GetSystemDefaultLangID() & 0x3FF;
    struct Texts {
        const char* ok;
        const char* cancel;
        const char* abort;
        const char* retry;
        const char* ignore;
        const char* yes;
        const char* no;
        const char* tryAgain;
        const char* cont;
    };
    static const Texts de{"OK",  "Abbrechen", "&Abbrechen",        "&Wiederholen", "&Ignorieren",
                          "&Ja", "&Nein",     "&Erneut versuchen", "&Weiter"};
    static const Texts fr{"OK",   "Annuler", "&Abandonner",  "&Réessayer", "&Ignorer",
                          "&Oui", "&Non",    "&Recommencer", "&Continuer"};
    static const Texts it{"OK",  "Annulla", "&Interrompi", "&Riprova", "I&gnora",
                          "&Sì", "&No",     "&Riprova",    "&Continua"};
    static const Texts en{"OK",   "Cancel", "&Abort",     "&Retry",   "&Ignore",
                          "&Yes", "&No",    "&Try Again", "&Continue"};
    const Texts& t = primary == 0x07 ? de : primary == 0x0C ? fr : primary == 0x10 ? it : en;
    switch (id) {
        case IDOK:
            return QString::fromUtf8(t.ok);
        case IDCANCEL:
            return QString::fromUtf8(t.cancel);
        case IDABORT:
            return QString::fromUtf8(t.abort);
        case IDRETRY:
            return QString::fromUtf8(t.retry);
        case IDIGNORE:
            return QString::fromUtf8(t.ignore);
        case IDYES:
            return QString::fromUtf8(t.yes);
        case IDNO:
            return QString::fromUtf8(t.no);
        case IDTRYAGAIN:
            return QString::fromUtf8(t.tryAgain);
        case IDCONTINUE:
            return QString::fromUtf8(t.cont);
        default:
            return {};
    }
}

// These are function-local statics, so the lock, answerer and hook exist on first use whatever the
// order of static initialisation.
std::mutex& StateMutex() {
    static std::mutex m;
    return m;
}
MessageBoxAnswerer& Answerer() {
    static MessageBoxAnswerer a;
    return a;
}
std::function<void(detail::Win32MessageBox&)>& ShownHook() {
    static std::function<void(detail::Win32MessageBox&)> h;
    return h;
}

// Each line break becomes one backslash-n pair; a CR directly followed by LF counts as a single
// break, and a lone CR or LF as one each.
std::string OneLine(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
            out += "\\n";
        } else if (s[i] == '\n') {
            out += "\\n";
        } else {
            out += s[i];
        }
    }
    return out;
}

// Opens the file in append mode for each record. Returns false when opening or writing fails, and
// the caller then prints the record to standard error instead.
bool AppendRecord(const char* logPath, const std::string& record) {
    std::ofstream log(logPath, std::ios::binary | std::ios::app);
    if (!log) return false;
    log << record;
    log.flush();
    return static_cast<bool>(log);
}

}  // namespace

namespace detail {

Win32MessageBox::Win32MessageBox(const std::string& text, const std::string& caption,
                                 unsigned flags) {
    setObjectName(QStringLiteral("Win32MessageBox"));
    setWindowTitle(QString::fromStdString(caption));
    setModal(true);
    // CustomizeWindowHint drops the default title-bar buttons, so only the hints listed here, and
    // the close button added below, appear.
    Qt::WindowFlags wf = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::CustomizeWindowHint;
    const ButtonSet set = ButtonsOf(flags);
    ids_ = set.ids;
    closeId_ = set.closeId;
    defaultId_ = DefaultIdOf(flags, ids_);
    // Windows greys out the close box when the buttons offer no way to cancel.
    if (closeId_ != 0) wf |= Qt::WindowCloseButtonHint;
    if (flags & MB_TOPMOST) wf |= Qt::WindowStaysOnTopHint;
    setWindowFlags(wf);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* content = new QWidget(this);
    content->setAutoFillBackground(true);
    QPalette pal = content->palette();
    pal.setColor(QPalette::Window, Qt::white);
    content->setPalette(pal);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(24, 24, 24, 24);
    row->setSpacing(14);
    // Only the four exact icon values draw an icon; any other value in the icon bits shows the
    // text alone.
    const auto iconKind = flags & MB_ICONMASK;
    std::optional<StockIcon> stock;
    if (iconKind == MB_ICONHAND)
        stock = StockIcon::Error;
    else if (iconKind == MB_ICONQUESTION)
        stock = StockIcon::Question;
    else if (iconKind == MB_ICONEXCLAMATION)
        stock = StockIcon::Warning;
    else if (iconKind == MB_ICONASTERISK)
        stock = StockIcon::Information;
    if (stock) {
        icon_ = new QLabel(content);
        icon_->setObjectName(QStringLiteral("icon"));
        icon_->setPixmap(DrawStockIcon(*stock, 32));
        icon_->setFixedSize(32, 32);
        row->addWidget(icon_, 0, Qt::AlignTop);
    }
    text_ = new QLabel(content);
    text_->setObjectName(QStringLiteral("text"));
    text_->setTextFormat(Qt::PlainText);  // messages carry paths and names, never markup
    text_->setText(QString::fromStdString(text));
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setWordWrap(true);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        text_->setMaximumWidth(screen->availableGeometry().width() * 5 / 8);
    // The width of the longest unwrapped line, measured without wrap flags. Up to five eighths of
    // the screen, the label is at least this wide, so short messages are not wrapped early.
    const int natural =
        text_->fontMetrics().boundingRect(QRect(0, 0, 100000, 100000), 0, text_->text()).width();
    text_->setMinimumWidth(std::min(natural, text_->maximumWidth()));
    row->addWidget(text_, 1, Qt::AlignVCenter);
    outer->addWidget(content, 1);

    auto* band = new QWidget(this);
    auto* buttonRow = new QHBoxLayout(band);
    buttonRow->setContentsMargins(12, 10, 12, 10);
    buttonRow->addStretch(1);
    for (int id : ids_) {
        auto* button = new QPushButton(ButtonText(id), band);
        button->setObjectName(QStringLiteral("button_%1").arg(id));
        button->setMinimumWidth(88);
        button->setAutoDefault(true);
        connect(button, &QPushButton::clicked, this, [this, id] { Answer(id); });
        buttonRow->addWidget(button);
        buttons_.push_back(button);
    }
    outer->addWidget(band);
    outer->setSizeConstraint(QLayout::SetFixedSize);
    if (QPushButton* def = Button(defaultId_)) {
        def->setDefault(true);
        def->setFocus();
    }
}

// buttons_ is filled in the same order as ids_, so one position maps an id to its button; returns
// nullptr for an id outside the set.
QPushButton* Win32MessageBox::Button(int id) const {
    for (std::size_t i = 0; i < ids_.size(); ++i)
        if (ids_[i] == id) return buttons_[i];
    return nullptr;
}

// answered_ lets the close event that follows pass without answering a second time.
void Win32MessageBox::Answer(int id) {
    result_ = id;
    answered_ = true;
    done(id);
}

// The hook is copied under the lock and run without it; a hook set or cleared afterwards does not
// affect this box.
void Win32MessageBox::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (QPushButton* def = Button(defaultId_)) def->setFocus();
    std::function<void(Win32MessageBox&)> hook;
    {
        std::lock_guard lock(StateMutex());
        hook = ShownHook();
    }
    // Posted, so that the hook runs inside the modal loop, with the box on the screen.
    if (hook) QTimer::singleShot(0, this, [this, hook] { hook(*this); });
}

// An answered box closes. A box with no cancel answer (close id 0, as with Yes/No or
// Abort/Retry/Ignore) refuses to close. Otherwise, closing counts as the cancel answer.
void Win32MessageBox::closeEvent(QCloseEvent* event) {
    if (answered_) {
        event->accept();
        return;
    }
    if (closeId_ == 0) {
        event->ignore();
        return;
    }
    event->accept();
    Answer(closeId_);
}

// Esc reaches reject. Without a close id it does nothing, so the box stays open instead of ending
// as Rejected.
void Win32MessageBox::reject() {
    if (closeId_ != 0) Answer(closeId_);
}

void SetMessageBoxShownHook(std::function<void(Win32MessageBox&)> hook) {
    std::lock_guard lock(StateMutex());
    ShownHook() = std::move(hook);
}

}  // namespace detail

void SetMessageBoxAnswerer(MessageBoxAnswerer answerer) {
    std::lock_guard lock(StateMutex());
    Answerer() = std::move(answerer);
}

int MessageBox(const std::string& text, const std::string& caption, unsigned flags) {
    MessageBoxAnswerer answerer;
    bool hooked = false;
    {
        std::lock_guard lock(StateMutex());
        answerer = Answerer();
        // Here the hook is read only as a flag: while one is set, the dialog is built even when no
        // display is found.
        hooked = static_cast<bool>(ShownHook());
    }
    if (answerer) return answerer(MessageBoxRequest{text, caption, flags});

    const ButtonSet set = ButtonsOf(flags);
    const int defaultId = DefaultIdOf(flags, set.ids);

    // Root working for a user shows nothing on that user's display: the message goes back to
    // the user's own run, which shows it (ShowHandedBack).
    if (RunsOnCallersBehalf()) {
        HandBackToCaller({text, caption, flags});
        return defaultId;
    }

    // An empty value counts as unset. The box is built and polished but never shown, and the flags
    // are written in decimal, e.g. MB_YESNO with MB_ICONQUESTION as 36.
    if (const char* logPath = std::getenv("KESTROVAN_MESSAGEBOX_LOG"); logPath && *logPath) {
        // Built as it would be shown, so a box that cannot even be built fails here too.
        if (EnsureApplication()) {
            detail::Win32MessageBox box(text, caption, flags);
            box.ensurePolished();
        }
        const std::string record =
            OneLine(caption) + "|" + std::to_string(flags) + "|" + OneLine(text) + "\n";
        if (!AppendRecord(logPath, record)) std::cerr << record;
        return defaultId;
    }

    // Nobody to answer (no display and no test hook), or a program that runs a console
    // application only: the message goes to standard error.
    if ((!hooked && !DisplayAvailable()) || !EnsureApplication()) {
        // Also reached when EnsureApplication returns nullptr because only a QCoreApplication
        // runs.
        std::cerr << caption << ": " << text << std::endl;
        return defaultId;
    }
    detail::Win32MessageBox box(text, caption, flags);
    box.exec();
    // A box that ended without Answer leaves Result at 0, which becomes the default button.
    return box.Result() != 0 ? box.Result() : defaultId;
}

// Each message that came back goes through MessageBox itself, so in this run it meets the same
// answerer, log and display checks.
void ShowHandedBack(const std::string& output) {
    TakeHandedBack(output,
                   [](const HandedBackMessage& m) { MessageBox(m.text, m.caption, m.flags); });
}

}  // namespace plat::ui
