#pragma once

#include <QByteArray>
#include <QString>

class QFont;
class QTextDocument;
class QWidget;

namespace platform {

// Printing a text the way the program always has: the text is written to a
// copy (replacing it, and left behind), the copy is loaded into the hidden
// document as plain text in the given font, the print dialog asks, and the
// document is printed with the copy's name as the job's title. Throws
// Failure("Cannot create file <copy>") before any dialog when the copy
// cannot be written.
void printThroughCopy(QTextDocument &document, const QString &copyName, const QByteArray &content,
                      const QFont &font, QWidget *parent);

} // namespace platform
