#include "accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

#include <utility>

namespace platform {
namespace {

constexpr char kindProperty[] = "vortenixWindowKind";

AccessibilityRecorder g_recorder = nullptr;

QAccessibleInterface *windowFactory(const QString &className, QObject *object)
{
    // Asked once for each class up the chain; answering only for the most
    // derived one leaves every other widget to Qt's own interfaces.
    if (!object || !object->isWidgetType() || className != QLatin1String(object->metaObject()->className()))
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    const QVariant kind = widget->property(kindProperty);
    if (!kind.isValid() || !widget->isWindow())
        return nullptr;
    const auto role = WindowKind(kind.toInt()) == WindowKind::Dialog ? QAccessible::Dialog : QAccessible::Window;
    return new QAccessibleWidget(widget, role);
}

} // namespace

bool accessibilityListening()
{
    return g_recorder || QAccessible::isActive();
}

void notifyAccessibility(QAccessibleEvent &event)
{
    if (g_recorder)
        g_recorder(&event);
    QAccessible::updateAccessibility(&event);
}

AccessibilityRecorder installAccessibilityRecorder(AccessibilityRecorder recorder)
{
    return std::exchange(g_recorder, recorder);
}

void reportWindowAs(QWidget *window, WindowKind kind)
{
    static const bool installed = (QAccessible::installFactory(windowFactory), true);
    Q_UNUSED(installed);
    window->setProperty(kindProperty, int(kind));
}

} // namespace platform
