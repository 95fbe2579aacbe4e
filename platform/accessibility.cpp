/*
 * Gives plain widgets an accessible role and passes on the accessibility events the program raises
 * itself. reportAs stores a kind on the widget as a dynamic property, and kindFactory reads it
 * back when Qt asks for that widget's interface. Events go first to the recorder in g_recorder, if
 * one is set, and then to Qt.
 */
#include "accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

#include <utility>

namespace platform {
namespace {

constexpr char kindProperty[] = "vortenixAccessibleKind";

AccessibilityRecorder g_recorder = nullptr;

QAccessibleInterface *kindFactory(const QString &className, QObject *object)
{
    // Asked once for each class up the chain; answering only for the most
    // derived one leaves every other widget to Qt's own interfaces.
    if (!object || !object->isWidgetType() || className != QLatin1String(object->metaObject()->className()))
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    const QVariant kind = widget->property(kindProperty);
    // Without the property the widget was not marked through reportAs, and nullptr lets Qt try its
    // other factories.
    if (!kind.isValid())
        return nullptr;
    switch (AccessibleKind(kind.toInt())) {
    case AccessibleKind::Window:
        return widget->isWindow() ? new QAccessibleWidget(widget, QAccessible::Window) : nullptr;
    case AccessibleKind::Dialog:
        return widget->isWindow() ? new QAccessibleWidget(widget, QAccessible::Dialog) : nullptr;
    case AccessibleKind::Panel:
        return new QAccessibleWidget(widget, QAccessible::Pane);
    case AccessibleKind::Notification:
        return new QAccessibleWidget(widget, QAccessible::Notification);
    }
    return nullptr;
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

void reportAs(QWidget *widget, AccessibleKind kind)
{
    static const bool installed = (QAccessible::installFactory(kindFactory), true);
    Q_UNUSED(installed);
    // Qt caches the interface it builds for an object, so a kind set after the first query would
    // not change the reported role.
    widget->setProperty(kindProperty, int(kind));
}

} // namespace platform
