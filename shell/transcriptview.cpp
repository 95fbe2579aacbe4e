#include "transcriptview.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

namespace shell {
namespace {

constexpr int margin = 2;

// Laying out one unbroken run of text costs time quadratic in its length,
// so a flood line is shown up to this many characters and an ellipsis. The
// transcript keeps the whole line for saving, printing and copying.
constexpr qsizetype shownCharacters = 8192;

QString shownText(const QString &line)
{
    if (line.size() <= shownCharacters)
        return line;
    return line.left(shownCharacters) + QChar(0x2026);
}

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
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::DragMoveCursor);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(1);
    updateScrollRange();
}

TranscriptView::~TranscriptView() = default;

void TranscriptView::insertLine(const QString &line)
{
    // In the usual case the view shows the newest lines and nothing is
    // selected: what is on screen only moves down by the new line's height,
    // so it is moved instead of painted again.
    const bool onlyShift = viewport()->isVisible() && verticalScrollBar()->value() == 0 && !hasSelection();
    m_lines.push_front(line);
    ++m_serial;
    m_anchor = m_cursor = Position{};
    m_selecting = false;
    updateScrollRange();
    verticalScrollBar()->setValue(0);
    if (onlyShift) {
        const int height = qCeil(layoutFor(0)->boundingRect().height());
        viewport()->scroll(0, height);
        viewport()->update(0, 0, viewport()->width(), height + margin);
    } else {
        viewport()->update();
    }
    emit changed();
}

void TranscriptView::clear()
{
    // Swapping gives the memory back; clear() would keep the deque's blocks.
    std::deque<QString>().swap(m_lines);
    m_layouts.clear();
    m_tailLines = -1;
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

int TranscriptView::textWidth() const
{
    return qMax(1, viewport()->width() - 2 * margin);
}

QTextLayout *TranscriptView::layoutFor(qsizetype index)
{
    auto &slot = m_layouts[idOf(index)];
    if (!slot) {
        slot = std::make_unique<QTextLayout>(shownText(m_lines[size_t(index)]), font());
        layOut(*slot, textWidth());
    }
    return slot.get();
}

int TranscriptView::lineHeight(const QString &text) const
{
    QTextLayout layout(shownText(text), font());
    layOut(layout, textWidth());
    return qCeil(layout.boundingRect().height());
}

void TranscriptView::invalidateLayouts()
{
    m_layouts.clear();
    m_tailLines = -1;
}

void TranscriptView::updateScrollRange()
{
    const qsizetype count = lineCount();
    // The oldest lines only change on clear, so how many of them fill the
    // view is worked out again only while every line still fits.
    if (m_tailLines < 0 || count <= m_tailLines + 1) {
        int height = 0;
        int fitting = 0;
        for (qsizetype i = count - 1; i >= 0; --i) {
            height += lineHeight(m_lines[size_t(i)]);
            if (height > viewport()->height() - margin)
                break;
            ++fitting;
        }
        m_tailLines = fitting;
    }
    const int tail = qMax(1, m_tailLines);
    QScrollBar *bar = verticalScrollBar();
    bar->setRange(0, int(qMax<qsizetype>(0, count - tail)));
    bar->setPageStep(tail);
}

void TranscriptView::scrollContentsBy(int, int)
{
    viewport()->update();
}

void TranscriptView::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    painter.setPen(textColor());
    const qsizetype top = verticalScrollBar()->value();
    const Position from = qMin(m_anchor, m_cursor);
    const Position to = qMax(m_anchor, m_cursor);
    const bool selection = hasSelection();
    const int bottom = qMin(viewport()->height(), event->rect().bottom() + 1);

    qreal y = margin;
    qsizetype index = top;
    for (; index < lineCount() && y < bottom; ++index) {
        QTextLayout *layout = layoutFor(index);
        const qreal height = layout->boundingRect().height();
        if (y + height <= event->rect().top()) {
            y += height;
            continue;
        }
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
        layout->draw(&painter, QPointF(margin, y), ranges);
        y += height;
    }
    // Keep only what is on screen: the layouts are the expensive part.
    const qint64 newest = idOf(top);
    const qint64 oldest = idOf(index - 1);
    std::erase_if(m_layouts, [&](const auto &entry) { return entry.first > newest || entry.first < oldest; });
}

void TranscriptView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    invalidateLayouts();
    updateScrollRange();
}

void TranscriptView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        invalidateLayouts();
        updateScrollRange();
        viewport()->update();
    }
}

TranscriptView::Position TranscriptView::positionAt(const QPoint &point)
{
    if (m_lines.empty())
        return {};
    const qsizetype top = verticalScrollBar()->value();
    if (point.y() < margin)
        return Position{top, 0};
    qreal y = margin;
    for (qsizetype index = top; index < lineCount(); ++index) {
        QTextLayout *layout = layoutFor(index);
        const qreal height = layout->boundingRect().height();
        if (point.y() < y + height || index == lineCount() - 1) {
            const qreal localY = point.y() - y;
            for (int i = 0; i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                if (localY < line.y() + line.height() || i == layout->lineCount() - 1)
                    return Position{index, line.xToCursor(point.x() - margin)};
            }
        }
        y += height;
        if (y > viewport()->height())
            return Position{index, int(m_lines[size_t(index)].size())};
    }
    return {};
}

void TranscriptView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QAbstractScrollArea::mousePressEvent(event);
    m_anchor = m_cursor = positionAt(event->position().toPoint());
    m_selecting = true;
    viewport()->update();
}

void TranscriptView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selecting)
        return;
    m_cursor = positionAt(event->position().toPoint());
    viewport()->update();
}

void TranscriptView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_selecting = false;
}

void TranscriptView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit doubleClicked();
}

QString TranscriptView::selectedText() const
{
    if (!hasSelection())
        return {};
    const Position from = qMin(m_anchor, m_cursor);
    const Position to = qMax(m_anchor, m_cursor);
    QStringList parts;
    for (qsizetype i = from.line; i <= to.line && i < lineCount(); ++i) {
        const QString &line = m_lines[size_t(i)];
        const int start = i == from.line ? from.offset : 0;
        const int end = i == to.line ? to.offset : int(line.size());
        parts.append(line.mid(start, end - start));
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
}

void TranscriptView::copy() const
{
    const QString text = selectedText();
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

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

} // namespace shell
