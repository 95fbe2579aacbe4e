#pragma once

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QString>
#include <QTextLayout>

#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace shell {

// The transcript: read-only lines, newest first, with no limit of its own.
// A text document keeps a layout for every line that was ever on screen, and
// every new line arrives on screen at the top, so the lines are kept as bare
// Windows-1251 bytes, as they come from the wire, with their heights; only
// the rows in view are decoded and laid out, wrapped at the width. Every
// byte decodes to one UTF-16 unit, so a byte offset is a character offset. It scrolls by pixels, so every row of a line taller than the
// view can be brought into view.
//
// To assistive technology it is a read-only multi-line text: the lines,
// newest first, joined by line breaks (see TranscriptAccessible).
class TranscriptView : public QAbstractScrollArea
{
    Q_OBJECT
public:
    explicit TranscriptView(QWidget *parent = nullptr);
    ~TranscriptView() override;

    // Inserts at the top, brings the view back to the newest line, drops
    // the selection, leaves the caret right after the new line and
    // notifies changed().
    void insertLine(QByteArray windows1251);
    // The same for a line of the program's own; a character that has no
    // Windows-1251 byte is kept as "?", as saving has always written it.
    void insertLine(QStringView line);
    // A line of the past (said while the user was away): shown muted, and
    // no changed(), so that it makes no sound and brings nothing up.
    void insertPastLine(QByteArray windows1251);
    void insertPastLine(QStringView line);
    bool isPast(qsizetype index) const { return m_past.at(size_t(index)) != 0; }
    // Empties the transcript without notifying.
    void clear();

    const std::deque<QByteArray> &lines() const { return m_lines; }
    QString line(qsizetype index) const;
    qsizetype lineCount() const { return qsizetype(m_lines.size()); }

    void setColors(const QColor &background, const QColor &text);
    QColor backgroundColor() const;
    QColor textColor() const;
    // Between the text and the background.
    QColor pastColor() const;

    QString selectedText() const;
    void selectAll();
    void copy() const;

signals:
    void changed();
    void doubleClicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    friend class TranscriptAccessible;

    struct Position
    {
        qsizetype line = -1;
        int offset = 0;
        auto operator<=>(const Position &) const = default;
    };

    QTextLayout *layoutFor(qsizetype index);
    qint64 idOf(qsizetype index) const { return m_serial - 1 - qint64(index); }
    int textWidth() const;
    int lineHeight(QByteArrayView line) const;
    // Where a line starts and ends, in pixels from the top of the newest
    // line; the same coordinates as the scroll bar's value.
    qint64 lineTop(qsizetype index) const { return index == 0 ? 0 : m_height - m_below[size_t(index) - 1]; }
    qint64 lineBottom(qsizetype index) const { return m_height - m_below[size_t(index)]; }
    // The line that holds the pixel row y (document coordinates), or the
    // line count when y lies below the oldest line.
    qsizetype lineAt(qint64 y) const;
    void relayOut();
    void updateScrollRange();
    Position positionAt(const QPoint &point);
    bool hasSelection() const { return m_anchor.line >= 0 && m_anchor != m_cursor; }

    // The text as assistive technology reads it. Offsets count UTF-16 units
    // in the lines joined by line breaks; a line's break belongs to it.
    qint64 characterCount() const;
    QString text(qint64 start, qint64 end) const;
    qsizetype lineAtOffset(qint64 offset) const;
    qint64 lineStart(qsizetype index) const;
    qint64 offsetOf(const Position &position) const;
    Position positionOf(qint64 offset) const;
    qint64 caretOffset() const { return offsetOf(m_cursor); }
    std::pair<qint64, qint64> selectionOffsets() const;
    void select(qint64 anchor, qint64 caret);
    // In viewport coordinates; empty when the offset lies outside the text.
    QRect characterRect(qint64 offset);
    void scrollToLine(qsizetype index);
    void insert(QByteArray line, bool past);
    void indexText() const;
    void notifyCaret() const;
    void notifySelection() const;

    std::deque<QByteArray> m_lines;
    // For each line, the height of all lines older than it. A new line at
    // the top leaves these untouched, so inserting costs one push.
    std::deque<qint64> m_below;
    // For each line, whether it is of the past.
    std::deque<char> m_past;
    qint64 m_height = 0; // of all lines together
    qint64 m_serial = 0; // lines ever inserted: gives each line a stable id
    std::unordered_map<qint64, std::unique_ptr<QTextLayout>> m_layouts; // only the rows in view
    // For the oldest lines first: the characters of that line and all older
    // ones, each with its break. Built only when assistive technology asks
    // and extended on the next question, since lines only arrive at the top.
    mutable std::vector<qint64> m_textEnds;
    Position m_anchor;
    Position m_cursor;
    bool m_selecting = false;
};

} // namespace shell
