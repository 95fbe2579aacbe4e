#pragma once

class QLineEdit;

namespace platform {

// Makes a read-only line edit read-only for every way in, not only the
// keyboard: a screen reader's editable-text calls reach QLineEdit::setText,
// which Qt carries out on a read-only line. A change that arrives while the
// line is read-only is undone at once. The program itself writes the line
// before making it read-only.
void keepReadOnlyText(QLineEdit *edit);

} // namespace platform
