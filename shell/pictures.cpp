/*
 * Paints the program's small graphics with QPainter and returns them as pixmaps or icons. No
 * picture is kept between calls, so each call paints afresh. Shapes are laid back to front, a
 * later one covering an earlier one, on the transparent pixmap from canvas() or, for the splash,
 * on black. bubble() serves the icon functions and the splash, monitor() the two network pictures.
 * QPixmap needs a running QGuiApplication, so these functions must not be called before one
 * exists.
 */
#include "pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace shell::pictures {
namespace {

// A new QPixmap has undefined contents, so it must be filled before painting. The transparent fill
// also gives it the alpha channel that antialiased edges need to blend with what lies behind.
QPixmap canvas(int w, int h)
{
    QPixmap pixmap(w, h);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// Leaves its own pen and brush set in the caller's painter, so a caller must choose its pen again
// before drawing more. The glass is inset by 2.5 on each side: a 22 by 17 screen gets 17 by 12 of
// glass. The stand adds 5 units below the screen.
void monitor(QPainter &p, const QRectF &screen, const QColor &glass)
{
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.2));
    p.setBrush(QColor(0xB8, 0xB8, 0xB0));
    p.drawRoundedRect(screen, 2, 2);
    p.setBrush(glass);
    p.drawRect(screen.adjusted(2.5, 2.5, -2.5, -2.5));
    const QPointF base(screen.center().x(), screen.bottom());
    p.setBrush(QColor(0x90, 0x90, 0x88));
    p.drawRect(QRectF(base.x() - 2, base.y(), 4, 3));
    p.drawRect(QRectF(base.x() - 6, base.y() + 3, 12, 2));
}

// The shape is laid out on a 32-unit grid and scaled by the painter, pen widths and gradient
// included: size 48 gives a factor of 1.5, size 16 a factor of 0.5. size must be positive, as a
// null pixmap can't be painted on.
QPixmap bubble(int size)
{
    QPixmap pixmap = canvas(size, size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 32.0, size / 32.0);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(2, 3, 28, 20), 7, 7);
    QPainterPath tail;
    tail.moveTo(8, 21);
    tail.lineTo(6, 30);
    tail.lineTo(16, 22);
    // Merging the tail into the body gives one outline; drawn as two paths, a line would run
    // across the place where they meet.
    shape = shape.united(tail);
    QLinearGradient fill(0, 0, 0, 32);
    fill.setColorAt(0, QColor(0x50, 0xA0, 0xFF));
    fill.setColorAt(1, QColor(0x10, 0x40, 0xB0));
    p.setPen(QPen(QColor(0x08, 0x20, 0x60), 1.5));
    p.setBrush(fill);
    p.drawPath(shape);
    p.setPen(QPen(Qt::white, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(10, 8), QPointF(16, 18), QPointF(22, 8)}));
    return pixmap;
}

} // namespace

QIcon programIcon()
{
    QIcon icon;
    for (int size : {16, 32})
        icon.addPixmap(bubble(size));
    return icon;
}

QPixmap programIconPicture(int size)
{
    return bubble(size);
}

QPixmap splashPicture()
{
    QPixmap pixmap(193, 145);
    pixmap.fill(Qt::black);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Beyond the radius of 90 the gradient continues in its last colour, black, so the corners
    // show no edge.
    QRadialGradient glow(96, 60, 90);
    glow.setColorAt(0, QColor(0x18, 0x38, 0x70));
    glow.setColorAt(1, Qt::black);
    p.fillRect(pixmap.rect(), glow);
    // The 48-pixel bubble at x 72 leaves 72 pixels on its left and 73 on its right.
    p.drawPixmap(72, 14, bubble(48));
    QFont title = p.font();
    title.setPixelSize(26);
    title.setBold(true);
    p.setFont(title);
    p.setPen(QColor(0xE8, 0xF0, 0xFF));
    p.drawText(QRect(0, 66, 193, 34), Qt::AlignCenter, QStringLiteral("Vortenix"));
    QFont small = p.font();
    small.setPixelSize(12);
    // This font is copied from the painter after the title font was set, so bold has to be turned
    // off again.
    small.setBold(false);
    p.setFont(small);
    p.setPen(QColor(0x90, 0xB0, 0xE0));
    p.drawText(QRect(0, 100, 193, 18), Qt::AlignCenter, QStringLiteral("чат локальной сети  v1.8"));
    p.setPen(QColor(0xF0, 0xD0, 0x60));
    p.drawText(QRect(0, 122, 193, 18), Qt::AlignCenter, QStringLiteral("нажмите, чтобы войти"));
    return pixmap;
}

