/*
 * Answers a screen reader's questions about a multi-line text field from the live QPlainTextEdit,
 * keeping no copy of the text. Offsets count from the start of the document, a paragraph break
 * being one character, and most methods pass them through held() before a cursor sees them.
 * textAtOffset() is the centre: it finds the unit around an offset, and the two free functions for
 * the unit before and after step from its edges. Edits end in replaceText(), which checks again
 * that the field may be changed.
 */
#include "plaintextaccessible.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextLayout>

namespace platform {

// In "ab cd", word units are 0 to 2, 2 to 3 (the space) and 3 to 5, so `at` 1 gives {0, 2}. The
// finder reports a missing boundary as -1, which is turned into the start or the end of the text;
// an empty text therefore gives {0, 0}.
std::pair<qsizetype, qsizetype> boundaryAround(const QString &text, qsizetype at,
                                               QAccessible::TextBoundaryType boundary)
{
    // Line and paragraph boundaries would fall through to Sentence here, so callers must handle
    // those themselves.
    const auto kind = boundary == QAccessible::CharBoundary   ? QTextBoundaryFinder::Grapheme
                      : boundary == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                              : QTextBoundaryFinder::Sentence;
    QTextBoundaryFinder finder(kind, text);
    finder.setPosition(at);
    // A position already on a boundary begins its unit; stepping back from it would give the unit
    // before.
    const qsizetype before = finder.isAtBoundary() ? at : finder.toPreviousBoundary();
    finder.setPosition(at);
    const qsizetype after = finder.toNextBoundary();
    return {qMax<qsizetype>(0, before), after < 0 ? text.size() : after};
}

// Looks up the start of the current unit, then asks for the unit holding the character just before
// it. With "ab cd", offset 4 and words, the current unit starts at 3, so the answer is the one
// around 2: the space, 2 to 3.
QString textBeforeBoundary(const QAccessibleTextInterface &text, int offset, QAccessible::TextBoundaryType boundary,
                           int *startOffset, int *endOffset)
{
    *startOffset = *endOffset = -1;
    if (boundary == QAccessible::NoBoundary)
        return {};
    int start = -1;
    int end = -1;
    const int count = text.characterCount();
    text.textAtOffset(offset, boundary, &start, &end);
    if (start < 0) // past the last character: what comes before is the last one
        start = offset == -1 || offset >= count ? count : 0;
    // Nothing comes before the first unit. Going on with 0 would ask for offset -1, which
    // textAtOffset() takes as the end of the text.
    if (start <= 0)
        return {};
    return text.textAtOffset(start - 1, boundary, startOffset, endOffset);
}

QString textAfterBoundary(const QAccessibleTextInterface &text, int offset, QAccessible::TextBoundaryType boundary,
                          int *startOffset, int *endOffset)
{
    *startOffset = *endOffset = -1;
    int start = -1;
    int end = -1;
    text.textAtOffset(offset, boundary, &start, &end);
    // At the end there is no next unit. Without this check a word query at the character count
    // would return the last word again, and a reader stepping forward would never finish.
    if (end < 0 || end >= text.characterCount() || boundary == QAccessible::NoBoundary)
        return {};
    return text.textAtOffset(end, boundary, startOffset, endOffset);
}

// The value handed to the base is just the state at construction; readOnly() is overridden to ask
// the field each time.
PlainTextAccessible::PlainTextAccessible(QPlainTextEdit *edit)
    : TextAccessible(edit, edit->isReadOnly())
{
}

QPlainTextEdit *PlainTextAccessible::edit() const
{
    return static_cast<QPlainTextEdit *>(widget());
}

// In a text of 5 characters, -1 and 9 both become 5, and -3 becomes 0. The result can be the count
// itself, a valid caret position with no character after it.
int PlainTextAccessible::held(int offset) const
{
    const int count = characterCount();
    return offset == -1 ? count : qBound(0, offset, count);
}

// Goes through the virtual readOnly(), so a field that is switched later reports its present
// state, and the two flags can't both be set.
QAccessible::State TextAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = readOnly();
    state.editable = !readOnly();
    state.multiLine = m_multiLine;
    state.selectableText = true;
    return state;
}

