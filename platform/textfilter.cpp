/*
 * Strips characters outside Windows-1251 from Qt text fields. A single line is cleaned in its
 * validator, before the edit takes the text; a multi-line document has already changed when its
 * signal arrives, so the new stretch is selected and rewritten.
 */
#include "textfilter.h"

#include "wire/codec.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

namespace platform {

QValidator::State Windows1251Validator::validate(QString &input, int &pos) const
{
    int removedBeforeCursor = 0;
    QString kept;
    kept.reserve(input.size());
    for (int i = 0; i < input.size(); ++i) {
        if (wire::isWindows1251(input.at(i)))
            kept.append(input.at(i));
        else if (i < pos)
            ++removedBeforeCursor;
    }
    if (kept.size() != input.size()) {
        input = kept;
        // Keeps the caret beside the same character: with the caret at 4 and one character dropped
        // before it, it moves to 3.
        pos -= removedBeforeCursor;
    }
    return Acceptable;
}

void restrictToWindows1251(QLineEdit *edit)
{
    edit->setValidator(new Windows1251Validator(edit));
}

void restrictToWindows1251(QPlainTextEdit *edit)
{
    QObject::connect(edit->document(), &QTextDocument::contentsChange, edit, [edit](int position, int, int added) {
        if (added <= 0)
            return;
        QTextCursor cursor(edit->document());
        cursor.setPosition(position);
        // characterCount() includes the final paragraph separator, so the last valid position is
        // one less: 2 for "ab". A larger reported end is cut to that.
        cursor.setPosition(qMin(position + added, edit->document()->characterCount() - 1), QTextCursor::KeepAnchor);
        const QString inserted = cursor.selectedText();
        QString kept;
        kept.reserve(inserted.size());
        for (QChar c : inserted) {
            // Line breaks show up here as paragraph separators.
            if (c == QChar::ParagraphSeparator || wire::isWindows1251(c))
                kept.append(c);
        }
        // Putting the kept text back changes only representable text, so
        // the second notification finds nothing to drop.
        if (kept.size() != inserted.size())
            cursor.insertText(kept.replace(QChar::ParagraphSeparator, QLatin1Char('\n')));
    });
}

} // namespace platform
