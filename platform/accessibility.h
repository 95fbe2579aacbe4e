#pragma once

class QWidget;

namespace platform {

// Whether anything reads accessibility events: an assistive technology on
// the desktop's bus, or a handler that a test installed. An event whose text
// costs something to build is built only then.
bool accessibilityListening();

enum class WindowKind { Window, Dialog };

// Our windows are plain widgets, which Qt reports as client areas inside
// nothing; a screen reader then cannot say which window it is in. Call this
// first in the window's constructor: the window then reports as a window or
// a dialog, named by its caption.
void reportWindowAs(QWidget *window, WindowKind kind);

} // namespace platform
