#pragma once

#include <QValidator>

class QLineEdit;
class QPlainTextEdit;

namespace platform {

// Drops, as they are typed or pasted, the characters that Windows-1251
// cannot carry, so a field never holds text that would change on its way to
// the wire or a file.
class Windows1251Validator : public QValidator
{
    Q_OBJECT
public:
    using QValidator::QValidator;
    State validate(QString &input, int &pos) const override;
};

void restrictToWindows1251(QLineEdit *edit);
// The same for a multi-line editor: only what was just typed, pasted or
// loaded is looked at, so a long text costs nothing per key.
void restrictToWindows1251(QPlainTextEdit *edit);

} // namespace platform
