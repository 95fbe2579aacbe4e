#pragma once

#include <QAccessibleWidget>

#include <utility>

class QPlainTextEdit;

namespace platform {

// Where the character, word or sentence around `at` begins and ends in
// `text`, for a reader's textAtOffset; `at` lies inside the text.
std::pair<qsizetype, qsizetype> boundaryAround(const QString &text, qsizetype at,
                                               QAccessible::TextBoundaryType boundary);

// The unit before or after the one at `offset`, found through the text's
// own textAtOffset, as every text interface of the program answers them.
QString textBeforeBoundary(const QAccessibleTextInterface &text, int offset, QAccessible::TextBoundaryType boundary,
                           int *startOffset, int *endOffset);
QString textAfterBoundary(const QAccessibleTextInterface &text, int offset, QAccessible::TextBoundaryType boundary,
                          int *startOffset, int *endOffset);

// What every text of the program offers a screen reader alike:
// its state, no parts of its own to visit (the viewport and the scroll
// bars are the text's), one selection, the unit before or after an offset
// found through its own textAtOffset, and one font and colour throughout.
// What differs (the text, the caret, the geometry) is the kind's own.
class TextAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    TextAccessible(QWidget *widget, bool readOnly, bool multiLine = true)
        : QAccessibleWidget(widget, QAccessible::EditableText), m_readOnly(readOnly), m_multiLine(multiLine)
    {
    }

    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    // There is only one selection, as in a native edit control.
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                             int *endOffset) const override
    {
        return textBeforeBoundary(*this, offset, boundaryType, startOffset, endOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                            int *endOffset) const override
    {
        return textAfterBoundary(*this, offset, boundaryType, startOffset, endOffset);
    }
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

protected:
    // Whether the user may change it now.
    virtual bool readOnly() const { return m_readOnly; }

private:
    bool m_readOnly;
    bool m_multiLine;
};

// What a screen reader sees of a multi-line text field (the notebook, the
// news, the autopilot's notes). Qt's own answers a range that runs past the
// end, or the bus's -1 for "the end", with nothing and a warning, and puts
// text inserted past the end at the start: here every offset is held to the
// text, as a native edit control does.
class PlainTextAccessible : public TextAccessible, public QAccessibleEditableTextInterface
{
public:
    explicit PlainTextAccessible(QPlainTextEdit *edit);

    void *interface_cast(QAccessible::InterfaceType type) override;

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;

    void deleteText(int startOffset, int endOffset) override;
    void insertText(int offset, const QString &text) override;
    void replaceText(int startOffset, int endOffset, const QString &text) override;

protected:
    bool readOnly() const override;

private:
    QPlainTextEdit *edit() const;
    // An offset held to the text; -1 is its end, by the bus's convention.
    int held(int offset) const;
};

} // namespace platform
