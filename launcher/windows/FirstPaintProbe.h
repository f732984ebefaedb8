#pragma once
// For the start-up benchmark: when the environment variable VELQUOR_FIRST_PAINT_LOG names a
// file, the program appends to it the moment its first window has been painted (CLOCK_MONOTONIC
// in nanoseconds, one line) and then quits, so that the benchmark can also take its peak memory.
// Without the variable nothing is installed. Header-only, so that the benchmark's empty window
// measures with the same probe.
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
            // Noted once the paint event has been handled and the window flushed.
            QTimer::singleShot(0, this, [this] {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                std::ofstream(log_, std::ios::app)
                    << (static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) << '\n';
                QCoreApplication::quit();
            });
        }
        return false;
    }

private:
    FirstPaintProbe(std::string log, QObject* parent) : QObject(parent), log_(std::move(log)) {}
    std::string log_;
    bool done_ = false;
};
