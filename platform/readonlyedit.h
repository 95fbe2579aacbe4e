#pragma once

class QLineEdit;

namespace platform {

// Makes a read-only line edit read-only for every way in, not only the
// keyboard. Qt's own accessible line edit carries out a screen reader's
// editable-text calls through setText, read-only or not, and says it is both
// editable and read-only. Here, while the line is read-only, it says so
// alone, offers no editable text, and a call that arrives all the same
// changes nothing and announces nothing. The program itself writes the line
// before making it read-only. Call it right after making the line, before
// anything asks for its accessible interface.
void keepReadOnlyText(QLineEdit *edit);

} // namespace platform