// The cast to the interface type matters: with several base classes its address differs from
// `this`, and the caller gets a bare void pointer.
void *TextAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QString TextAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    // One font and colour throughout: no runs of their own.
    Q_UNUSED(offset);
    *startOffset = 0;
    *endOffset = characterCount();
    return {};
}

bool PlainTextAccessible::readOnly() const
{
    return edit()->isReadOnly();
}

void *PlainTextAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // A field the user may not change offers nothing to edit.
    if (type == QAccessible::EditableTextInterface)
        return edit()->isReadOnly() ? nullptr : static_cast<QAccessibleEditableTextInterface *>(this);
    return TextAccessible::interface_cast(type);
}

void PlainTextAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    const QTextCursor cursor = edit()->textCursor();
    if (selectionIndex != 0 || !cursor.hasSelection())
        return;
    *startOffset = cursor.selectionStart();
    *endOffset = cursor.selectionEnd();
}

int PlainTextAccessible::selectionCount() const
{
    return edit()->textCursor().hasSelection() ? 1 : 0;
}

void PlainTextAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex != 0)
        return;
    // textCursor() hands out a copy, so a change takes effect only once it is set back.
    QTextCursor cursor = edit()->textCursor();
    cursor.clearSelection();
    edit()->setTextCursor(cursor);
}

void PlainTextAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex != 0)
        return;
    QTextCursor cursor = edit()->textCursor();
    // The first offset becomes the anchor and the second the caret. Offsets 5 and 2 select
    // backwards with the caret at 2, while selection() still reports 2 to 5.
    cursor.setPosition(held(startOffset));
    cursor.setPosition(held(endOffset), QTextCursor::KeepAnchor);
    edit()->setTextCursor(cursor);
}

int PlainTextAccessible::cursorPosition() const
{
    return edit()->textCursor().position();
}

void PlainTextAccessible::setCursorPosition(int position)
{
    QTextCursor cursor = edit()->textCursor();
    // Moving without KeepAnchor also drops the selection.
    cursor.setPosition(held(position));
    edit()->setTextCursor(cursor);
    edit()->ensureCursorVisible();
}

QString PlainTextAccessible::text(int startOffset, int endOffset) const
{
    const int start = held(startOffset);
    const int end = held(endOffset);
    if (start >= end)
        return {};
    // The range alone, not the whole document: a reader asks many times.
    QTextCursor range(edit()->document());
    range.setPosition(start);
    range.setPosition(end, QTextCursor::KeepAnchor);
    // Qt marks paragraph breaks in selected text with a separator character. Swapping one
    // character for one keeps the string's positions in step with the offsets.
    return range.selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
}

