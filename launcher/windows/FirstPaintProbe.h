#pragma once
// For the start-up benchmark: when the environment variable VELQUOR_FIRST_PAINT_LOG names a
// file, the program appends to it the moment its first window has been painted (CLOCK_MONOTONIC
// in nanoseconds) and that window's object name, on one line, and then ends at once, so that the
// benchmark can also take its peak memory. Without the variable nothing is installed. Header-only,
// so that the benchmark's yardstick windows measure with the same probe.
//
// When VELQUOR_WIDGET_TREE_LOG names a file too, the probe writes into it, after the moment, the
// painted window's widgets as the benchmark's same-content window rebuilds them: one line each,
// tab-separated, parents before their children.
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "launcher/windows/selection/ImageControl.h"

class FirstPaintProbe : public QObject {
  public:
    // Installs the probe on the application when the variable is set.
    static void InstallIfAsked(QApplication& app) {
        const char* log = std::getenv("VELQUOR_FIRST_PAINT_LOG");
        if (!log || !*log) return;
        app.installEventFilter(new FirstPaintProbe(log, &app));
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!done_ && event->type() == QEvent::Paint && watched->isWidgetType()) {
            done_ = true;
            QWidget* window = static_cast<QWidget*>(watched)->window();
            window_ = window->objectName().toStdString();
            // Noted once the paint event has been handled and the window flushed.
            QTimer::singleShot(0, this, [this, window] {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                {
                    std::ofstream out(log_, std::ios::app);
                    out << (static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) << ' '
                        << window_ << '\n';
                }
                if (const char* tree = std::getenv("VELQUOR_WIDGET_TREE_LOG"); tree && *tree) {
                    std::ofstream out(tree);
                    WriteTree(out, window, 0);
                }
                // The first window may be a modal dialog shown before the application's event
                // loop runs (the login), where quitting the application would not end it.
                std::_Exit(0);
            });
        }
        return false;
    }

  private:
    // depth, kind, x, y, width, height, shown, bold, point size, underline, text colour (#rrggbb),
    // picture (a file of the picture folder, "drawn" for a picture of the program's own,
    // "background" for a panel's own background picture, or "-"), background colour when the
    // widget fills its background (#rrggbb, else "-"), style sheet ("-" for none), text (line
    // breaks and tabs as blanks).
    static void WriteTree(std::ofstream& out, QWidget* widget, int depth) {
        const char* kind = "widget";
        QString text;
        if (dynamic_cast<ImageControl*>(widget)) {
            kind = "image";
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            kind = "label";
            text = label->text();
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            kind = "button";
            text = button->text();
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            kind = "combo";
            for (int i = 0; i < combo->count(); ++i) text += (i ? "|" : "") + combo->itemText(i);
            text = QString::number(combo->currentIndex()) + "|" + text;
        } else if (qobject_cast<QFrame*>(widget)) {
            kind = "frame";
        }
        std::string picture = "-";
        if (auto* label = qobject_cast<QLabel*>(widget); label && !label->pixmap().isNull()) {
            const QString file = widget->property("PictureFile").toString();
            picture = file.isEmpty() ? "drawn" : file.toStdString();
        }
        // A panel that draws its own background picture (its children only inherit the brush).
        if (widget->testAttribute(Qt::WA_OpaquePaintEvent) &&
            widget->palette().window().style() == Qt::TexturePattern)
            picture = "background";
        text.replace('\t', ' ').replace('\n', ' ');
        const QRect g = widget->geometry();
        const QFont font = widget->font();
        out << depth << '\t' << kind << '\t' << g.x() << '\t' << g.y() << '\t' << g.width() << '\t'
            << g.height() << '\t' << (widget->isVisible() ? 1 : 0) << '\t' << (font.bold() ? 1 : 0)
            << '\t' << font.pointSize() << '\t' << (font.underline() ? 1 : 0) << '\t'
            << widget->palette().color(QPalette::WindowText).name().toStdString() << '\t' << picture
            << '\t'
            << (widget->autoFillBackground()
                    ? widget->palette().color(QPalette::Window).name().toStdString()
                    : std::string("-"))
            << '\t'
            << (widget->styleSheet().isEmpty() ? std::string("-")
                                               : widget->styleSheet().toStdString())
            << '\t' << text.toStdString() << '\n';
        // A combo box's own parts come with it.
        if (qobject_cast<QComboBox*>(widget)) return;
        for (QObject* child : widget->children())
            if (child->isWidgetType()) WriteTree(out, static_cast<QWidget*>(child), depth + 1);
    }

    FirstPaintProbe(std::string log, QObject* parent) : QObject(parent), log_(std::move(log)) {}
    std::string log_;
    std::string window_;
    bool done_ = false;
};
