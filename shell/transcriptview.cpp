#include "transcriptview.h"

#include "transcriptaccessible.h"

#include "platform/accessibility.h"
#include "wire/codec.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>
#include <limits>

namespace shell {
namespace {

constexpr int margin = 2;

// Laying out one unbroken run of text costs time quadratic in its length,
// so a flood line is shown up to this many characters and an ellipsis. The
// transcript keeps the whole line for saving, printing and copying.
constexpr qsizetype shownCharacters = 8192;

// Windows-1251 uses one byte per character, so cutting by bytes can't split a character.
QString shownText(QByteArrayView line)
{
    if (line.size() <= shownCharacters)
        return wire::fromWindows1251(line);
    return wire::fromWindows1251(line.first(shownCharacters)) + QChar(0x2026);
}

// Takes the half-open range from..to. sliced() requires it to lie within the line, so callers
// clamp first.
QString decoded(QByteArrayView line, qsizetype from, qsizetype to)
{
    return wire::fromWindows1251(line.sliced(from, to - from));
}

// Breaks the text into rows and stacks them from y 0. A word wider than the view is broken
// anywhere. Each row needs its width set before its height is known and before the next row can
// start.
void layOut(QTextLayout &layout, int width)
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
}

} // namespace

TranscriptView::TranscriptView(QWidget *parent)
    : QAbstractScrollArea(parent)
{
    // A bar that is always there keeps the viewport's width constant when the text outgrows it. If
    // it appeared later, every line would have to be measured again.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::DragMoveCursor);
    // The background is filled from the viewport's palette, which setColors() changes;
    // paintEvent() draws only the text.
    viewport()->setAutoFillBackground(true);
    platform::installAccessibleInterface<TranscriptView, TranscriptAccessible>();
    updateScrollRange();
}

TranscriptView::~TranscriptView() = default;

void TranscriptView::insertLine(QStringView line)
{
    insertLine(wire::toWindows1251(line));
}

void TranscriptView::insertLine(QByteArray line)
{
    insert(std::move(line), false);
    emit changed();
}

void TranscriptView::insertPastLine(QStringView line)
{
    insertPastLine(wire::toWindows1251(line));
}

void TranscriptView::insertPastLine(QByteArray line)
{
    insert(std::move(line), true);
}

void TranscriptView::insert(QByteArray line, bool past)
{
    // The transcript keeps every line for good: no spare capacity with it.
    if (line.capacity() > line.size())
        line.squeeze();
    // In the usual case the view shows the newest lines and nothing is
    // selected: what is on screen only moves down by the new line's height,
    // so it is moved instead of painted again.
    const bool onlyShift = viewport()->isVisible() && verticalScrollBar()->value() == 0 && !hasSelection();
    const int length = int(qMin<qsizetype>(line.size(), INT_MAX));
    m_lines.push_front(std::move(line));
    m_below.push_front(m_height);
    m_past.push_front(past ? 1 : 0);
    ++m_serial;
    // The new line is painted at once when it shifts the view, so its layout
    // is kept for that; otherwise only its height is needed.
    const int height = onlyShift ? qCeil(layoutFor(0)->boundingRect().height()) : lineHeight(m_lines.front());
    m_height += height;
    m_anchor = m_cursor = Position{0, length};
    m_selecting = false;
    updateScrollRange();
    verticalScrollBar()->setValue(0);
    if (onlyShift) {
        viewport()->scroll(0, height);
        viewport()->update(0, 0, viewport()->width(), height + margin);
    } else {
        viewport()->update();
    }
    if (platform::accessibilityListening()) {
        QString inserted = wire::fromWindows1251(m_lines.front());
        if (m_lines.size() > 1)
            inserted += QLatin1Char('\n');
        QAccessibleTextInsertEvent event(this, 0, inserted);
        platform::notifyAccessibility(event);
    }
}

