#pragma once

class QAccessibleEvent;
class QWidget;

namespace platform {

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

enum class WindowKind { Window, Dialog };

// Our windows are plain widgets, which Qt reports as client areas inside
// nothing; a screen reader then cannot say which window it is in. Call this
// first in the window's constructor: the window then reports as a window or
// a dialog, named by its caption.
void reportWindowAs(QWidget *window, WindowKind kind);

} // namespace platform
