#pragma once

#include <QAccessible>

class QWidget;

namespace platform {

// Makes Qt build an Interface for every Widget it is asked about; a class
// derived from Widget still gets the interface of its own class. Call it
// in Widget's constructor: it installs the factory once.
template <typename Widget, typename Interface>
void installAccessibleInterface()
{
    static const bool installed = (QAccessible::installFactory([](const QString &className, QObject *object) {
        QAccessibleInterface *made = nullptr;
        if (className == QLatin1String(Widget::staticMetaObject.className()))
            if (auto *widget = qobject_cast<Widget *>(object))
                made = new Interface(widget);
        return made;
    }), true);
    Q_UNUSED(installed);
}

// Whether anything reads accessibility events: an assistive technology on
// the desktop's bus, or a test's recorder. An event whose text costs
// something to build is built only then.
bool accessibilityListening();

// Sends an event the program raises itself to the assistive technology,
// and to the recorder when a test installed one.
void notifyAccessibility(QAccessibleEvent &event);

// Qt delivers no event while no assistive technology runs, as in the
// tests; the recorder sees the program's own events all the same. Returns
// the previous recorder; nullptr removes it.
using AccessibilityRecorder = void (*)(QAccessibleEvent *event);
AccessibilityRecorder installAccessibilityRecorder(AccessibilityRecorder recorder);

enum class AccessibleKind { Window, Dialog, Panel, Notification };

// Our windows are plain widgets, which Qt reports as client areas inside
// nothing, and a panel is a framed widget, which the desktop's bus reports
// as a frame, the word it has for a window; a screen reader then cannot say
// which window it is in. Call this first in the widget's constructor (or
// right after making a panel): a window then reports as a window or a
// dialog, named by its caption, a panel as a panel and a notification as
// one, named by its accessible name.
void reportAs(QWidget *widget, AccessibleKind kind);

} // namespace platform