void TranscriptView::clear()
{
    if (!m_lines.empty() && platform::accessibilityListening()) {
        QAccessibleTextRemoveEvent removed(this, 0, text(0, characterCount()));
        platform::notifyAccessibility(removed);
    }
    // Swapping gives the memory back; clear() would keep the deque's blocks.
    std::deque<QByteArray>().swap(m_lines);
    std::deque<qint64>().swap(m_below);
    std::deque<char>().swap(m_past);
    std::vector<qint64>().swap(m_textEnds);
    m_height = 0;
    m_layouts.clear();
    m_anchor = m_cursor = Position{};
    m_selecting = false;
    updateScrollRange();
    viewport()->update();
}

void TranscriptView::setColors(const QColor &background, const QColor &text)
{
    QPalette pal = viewport()->palette();
    pal.setColor(QPalette::Base, background);
    pal.setColor(QPalette::Window, background);
    pal.setColor(QPalette::Text, text);
    viewport()->setPalette(pal);
    viewport()->update();
}

QColor TranscriptView::backgroundColor() const
{
    return viewport()->palette().color(QPalette::Base);
}

QColor TranscriptView::textColor() const
{
    return viewport()->palette().color(QPalette::Text);
}

QColor TranscriptView::pastColor() const
{
    const QColor text = textColor();
    const QColor background = backgroundColor();
    return QColor::fromRgbF((text.redF() + background.redF()) / 2, (text.greenF() + background.greenF()) / 2,
                            (text.blueF() + background.blueF()) / 2);
}

// At least 1, so that layout still gets a usable width when the viewport is narrower than its
// margins.
int TranscriptView::textWidth() const
{
    return qMax(1, viewport()->width() - 2 * margin);
}

// Makes the layout on first use. The cache goes by idOf() and not by index, because insertion
// shifts the indexes. The cache owns the result, which lasts until paintEvent(), relayOut() or
// clear() drops it.
QTextLayout *TranscriptView::layoutFor(qsizetype index)
{
    auto &slot = m_layouts[idOf(index)];
    if (!slot) {
        slot = std::make_unique<QTextLayout>(shownText(m_lines[size_t(index)]), font());
        layOut(*slot, textWidth());
    }
    return slot.get();
}

// An index out of range makes at() throw std::out_of_range.
QString TranscriptView::line(qsizetype index) const
{
    return wire::fromWindows1251(m_lines.at(size_t(index)));
}

// Measures with a throwaway layout. Text, font, width and rounding must match layoutFor(), or
// lines would be drawn over each other or with gaps.
int TranscriptView::lineHeight(QByteArrayView line) const
{
    QTextLayout layout(shownText(line), font());
    layOut(layout, textWidth());
    return qCeil(layout.boundingRect().height());
}

qsizetype TranscriptView::lineAt(qint64 y) const
{
    // Heights below a line shrink towards the oldest line, so the lines
    // that end at or above y come first.
    const auto it = std::partition_point(m_below.begin(), m_below.end(),
                                         [&](qint64 below) { return m_height - below <= y; });
    return qsizetype(it - m_below.begin());
}

void TranscriptView::relayOut()
{
    // Every height depends on the width and the font. The window keeps its
    // size and font, so this runs before the first line in practice.
    m_layouts.clear();
    qint64 height = 0;
    // Runs from the oldest line to the newest, because each entry is the sum of the heights
    // beneath it.
    for (qsizetype i = lineCount() - 1; i >= 0; --i) {
        m_below[size_t(i)] = height;
        height += lineHeight(m_lines[size_t(i)]);
    }
    m_height = height;
    updateScrollRange();
    viewport()->update();
}

// One bar step is one pixel. With 500 pixels of text and a viewport 204 high, 200 are shown and
// the range is 0 to 300. Text shorter than the view gives 0 to 0.
void TranscriptView::updateScrollRange()
{
    const int shown = qMax(1, viewport()->height() - 2 * margin);
    QScrollBar *bar = verticalScrollBar();
    bar->setRange(0, int(qBound<qint64>(0, m_height - shown, qint64(std::numeric_limits<int>::max()))));
    bar->setPageStep(shown);
    // One row of text. Asked only once there is text: the metrics load the
    // font, which an empty transcript never needs for its first paint.
    if (!m_lines.empty())
        bar->setSingleStep(QFontMetrics(font()).lineSpacing());
}

