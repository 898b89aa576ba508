/*
 * Draws the tray pictures in code. Picture fills a transparent 16 x 16 pixmap, may paint a rounded
 * background, draws the module over it with DrawModule, may add a red crossed circle, and wraps
 * the result in a QIcon. MakeTrayPictures builds the four pictures in index order.
 */
#include "app/TrayPictures.h"

#include <QPainter>
#include <QPixmap>

namespace {

constexpr int kSide = 16;

// A handset-sized module: the body, its display and the antenna.
void DrawModule(QPainter& painter)
{
    painter.setPen(QPen(Qt::black, 1));
    painter.drawLine(11, 1, 11, 4);
    painter.setBrush(QColor(70, 70, 80));
    painter.drawRect(4, 4, 8, 11);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(150, 220, 120));
    painter.drawRect(6, 6, 5, 3);
    painter.setBrush(QColor(200, 200, 200));
    // The keypad is a 2 x 2 grid of 2 x 1 keys at x 6 and 9, y 10 and 12.
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 2; ++column)
            painter.drawRect(6 + 3 * column, 10 + 2 * row, 2, 1);
    }
}

// A default, invalid QColor means no background, so the transparent fill shows through.
QIcon Picture(const QColor& background, bool crossed)
{
    QPixmap pixmap(kSide, kSide);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    if (background.isValid()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(background);
        painter.drawRoundedRect(0, 0, kSide, kSide, 3, 3);
    }
    DrawModule(painter);
    if (crossed) {
        // Antialiasing is switched on only after the module is drawn, so its rectangles stay
        // sharp.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(220, 0, 0), 2));
        painter.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        painter.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
    }
    // Painting is ended before the pixmap goes into the icon, rather than when the painter is
    // destroyed at return.
    painter.end();
    return QIcon(pixmap);
}

}  // namespace

std::array<QIcon, 4> MakeTrayPictures()
{
    return {Picture(QColor(), false), Picture(QColor(0, 220, 230), false), Picture(QColor(230, 30, 30), false),
            Picture(QColor(), true)};
}