QPixmap sendButton()
{
    QPixmap pixmap = canvas(30, 26);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // A paper plane flying to the right.
    QPainterPath wing;
    wing.moveTo(2, 12);
    wing.lineTo(28, 3);
    wing.lineTo(19, 23);
    wing.lineTo(14, 15);
    // Closing the path makes the pen draw the last edge too; the fill closes by itself, the
    // outline does not.
    wing.closeSubpath();
    p.setPen(QPen(QColor(0x10, 0x30, 0x70), 1.3));
    p.setBrush(QColor(0xE8, 0xF0, 0xFF));
    p.drawPath(wing);
    p.setBrush(QColor(0x60, 0x90, 0xD8));
    QPainterPath fold;
    fold.moveTo(14, 15);
    fold.lineTo(28, 3);
    fold.lineTo(12, 21);
    fold.closeSubpath();
    p.drawPath(fold);
    return pixmap;
}

QPixmap newsButton()
{
    QPixmap pixmap = canvas(36, 26);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1.2));
    p.setBrush(QColor(0xF8, 0xF6, 0xEA));
    p.drawRect(QRectF(4.5, 2.5, 28, 21));
    p.setBrush(QColor(0xC0, 0x20, 0x20));
    p.drawRect(QRectF(7.5, 5.5, 22, 4));
    p.setPen(QPen(QColor(0x50, 0x50, 0x50), 1));
    // Gives rows at 12, 15, 18 and 21. The added half centres the one-wide pen on a pixel row,
    // which keeps the lines sharp under antialiasing.
    for (int y = 12; y <= 21; y += 3) {
        p.drawLine(QPointF(7.5, y + 0.5), QPointF(17, y + 0.5));
        p.drawLine(QPointF(20, y + 0.5), QPointF(29.5, y + 0.5));
    }
    return pixmap;
}

QPixmap lanOffline()
{
    QPixmap pixmap = canvas(33, 33);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    monitor(p, QRectF(5.5, 4.5, 22, 17), QColor(0x20, 0x28, 0x38));
    // Set after monitor(), which changes the pen. The strokes cross at (16.5, 13), the middle of
    // the glass.
    p.setPen(QPen(QColor(0xE0, 0x10, 0x10), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(11, 8), QPointF(22, 18));
    p.drawLine(QPointF(22, 8), QPointF(11, 18));
    return pixmap;
}

QPixmap lanOnline()
{
    QPixmap pixmap = canvas(33, 33);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x10, 0xA0, 0x20), 2.2));
    // Drawn before the monitors so that the right one's foot covers the cable's end. The ends, x 9
    // and 24, are the monitors' centres, and the dot at 16.5 sits halfway.
    p.drawLine(QPointF(9, 27), QPointF(24, 27));
    monitor(p, QRectF(1.5, 3.5, 15, 12), QColor(0x40, 0xA0, 0xE0));
    monitor(p, QRectF(16.5, 11.5, 15, 12), QColor(0x40, 0xA0, 0xE0));
    p.setBrush(QColor(0x20, 0xD0, 0x30));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(16.5, 27), 3, 3);
    return pixmap;
}

