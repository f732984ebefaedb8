/*
 * Draws the message icons as vector shapes into transparent square pixmaps. DrawStockIcon clears
 * the pixmap and turns on antialiasing. It scales the painter so that the 48-unit grid spans the
 * requested size, then calls the shape helpers for the chosen icon. The helpers share only that
 * painter and set the pen or brush they need before each stroke or fill. The disc icons draw their
 * white glyph after the disc, on top of it.
 */
#include "platform/ui/stockicons.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <cmath>

namespace plat::ui {

namespace {

// All shapes are drawn on a 48-unit grid and scaled to the requested size.
constexpr double kGrid = 48.0;

void Disc(QPainter& p, QColor light, QColor dark) {
    // The gradient's centre sits above and left of the disc's centre at 24,24, giving a highlight
    // there. Its radius of 30 reaches past the rim.
    QRadialGradient fill(QPointF(18, 16), 30);
    fill.setColorAt(0, light);
    fill.setColorAt(1, dark);
    // darker(140) divides the brightness by 1.4, so the outline is darker than the fill's darkest
    // colour.
    p.setPen(QPen(dark.darker(140), 1.5));
    p.setBrush(fill);
    p.drawEllipse(QRectF(3, 3, 42, 42));
}

void Cross(QPainter& p) {
    // The two diagonals cross at the disc's centre, 24,24.
    p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(16, 16), QPointF(32, 32));
    p.drawLine(QPointF(32, 16), QPointF(16, 32));
}

void QuestionMark(QPainter& p, QColor color) {
    p.setPen(QPen(color, 5.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The hook is only stroked: a brush left over from Disc would otherwise fill the area under
    // the curve.
    p.setBrush(Qt::NoBrush);
    QPainterPath hook;
    hook.moveTo(17, 18);
    hook.cubicTo(17, 9, 31, 9, 31, 17.5);
    hook.cubicTo(31, 23, 24, 23.5, 24, 29);
    p.drawPath(hook);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(24, 36.5), 3.3, 3.3);
}

void ExclamationMark(QPainter& p, QColor color, double top, double bottom, double dotY,
                     double width) {
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(24, top), QPointF(24, bottom));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    // The dot's radius follows the stroke width: width 6 gives a radius of 3.72, width 5 gives
    // 3.1.
    p.drawEllipse(QPointF(24, dotY), width * 0.62, width * 0.62);
}

QPolygonF Triangle() { return QPolygonF({QPointF(24, 3.5), QPointF(45, 42), QPointF(3, 42)}); }

void WarningTriangle(QPainter& p, bool plain) {
    QLinearGradient fill(0, 4, 0, 42);
    fill.setColorAt(0, QColor(255, 236, 110));
    fill.setColorAt(1, QColor(242, 190, 0));
    // The plain variant uses a thicker outline and a flat fill instead of the gradient.
    p.setPen(QPen(QColor(90, 70, 0), plain ? 4 : 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(plain ? QBrush(QColor(255, 214, 0)) : QBrush(fill));
    p.drawPolygon(Triangle());
    if (plain)
        ExclamationMark(p, Qt::black, 17, 29, 36, 6);
    else
        ExclamationMark(p, Qt::black, 16, 29, 35.5, 5);
}

void InformationBubble(QPainter& p) {
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(4, 4, 40, 32), 9, 9);
    QPainterPath tail;
    tail.moveTo(13, 33);
    tail.lineTo(10, 45);
    tail.lineTo(24, 34);
    tail.closeSubpath();
    // Uniting the tail with the rounded rectangle gives one outline, so the pen does not stroke
    // across the joint.
    bubble = bubble.united(tail);
    QLinearGradient fill(0, 4, 0, 44);
    fill.setColorAt(0, Qt::white);
    fill.setColorAt(1, QColor(214, 228, 248));
    p.setPen(QPen(QColor(30, 80, 170), 2));
    p.setBrush(fill);
    p.drawPath(bubble);
    const QColor blue(20, 70, 190);
    p.setPen(Qt::NoPen);
    p.setBrush(blue);
    p.drawEllipse(QPointF(24, 11.5), 3.2, 3.2);
    p.drawRoundedRect(QRectF(21, 17, 6, 14), 1.5, 1.5);
    p.drawRect(QRectF(18.5, 17, 5, 2.5));
    p.drawRect(QRectF(18.5, 28.5, 11, 2.5));
}

void StopSign(QPainter& p) {
    QPolygonF octagon;
    const double r = 21.5;
    for (int i = 0; i < 8; ++i) {
        // Starting at 22.5 degrees and stepping by 45 puts the octagon's edges flat at the top,
        // bottom and sides.
        const double a = (22.5 + 45.0 * i) * M_PI / 180.0;
        octagon << QPointF(24 + r * std::cos(a), 24 + r * std::sin(a));
    }
    p.setPen(QPen(QColor(120, 0, 0), 1.2));
    p.setBrush(QColor(205, 20, 20));
    p.drawPolygon(octagon);
    QPolygonF inner;
    for (const QPointF& pt : octagon)
        inner << QPointF(24 + (pt.x() - 24) * 0.86, 24 + (pt.y() - 24) * 0.86);
    p.setPen(QPen(Qt::white, 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawPolygon(inner);
    // The word is built from strokes so that it looks the same whatever fonts the machine has.
    p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    // The letters stand between y 19 and 29, with their middle bars at 24.
    const double top = 19, bottom = 29, mid = 24;
    QPainterPath s;  // S
    s.moveTo(12.5, top);
    s.lineTo(7.5, top);
    s.lineTo(7.5, mid);
    s.lineTo(12.5, mid);
    s.lineTo(12.5, bottom);
    s.lineTo(7.5, bottom);
    p.drawPath(s);
    p.drawLine(QPointF(14.5, top), QPointF(20.5, top));  // T
    p.drawLine(QPointF(17.5, top), QPointF(17.5, bottom));
    p.drawRect(QRectF(22.5, top, 5.5, bottom - top));  // O
    QPainterPath pp;                                   // P
    pp.moveTo(30.5, bottom + 1);
    pp.lineTo(30.5, top);
    pp.lineTo(36.5, top);
    pp.lineTo(36.5, mid);
    pp.lineTo(30.5, mid);
    p.drawPath(pp);
}

}  // namespace

QPixmap DrawStockIcon(StockIcon icon, int sizePx) {
    QPixmap pixmap(sizePx, sizePx);
    // A new QPixmap's contents are not defined, so it is cleared to transparent first.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // For example, at sizePx 32 the factor is 32/48, about 0.667, so the disc's 42 units become 28
    // pixels.
    p.scale(sizePx / kGrid, sizePx / kGrid);
    // No case handles other values, so any such value returns the cleared, transparent pixmap.
    switch (icon) {
        case StockIcon::Error:
            Disc(p, QColor(250, 90, 80), QColor(190, 20, 20));
            Cross(p);
            break;
        case StockIcon::Question:
            Disc(p, QColor(110, 160, 245), QColor(25, 75, 190));
            QuestionMark(p, Qt::white);
            break;
        case StockIcon::Warning:
            WarningTriangle(p, false);
            break;
        case StockIcon::Information:
            InformationBubble(p);
            break;
        case StockIcon::Stop:
            StopSign(p);
            break;
        case StockIcon::SmallWarning:
            WarningTriangle(p, true);
            break;
    }
    // Ends painting before the pixmap is returned.
    p.end();
    return pixmap;
}

}  // namespace plat::ui