void TranscriptView::scrollContentsBy(int, int)
{
    viewport()->update();
}

void TranscriptView::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    const QColor text = textColor();
    const QColor past = pastColor();
    const qint64 offset = verticalScrollBar()->value() - margin; // document row at the viewport's top
    const Position from = qMin(m_anchor, m_cursor);
    const Position to = qMax(m_anchor, m_cursor);
    const bool selection = hasSelection();
    const qint64 top = offset + event->rect().top();
    const qint64 bottom = offset + qMin(viewport()->height(), event->rect().bottom() + 1);

    const qsizetype first = lineAt(qMax<qint64>(0, top));
    qsizetype index = first;
    for (; index < lineCount() && lineTop(index) < bottom; ++index) {
        QTextLayout *layout = layoutFor(index);
        QList<QTextLayout::FormatRange> ranges;
        if (selection && index >= from.line && index <= to.line) {
            const int start = index == from.line ? from.offset : 0;
            const int end = index == to.line ? to.offset : int(m_lines[size_t(index)].size());
            QTextLayout::FormatRange range;
            range.start = start;
            range.length = end - start;
            range.format.setBackground(palette().brush(QPalette::Highlight));
            range.format.setForeground(palette().brush(QPalette::HighlightedText));
            if (range.length > 0)
                ranges.append(range);
        }
        painter.setPen(m_past[size_t(index)] ? past : text);
        layout->draw(&painter, QPointF(margin, qreal(lineTop(index) - offset)), ranges);
    }
    // Keep only what is on screen: the layouts are the expensive part.
    const qint64 newest = idOf(first);
    const qint64 oldest = idOf(index - 1);
    std::erase_if(m_layouts, [&](const auto &entry) { return entry.first > newest || entry.first < oldest; });
}

void TranscriptView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // A change of height alone leaves the wrapping as it was, so the costly new measuring is
    // skipped.
    if (event->size().width() != event->oldSize().width())
        relayOut();
    else
        updateScrollRange();
}

void TranscriptView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        relayOut();
}

// Maps a viewport point to a line and a column. Points above the text give its very start, points
// below it the end of the oldest line.
TranscriptView::Position TranscriptView::positionAt(const QPoint &point)
{
    if (m_lines.empty())
        return {};
    const qint64 y = verticalScrollBar()->value() + point.y() - margin;
    if (y < 0)
        return Position{0, 0};
    const qsizetype index = lineAt(y);
    if (index >= lineCount())
        return Position{lineCount() - 1, int(m_lines.back().size())};
    QTextLayout *layout = layoutFor(index);
    const qreal localY = qreal(y - lineTop(index));
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine row = layout->lineAt(i);
        // Line heights are rounded up, so a point can fall just below the last row; that row takes
        // it.
        if (localY < row.y() + row.height() || i == layout->lineCount() - 1)
            return Position{index, row.xToCursor(point.x() - margin)};
    }
    return Position{index, 0};
}

void TranscriptView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QAbstractScrollArea::mousePressEvent(event);
    m_anchor = m_cursor = positionAt(event->position().toPoint());
    m_selecting = true;
    viewport()->update();
    notifyCaret();
}

// Only the caret end follows the mouse; the anchor stays where the button went down. Screen
// readers hear of the selection on release, not at each move.
void TranscriptView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selecting)
        return;
    m_cursor = positionAt(event->position().toPoint());
    viewport()->update();
}

void TranscriptView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_selecting)
        return;
    m_selecting = false;
    if (hasSelection())
        notifySelection();
}

// The base class is not called: it would treat the second press as a plain one and begin a new
// selection.
void TranscriptView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit doubleClicked();
}

// Joins the lines in screen order, newest first. The offsets are clamped to each line, because
// sliced() in decoded() must not be given a range outside it.
QString TranscriptView::selectedText() const
{
    if (!hasSelection())
        return {};
    const Position from = qMin(m_anchor, m_cursor);
    const Position to = qMax(m_anchor, m_cursor);
    QStringList parts;
    for (qsizetype i = from.line; i <= to.line && i < lineCount(); ++i) {
        const QByteArray &line = m_lines[size_t(i)];
        const qsizetype start = qMin<qsizetype>(i == from.line ? from.offset : 0, line.size());
        const qsizetype end = qBound<qsizetype>(start, i == to.line ? to.offset : line.size(), line.size());
        parts.append(decoded(line, start, end));
    }
    return parts.join(QLatin1Char('\n'));
}

