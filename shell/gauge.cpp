#include "gauge.h"

#include <QPainter>

PercentGauge::PercentGauge(QWidget *parent)
    : QWidget(parent)
{
}

void PercentGauge::setProgress(int percent)
{
    m_progress = qBound(0, percent, 100);
    update();
}

void PercentGauge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QRect inner = rect().adjusted(1, 1, -1, -1);
    // The border is grey so the gauge stands out on the black splash.
    p.fillRect(rect(), QColor(0x80, 0x80, 0x80));
    p.fillRect(inner, Qt::white);
    const QRect filled(inner.left(), inner.top(), inner.width() * m_progress / 100, inner.height());
    p.fillRect(filled, Qt::black);
    const QString text = QStringLiteral("%1%").arg(m_progress);
    QFont font = p.font();
    font.setBold(true);
    p.setFont(font);
    // The figure reads on both parts: white over the bar, black beside it.
    p.setClipRect(filled);
    p.setPen(Qt::white);
    p.drawText(inner, Qt::AlignCenter, text);
    p.setClipRect(inner.adjusted(filled.width(), 0, 0, 0));
    p.setPen(Qt::black);
    p.drawText(inner, Qt::AlignCenter, text);
}
