#pragma once
// An image control of the forms: its picture stretched to its size, drawn the same whether the
// control is enabled or not (a disabled canton button keeps its own picture, it is not greyed).
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>

class ImageControl : public QLabel {
  public:
    explicit ImageControl(QWidget* parent) : QLabel(parent) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        const QPixmap picture = pixmap();
        if (picture.isNull()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(rect(), picture);
    }
};