// Yields an empty string and leaves both offsets at -1 when there is no unit. Otherwise the
// offsets bound the returned text, which textBeforeBoundary() and textAfterBoundary() rely on to
// move on.
QString PlainTextAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                                          int *endOffset) const
{
    *startOffset = *endOffset = -1;
    const int count = characterCount();
    if (offset == -1) // the end of the text, by convention
        offset = count;
    if (count == 0 || offset < 0 || offset > count)
        return {};
    if (boundaryType == QAccessible::NoBoundary) {
        *startOffset = 0;
        *endOffset = count;
        return text(0, count);
    }
    if (boundaryType == QAccessible::CharBoundary && offset == count)
        return {};

    const QTextDocument *document = edit()->document();
    const bool wholeLines = boundaryType == QAccessible::LineBoundary || boundaryType == QAccessible::ParagraphBoundary;
    // The end of the text belongs to the last line, and to the last word.
    const int at = wholeLines ? offset : qMin(offset, count - 1);
    const QTextBlock block = document->findBlock(at);
    const int blockStart = block.position();
    // A line or a paragraph takes the break that ends it.
    const int blockEnd = qMin(blockStart + block.length(), count);
    int start = blockStart;
    int end = blockEnd;
    if (boundaryType == QAccessible::LineBoundary) {
        // The line as the field shows it, wrapped at its width.
        const QTextLayout *layout = block.layout();
        // Without laid-out lines the whole paragraph stands in for the line.
        if (layout && layout->lineCount() > 0) {
            const QTextLine line = layout->lineForTextPosition(qMin(at - blockStart, block.length() - 1));
            if (line.isValid()) {
                start = blockStart + line.textStart();
                // Only the last line of a paragraph takes its break; a wrapped line ends where the
                // next begins.
                end = line.lineNumber() == layout->lineCount() - 1 ? blockEnd
                                                                     : blockStart + line.textStart() + line.textLength();
            }
        }
    } else if (!wholeLines) {
        // The finder sees one paragraph, so offsets are made relative to the block and back. In
        // "ab\ncd", offset 1 gives 0 to 2, then 3 with the break; offset 5 is looked up as 4 and
        // gives 3 to 5.
        const auto [before, after] = boundaryAround(block.text(), at - blockStart, boundaryType);
        start = blockStart + int(before);
        end = blockStart + int(after);
        if (end == blockStart + block.text().size() && end < blockEnd)
            end = blockEnd; // the break after the last word of a paragraph
    }
    *startOffset = start;
    *endOffset = end;
    return text(start, end);
}

int PlainTextAccessible::characterCount() const
{
    // The document counts the paragraph separator it always ends with.
    return edit()->document()->characterCount() - 1;
}

QRect PlainTextAccessible::characterRect(int offset) const
{
    if (offset < 0 || offset >= characterCount())
        return {};
    QTextCursor cursor(edit()->document());
    cursor.setPosition(offset);
    // This is the caret's rectangle in viewport coordinates; it is widened to the character's
    // advance, at least one pixel, and then moved to screen coordinates.
    QRect caret = edit()->cursorRect(cursor);
    const QChar character = edit()->document()->characterAt(offset);
    caret.setWidth(qMax(1, edit()->fontMetrics().horizontalAdvance(character)));
    return QRect(edit()->viewport()->mapToGlobal(caret.topLeft()), caret.size());
}

int PlainTextAccessible::offsetAtPoint(const QPoint &point) const
{
    const QPoint local = edit()->viewport()->mapFromGlobal(point);
    if (!edit()->viewport()->rect().contains(local))
        return -1;
    return edit()->cursorForPosition(local).position();
}

void PlainTextAccessible::scrollToSubstring(int startIndex, int)
{
    // Scrolls without moving the user's caret.
    const QTextCursor kept = edit()->textCursor();
    QTextCursor cursor(edit()->document());
    cursor.setPosition(held(startIndex));
    edit()->setTextCursor(cursor);
    edit()->ensureCursorVisible();
    // Setting the user's cursor back can scroll the view to it, so the scroll position is read
    // before that and applied after.
    const int scrolled = edit()->verticalScrollBar()->value();
    edit()->setTextCursor(kept);
    edit()->verticalScrollBar()->setValue(scrolled);
}

void PlainTextAccessible::deleteText(int startOffset, int endOffset)
{
    replaceText(startOffset, endOffset, QString());
}

void PlainTextAccessible::insertText(int offset, const QString &text)
{
    // Equal offsets select nothing, so nothing is replaced.
    replaceText(offset, offset, text);
}

void PlainTextAccessible::replaceText(int startOffset, int endOffset, const QString &text)
{
    // A caller may still hold the editing interface from before the field became read-only, and
    // edits through a document cursor are not stopped by the widget's own flag.
    if (edit()->isReadOnly())
        return;
    // A separate cursor does the edit, so the user's selection is not used for it. Inserting
    // replaces what the cursor has selected, and an empty text just removes it.
    QTextCursor cursor(edit()->document());
    cursor.setPosition(held(startOffset));
    cursor.setPosition(held(endOffset), QTextCursor::KeepAnchor);
    cursor.insertText(text);
}

} // namespace platform
