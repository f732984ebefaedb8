/*
 * Draws the launcher's icon into a square pixmap of any size, with all coordinates given on a
 * 48-unit grid.
 */
#include "launcher/windows/ProgramIcon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

QPixmap DrawProgramIcon(int sizePx) {
    QPixmap pixmap(sizePx, sizePx);
    // The transparent fill lets only the drawn shapes show.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Maps the 48-unit grid to the requested size: for 24 px, each unit becomes half a pixel.
    p.scale(sizePx / 48.0, sizePx / 48.0);
    // A declaration form: a sheet with a folded corner, lines of entries and a red seal.
    QPainterPath sheet;
    sheet.moveTo(8, 3);
    sheet.lineTo(31, 3);
    sheet.lineTo(40, 12);
    sheet.lineTo(40, 45);
    sheet.lineTo(8, 45);
    sheet.closeSubpath();
    QLinearGradient paper(0, 3, 0, 45);
    paper.setColorAt(0, Qt::white);
    paper.setColorAt(1, QColor(225, 232, 242));
    p.setPen(QPen(QColor(60, 80, 120), 1.5));
    p.setBrush(paper);
    p.drawPath(sheet);
    p.setBrush(QColor(200, 210, 228));
    // The fold is filled darker over the sheet's cut corner from (31,3) to (40,12).
    p.drawPolygon(QPolygonF({QPointF(31, 3), QPointF(31, 12), QPointF(40, 12)}));
    p.setPen(QPen(QColor(90, 120, 170), 2));
    // Four entry lines, at y = 17, 21, 25 and 29.
    for (int y = 17; y <= 29; y += 4) p.drawLine(QPointF(13, y), QPointF(35, y));
    p.setPen(QPen(QColor(120, 0, 0), 1));
    p.setBrush(QColor(210, 25, 30));
    p.drawRoundedRect(QRectF(24, 31, 14, 14), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // These two white bars form a cross centred on the seal at (31,38).
    p.drawRect(QRectF(29.5, 33.5, 3, 9));
    p.drawRect(QRectF(26.5, 36.5, 9, 3));
    // The painter must end before the pixmap is returned, while it still paints on it.
    p.end();
    return pixmap;
}
