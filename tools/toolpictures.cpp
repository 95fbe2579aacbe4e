/*
 * Draws the button icons and the banner in code with QPainter. The two icons start from a
 * transparent canvas, so the button shows around the shape, while the banner paints its whole area
 * itself. Later shapes cover earlier ones, so the order of the calls matters.
 */
#include "toolpictures.h"

#include "shell/pictures.h"

#include "platform/fonts.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace tools::pictures {
namespace {

QPixmap canvas(int w, int h)
{
    QPixmap pixmap(w, h);
    // A new QPixmap has undefined pixels until it is filled.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

} // namespace

QIcon closeButton()
{
    // A green tick: done here, back to the chat.
    QPixmap pixmap = canvas(28, 24);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath tick;
    tick.moveTo(4, 13);
    tick.lineTo(11, 20);
    tick.lineTo(24, 4);
    // The same path is stroked twice: 5 wide in dark green, then 3 wide in light green, which
    // leaves a dark rim of 1 on each side.
    p.setPen(QPen(QColor(0x00, 0x60, 0x00), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(tick);
    p.setPen(QPen(QColor(0x30, 0xB0, 0x30), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(tick);
    return QIcon(pixmap);
}

QIcon saveButton()
{
    // A floppy disk, the save sign the menus use too, drawn large.
    QPixmap pixmap = canvas(56, 56);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x10, 0x20, 0x50), 2));
    p.setBrush(QColor(0x28, 0x48, 0x98));
    p.drawRoundedRect(QRectF(4, 4, 48, 48), 4, 4);
    p.setBrush(QColor(0xE8, 0xE8, 0xE0));
    p.drawRect(QRectF(12, 6, 32, 18));
    p.setBrush(QColor(0x28, 0x48, 0x98));
    p.drawRect(QRectF(34, 9, 6, 12));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(10, 30, 36, 20));
    p.setPen(QPen(QColor(0x80, 0x80, 0x90), 1.5));
    // Three lines, at y = 36, 41 and 46, inside the white label that spans 30 to 50.
    for (int y = 36; y <= 46; y += 5)
        p.drawLine(QPointF(14, y), QPointF(42, y));
    return QIcon(pixmap);
}

QPixmap aboutPicture()
{
    QPixmap pixmap(297, 81);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 297, 81);
    sky.setColorAt(0, QColor(0x08, 0x18, 0x48));
    sky.setColorAt(1, QColor(0x10, 0x60, 0x90));
    // Covers every pixel, so this pixmap needs no transparent fill first.
    p.fillRect(pixmap.rect(), sky);
    p.drawPixmap(14, 8, shell::pictures::programIcon().pixmap(64, 64));
    QFont title = platform::windowsFont(QStringLiteral("Arial"), 30, true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRect(92, 8, 200, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Vortenix"));
    // Copies the title's font to keep its family, then changes only size and weight.
    QFont line(title);
    line.setPixelSize(13);
    line.setBold(false);
    p.setFont(line);
    p.setPen(QColor(0xB8, 0xD8, 0xF0));
    p.drawText(QRect(94, 48, 200, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("чат локальной сети"));
    return pixmap;
}

} // namespace tools::pictures