void TranscriptView::selectAll()
{
    if (m_lines.empty())
        return;
    m_anchor = Position{0, 0};
    m_cursor = Position{lineCount() - 1, int(m_lines.back().size())};
    viewport()->update();
    notifySelection();
}

// With nothing selected the clipboard keeps what it had.
void TranscriptView::copy() const
{
    const QString text = selectedText();
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

// The arrow and page keys scroll the view and don't move the caret. Other keys are ignored so that
// the parent gets them.
void TranscriptView::keyPressEvent(QKeyEvent *event)
{
    QScrollBar *bar = verticalScrollBar();
    if (event->matches(QKeySequence::Copy))
        copy();
    else if (event->matches(QKeySequence::SelectAll))
        selectAll();
    else if (event->key() == Qt::Key_Up)
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    else if (event->key() == Qt::Key_Down)
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    else if (event->key() == Qt::Key_PageUp)
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    else if (event->key() == Qt::Key_PageDown)
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    else if (event->key() == Qt::Key_Home && event->modifiers() & Qt::ControlModifier)
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
    else if (event->key() == Qt::Key_End && event->modifiers() & Qt::ControlModifier)
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
    else
        event->ignore();
}

void TranscriptView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copyAction = menu.addAction(QStringLiteral("Копировать"), this, &TranscriptView::copy);
    copyAction->setEnabled(hasSelection());
    menu.addAction(QStringLiteral("Выделить всё"), this, &TranscriptView::selectAll);
    menu.exec(event->globalPos());
}

// Entry n is the length of the n + 1 oldest lines, a break counted for each. With "ab" above "cde"
// the entries are 4 and 7. Stored lines don't change, so it is enough to append the missing
// entries.
void TranscriptView::indexText() const
{
    // No reserve(): asked after every new line, an exact reserve would
    // copy the whole index each time; push_back's growth does not.
    const size_t count = m_lines.size();
    for (size_t age = m_textEnds.size(); age < count; ++age)
        m_textEnds.push_back((age ? m_textEnds[age - 1] : 0) + m_lines[count - 1 - age].size() + 1);
}

qint64 TranscriptView::characterCount() const
{
    if (m_lines.empty())
        return 0;
    indexText();
    return m_textEnds.back() - 1; // the oldest line has no break
}

qint64 TranscriptView::lineStart(qsizetype index) const
{
    indexText();
    return m_textEnds.back() - m_textEnds[size_t(lineCount() - 1 - index)];
}

qsizetype TranscriptView::lineAtOffset(qint64 offset) const
{
    if (m_lines.empty())
        return 0;
    indexText();
    const qint64 total = m_textEnds.back();
    // The line holding offset is the oldest one that starts at or before it.
    const qint64 wanted = total - qBound<qint64>(0, offset, total - 1);
    const auto it = std::lower_bound(m_textEnds.begin(), m_textEnds.end(), wanted);
    return lineCount() - 1 - qsizetype(it - m_textEnds.begin());
}

// A position with no such line, as in an empty transcript, counts as offset 0.
qint64 TranscriptView::offsetOf(const Position &position) const
{
    if (position.line < 0 || position.line >= lineCount())
        return 0;
    return lineStart(position.line) + position.offset;
}

// The column is clamped, so a negative offset gives the start of the text and one past the end
// gives the end of the oldest line.
TranscriptView::Position TranscriptView::positionOf(qint64 offset) const
{
    if (m_lines.empty())
        return {};
    const qsizetype index = lineAtOffset(offset);
    const qint64 column = qBound<qint64>(0, offset - lineStart(index), m_lines[size_t(index)].size());
    return Position{index, int(column)};
}

