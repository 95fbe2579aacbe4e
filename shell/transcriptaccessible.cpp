#include "transcriptaccessible.h"

#include "platform/plaintextaccessible.h"

#include <climits>

namespace shell {
namespace {

// A plain cast of a larger value could wrap to a negative offset; this one sticks at the nearest
// int limit.
int clamped(qint64 value)
{
    return int(qBound<qint64>(qint64(INT_MIN), value, qint64(INT_MAX)));
}

} // namespace

TranscriptAccessible::TranscriptAccessible(TranscriptView *view)
    : TextAccessible(view, true)
{
}

// The offsets come back in ascending order whichever way the user dragged. A wrong index or no
// selection gives 0 and 0.
void TranscriptAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    if (selectionIndex != 0 || !view()->hasSelection())
        return;
    const auto [start, end] = view()->selectionOffsets();
    *startOffset = clamped(start);
    *endOffset = clamped(end);
}

int TranscriptAccessible::selectionCount() const
{
    return view()->hasSelection() ? 1 : 0;
}

// Collapses the selection onto the caret, so the caret keeps its place.
void TranscriptAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0 && view()->hasSelection())
        view()->select(view()->caretOffset(), view()->caretOffset());
}

// The end offset becomes the caret. The view clamps offsets outside the text.
void TranscriptAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex == 0)
        view()->select(startOffset, endOffset);
}

int TranscriptAccessible::cursorPosition() const
{
    return clamped(view()->caretOffset());
}

// An empty selection at the position is the caret. Scrolling follows, as select() does not bring
// the line into view.
void TranscriptAccessible::setCursorPosition(int position)
{
    view()->select(position, position);
    view()->scrollToLine(view()->lineAtOffset(position));
}

QString TranscriptAccessible::text(int startOffset, int endOffset) const
{
    // An end of -1 means the end of the text, by the bus's convention.
    return view()->text(startOffset, endOffset == -1 ? view()->characterCount() : endOffset);
}

// Finds the unit around an offset. For the lines "ab" and "cde" the count is 6; offset 6 with a
// line boundary gives 3 to 6, "cde". Failure leaves both offsets at -1.
QString TranscriptAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                                           int *endOffset) const
{
    *startOffset = *endOffset = -1;
    const qint64 count = view()->characterCount();
    if (offset == -1) // the end of the text, by convention
        offset = clamped(count);
    if (count == 0 || offset < 0 || offset > count)
        return {};
    if (boundaryType == QAccessible::NoBoundary) {
        *startOffset = 0;
        *endOffset = clamped(count);
        return view()->text(0, count);
    }
    if (boundaryType == QAccessible::CharBoundary && offset == count)
        return {};
    // The end of the text belongs to the last line, which may be empty, and
    // to the last word before it.
    const bool wholeLines = boundaryType == QAccessible::LineBoundary || boundaryType == QAccessible::ParagraphBoundary;
    const qint64 at = wholeLines ? qint64(offset) : qMin<qint64>(offset, count - 1);
    // No boundary of interest crosses a line break, so one line with its
    // break is all that has to be searched.
    const qsizetype index = view()->lineAtOffset(at);
    const qint64 lineBegin = view()->lineStart(index);
    // The added 1 takes in the line break. The oldest line has none, so the limit keeps its end
    // inside the text.
    const qint64 lineEnd = qMin<qint64>(lineBegin + view()->lines()[size_t(index)].size() + 1, count);
    qint64 start = lineBegin;
    qint64 end = lineEnd;
    if (!wholeLines) {
        // The helper sees a single line, so its results are relative and are shifted back by
        // lineBegin.
        const auto [before, after] = platform::boundaryAround(view()->text(lineBegin, lineEnd), at - lineBegin, boundaryType);
        start = lineBegin + before;
        end = lineBegin + after;
    }
    *startOffset = clamped(start);
    *endOffset = clamped(end);
    return view()->text(start, end);
}

int TranscriptAccessible::characterCount() const
{
    return clamped(view()->characterCount());
}

// The view answers in viewport coordinates, but the interface wants screen ones. An empty
// rectangle means no such character and must stay empty instead of being moved.
QRect TranscriptAccessible::characterRect(int offset) const
{
    const QRect local = view()->characterRect(offset);
    if (local.isEmpty())
        return {};
    return QRect(view()->viewport()->mapToGlobal(local.topLeft()), local.size());
}

// The reverse of characterRect(): screen point to viewport, then to line and column, then to a
// flat offset. Points outside the viewport and an empty transcript give -1.
int TranscriptAccessible::offsetAtPoint(const QPoint &point) const
{
    const QPoint local = view()->viewport()->mapFromGlobal(point);
    if (!view()->viewport()->rect().contains(local) || view()->lines().empty())
        return -1;
    return clamped(view()->offsetOf(view()->positionAt(local)));
}

// Only the start counts: its line is brought into view if it isn't wholly shown.
void TranscriptAccessible::scrollToSubstring(int startIndex, int)
{
    view()->scrollToLine(view()->lineAtOffset(startIndex));
}

} // namespace shell
