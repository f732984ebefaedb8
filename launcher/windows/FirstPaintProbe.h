#pragma once
// For the start-up benchmark: when the environment variable VELQUOR_FIRST_PAINT_LOG names a
// file, the program appends to it the moment its first window has been painted (CLOCK_MONOTONIC
// in nanoseconds) and that window's object name, on one line, and then ends at once, so that the
// benchmark can also take its peak memory. Without the variable nothing is installed. Header-only,
// so that the benchmark's empty window measures with the same probe.
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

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
            window_ = static_cast<QWidget*>(watched)->window()->objectName().toStdString();
            // Noted once the paint event has been handled and the window flushed.
            QTimer::singleShot(0, this, [this] {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                {
                    std::ofstream out(log_, std::ios::app);
                    out << (static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) << ' '
                        << window_ << '\n';
                }
                // The first window may be a modal dialog shown before the application's event
                // loop runs (the login), where quitting the application would not end it.
                std::_Exit(0);
            });
        }
        return false;
    }

  private:
    FirstPaintProbe(std::string log, QObject* parent) : QObject(parent), log_(std::move(log)) {}
    std::string log_;
    std::string window_;
    bool done_ = false;
};