// The grey outline pen holds unless a case sets another. Edges at .5 let a one-wide line fill
// whole pixels. There is no default case, so an enumerator added without a case here would give a
// blank icon.
QIcon menu(MenuPicture which)
{
    QPixmap pixmap = canvas(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QPen outline(QColor(0x30, 0x30, 0x30), 1);
    p.setPen(outline);
    switch (which) {
    case MenuPicture::Connect:
    case MenuPicture::Disconnect: {
        const bool on = which == MenuPicture::Connect;
        p.setBrush(on ? QColor(0x20, 0xB0, 0x30) : QColor(0xD0, 0x20, 0x20));
        p.drawRoundedRect(QRectF(1.5, 5.5, 6, 5), 1, 1);
        // The left half ends at 7.5. For Connect the right half starts there and touches it; for
        // Disconnect it starts at 9.5, which leaves a gap of 2.
        p.drawRoundedRect(QRectF(on ? 7.5 : 9.5, 5.5, 6, 5), 1, 1);
        p.drawLine(QPointF(13.5, 8), QPointF(15.5, 8));
        p.drawLine(QPointF(0, 8), QPointF(1.5, 8));
        break;
    }
    case MenuPicture::Save:
        p.setBrush(QColor(0x30, 0x50, 0xA0));
        p.drawRect(QRectF(1.5, 1.5, 13, 13));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(4.5, 1.5, 7, 5));
        p.setBrush(QColor(0xC0, 0xC0, 0xC0));
        p.drawRect(QRectF(4.5, 9.5, 7, 5));
        break;
    case MenuPicture::Print:
        p.setBrush(Qt::white);
        p.drawRect(QRectF(4.5, 1.5, 7, 5));
        p.setBrush(QColor(0x90, 0x90, 0x90));
        p.drawRoundedRect(QRectF(1.5, 6.5, 13, 6), 1, 1);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(4.5, 10.5, 7, 4));
        break;
    case MenuPicture::Exit:
        p.setBrush(QColor(0xA0, 0x60, 0x30));
        p.drawRect(QRectF(3.5, 1.5, 8, 13));
        p.setPen(QPen(QColor(0xD0, 0x10, 0x10), 2));
        p.drawLine(QPointF(8, 8), QPointF(15, 8));
        p.drawLine(QPointF(12, 5), QPointF(15, 8));
        p.drawLine(QPointF(12, 11), QPointF(15, 8));
        break;
    case MenuPicture::Autopilot:
        p.setBrush(QColor(0x90, 0x90, 0xA0));
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(5.5, 5.5, 5, 5));
        p.drawLine(QPointF(8, 1.5), QPointF(8, 5.5));
        p.drawLine(QPointF(1.5, 8), QPointF(5.5, 8));
        p.drawLine(QPointF(10.5, 8), QPointF(14.5, 8));
        break;
    case MenuPicture::Address:
        p.setBrush(QColor(0x40, 0x90, 0xE0));
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(5, 1.5, 6, 13));
        p.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
        break;
    case MenuPicture::Nick:
        p.setBrush(QColor(0xF0, 0xC0, 0x90));
        p.drawEllipse(QRectF(5, 1.5, 6, 6));
        p.setBrush(QColor(0x1E, 0x5A, 0xA8));
        p.drawRoundedRect(QRectF(2.5, 8.5, 11, 7), 3, 3);
        break;
    case MenuPicture::Sound: {
        p.setBrush(QColor(0x50, 0x50, 0x50));
        QPolygonF speaker({QPointF(1.5, 6), QPointF(4.5, 6), QPointF(8.5, 2.5), QPointF(8.5, 13.5),
                           QPointF(4.5, 10), QPointF(1.5, 10)});
        p.drawPolygon(speaker);
        p.setBrush(Qt::NoBrush);
        // Qt counts arc angles in sixteenths of a degree, from three o'clock and counterclockwise.
        // Starting at -60 and spanning 120 ends at +60, so the arc opens evenly to the right.
        p.drawArc(QRectF(6, 4, 6, 8), -60 * 16, 120 * 16);
        p.drawArc(QRectF(5, 1.5, 10, 13), -60 * 16, 120 * 16);
        break;
    }
    case MenuPicture::Autostart: {
        p.setBrush(QColor(0x20, 0xA0, 0x40));
        QPolygonF arrow({QPointF(3, 2), QPointF(14, 8), QPointF(3, 14)});
        p.drawPolygon(arrow);
        break;
    }
    case MenuPicture::Clear:
        p.setBrush(QColor(0xF0, 0x80, 0xA0));
        p.drawRoundedRect(QRectF(2.5, 6.5, 11, 6), 1, 1);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(2.5, 6.5, 4, 6));
        break;
    case MenuPicture::Colors:
        p.setBrush(QColor(0xE8, 0xD0, 0xA0));
        p.drawEllipse(QRectF(1.5, 2.5, 13, 11));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::red);
        p.drawEllipse(QPointF(5, 6), 1.6, 1.6);
        p.setBrush(Qt::blue);
        p.drawEllipse(QPointF(9, 5), 1.6, 1.6);
        p.setBrush(QColor(0, 0xA0, 0));
        p.drawEllipse(QPointF(11, 9), 1.6, 1.6);
        break;
    case MenuPicture::SendFile:
        p.setBrush(Qt::white);
        p.drawRect(QRectF(2.5, 1.5, 9, 13));
        p.setPen(QPen(QColor(0x20, 0x60, 0xD0), 2));
        p.drawLine(QPointF(7, 10), QPointF(15, 10));
        p.drawLine(QPointF(12, 7), QPointF(15, 10));
        p.drawLine(QPointF(12, 13), QPointF(15, 10));
        break;
    case MenuPicture::Notebook:
        p.setBrush(QColor(0x90, 0x40, 0x20));
        p.drawRect(QRectF(2.5, 1.5, 11, 13));
        p.setBrush(QColor(0xF8, 0xF0, 0xD8));
        p.drawRect(QRectF(5.5, 3.5, 6, 9));
        break;
    case MenuPicture::About:
        p.setBrush(QColor(0x20, 0x60, 0xD0));
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.setPen(QPen(Qt::white, 2));
        p.drawLine(QPointF(8, 7), QPointF(8, 12));
        p.drawPoint(QPointF(8, 4.5));
        break;
    }
    // The painter would otherwise stay active until the function returns, and QIcon must copy the
    // pixmap only after painting has ended.
    p.end();
    return QIcon(pixmap);
}

} // namespace shell::pictures