// Walks down the lines, moving start to the next line each time. For "ab" above "cde", 1 to 5
// takes "b" and the break, then "cd". A range outside the text is cut to fit.
QString TranscriptView::text(qint64 start, qint64 end) const
{
    const qint64 count = characterCount();
    start = qBound<qint64>(0, start, count);
    end = qBound<qint64>(start, end, count);
    QString result;
    result.reserve(end - start);
    for (qsizetype index = lineAtOffset(start); index < lineCount() && start < end; ++index) {
        const qint64 lineBegin = lineStart(index);
        const QByteArray &line = m_lines[size_t(index)];
        const qint64 from = start - lineBegin;
        const qint64 to = qMin<qint64>(end - lineBegin, line.size());
        if (to > from)
            result.append(decoded(line, from, to));
        if (end - lineBegin > line.size())
            result.append(QLatin1Char('\n'));
        start = lineBegin + line.size() + 1;
    }
    return result;
}

// Puts the ends in order; after a backward drag the caret comes before the anchor.
std::pair<qint64, qint64> TranscriptView::selectionOffsets() const
{
    const qint64 anchor = offsetOf(m_anchor);
    const qint64 caret = offsetOf(m_cursor);
    return {qMin(anchor, caret), qMax(anchor, caret)};
}

// Clamps both ends through positionOf() and ends a drag in progress, so that a later mouse move
// can't change the new selection.
void TranscriptView::select(qint64 anchor, qint64 caret)
{
    m_anchor = positionOf(anchor);
    m_cursor = positionOf(caret);
    m_selecting = false;
    viewport()->update();
    notifyCaret();
    notifySelection();
}

// Gives viewport coordinates, which may lie outside the visible part. It can create a layout, so
// it is not const.
QRect TranscriptView::characterRect(qint64 offset)
{
    if (m_lines.empty() || offset < 0 || offset >= characterCount())
        return {};
    const Position position = positionOf(offset);
    QTextLayout *layout = layoutFor(position.line);
    // The layout shows only the start of a flood line.
    const int column = qMin(position.offset, layout->text().size());
    const QTextLine row = layout->lineForTextPosition(column);
    if (!row.isValid())
        return {};
    const qreal x = row.cursorToX(column);
    // A line break has no character after it to measure to, so it counts as one pixel wide. The
    // width is kept at 1 or more because callers read an empty rectangle as no character.
    const qreal next = column < layout->text().size() ? row.cursorToX(column + 1) : x + 1;
    const qint64 top = lineTop(position.line) - verticalScrollBar()->value() + margin + qint64(row.y());
    return QRect(margin + int(x), int(top), qMax(1, int(next - x)), qCeil(row.height()));
}

// Leaves the view alone if the line is wholly visible; otherwise puts it at the top, or as near to
// it as the bar's range allows.
void TranscriptView::scrollToLine(qsizetype index)
{
    if (index < 0 || index >= lineCount())
        return;
    const qint64 value = verticalScrollBar()->value();
    const qint64 shown = viewport()->height() - 2 * margin;
    if (lineTop(index) < value || lineBottom(index) > value + shown)
        verticalScrollBar()->setValue(int(qMin<qint64>(lineTop(index), verticalScrollBar()->maximum())));
}

// Returns early when no one listens, which also avoids filling the text index for nothing.
void TranscriptView::notifyCaret() const
{
    if (!platform::accessibilityListening())
        return;
    QAccessibleTextCursorEvent moved(const_cast<TranscriptView *>(this), int(qMin<qint64>(caretOffset(), INT_MAX)));
    platform::notifyAccessibility(moved);
}

void TranscriptView::notifySelection() const
{
    if (!platform::accessibilityListening())
        return;
    const auto [start, end] = selectionOffsets();
    QAccessibleTextSelectionEvent selected(const_cast<TranscriptView *>(this), int(qMin<qint64>(start, INT_MAX)),
                                           int(qMin<qint64>(end, INT_MAX)));
    // The event's ends are in ascending order, so the caret has to be given separately: it may be
    // at either end.
    selected.setCursorPosition(int(qMin<qint64>(caretOffset(), INT_MAX)));
    platform::notifyAccessibility(selected);
}

} // namespace shell
