#include "gauge.h"

#include "platform/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

namespace {

// A screen reader reads the gauge as a native progress bar: its value and
// the percentage it shows.
class GaugeAccessible : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit GaugeAccessible(PercentGauge *gauge) : QAccessibleWidget(gauge, QAccessible::ProgressBar) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return QStringLiteral("%1%").arg(gauge()->progress());
        return QAccessibleWidget::text(t);
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QVariant currentValue() const override { return gauge()->progress(); }
    void setCurrentValue(const QVariant &) override {} // shown, not set by the user
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    PercentGauge *gauge() const { return static_cast<PercentGauge *>(widget()); }
};

} // namespace

PercentGauge::PercentGauge(QWidget *parent)
    : QWidget(parent)
{
    platform::installAccessibleInterface<PercentGauge, GaugeAccessible>();
}

void PercentGauge::setProgress(int percent)
{
    const int progress = qBound(0, percent, 100);
    if (progress == m_progress)
        return;
    m_progress = progress;
    update();
    if (platform::accessibilityListening()) {
        QAccessibleValueChangeEvent changed(this, m_progress);
        platform::notifyAccessibility(changed);
    }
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
