/*
 * Gives marked line edits an accessible interface that follows their read-only state, in place of
 * Qt's own. keepReadOnlyText() marks an edit with a dynamic property and installs a factory once;
 * when Qt asks for an interface, the factory answers for marked edits and passes on the others.
 * The interface reads the text, caret and selection from the QLineEdit on each call, and its edits
 * go through replaceText(), which does nothing while the line is read-only.
 */
#include "readonlyedit.h"

#include "plaintextaccessible.h"

#include <QAccessibleWidget>
#include <QLineEdit>

namespace platform {
namespace {

// An edit without this property reads as false, so the factory leaves it to Qt.
constexpr char guardedProperty[] = "vortenixKeepsReadOnly";

// A single line of text as a reader sees it, every offset held to the text.
class GuardedLineAccessible : public TextAccessible, public QAccessibleEditableTextInterface
{
public:
    // The last argument says the text is not multi-line; readOnly() below replaces the stored
    // read-only value with the line's current one.
    explicit GuardedLineAccessible(QLineEdit *edit) : TextAccessible(edit, edit->isReadOnly(), false) {}

    // The value is the line's content; name, description and the rest come from the widget's own
    // answers.
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return line()->text();
        return QAccessibleWidget::text(t);
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // While read-only there is no text to edit: a reader does not offer it.
        if (type == QAccessible::EditableTextInterface)
            return line()->isReadOnly() ? nullptr : static_cast<QAccessibleEditableTextInterface *>(this);
        return TextAccessible::interface_cast(type);
    }

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (selectionIndex != 0 || !line()->hasSelectedText())
            return;
        *startOffset = line()->selectionStart();
        *endOffset = line()->selectionEnd();
    }
    int selectionCount() const override { return line()->hasSelectedText() ? 1 : 0; }
    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            line()->deselect();
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        if (selectionIndex != 0)
            return;
        const int start = held(startOffset);
        // QLineEdit takes a start and a length, not two offsets: 2 and 5 become start 2, length 3.
        // A negative length selects backwards.
        line()->setSelection(start, held(endOffset) - start);
    }
    int cursorPosition() const override { return line()->cursorPosition(); }
    void setCursorPosition(int position) override { line()->setCursorPosition(held(position)); }

    QString text(int startOffset, int endOffset) const override
    {
        const int start = held(startOffset);
        const int end = held(endOffset);
        return start < end ? line()->text().mid(start, end - start) : QString();
    }

    // With a single line, line, paragraph and no boundary alike give the whole text. Only
    // characters, words and sentences need boundaryAround().
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override
    {
        *startOffset = *endOffset = -1;
        const QString all = line()->text();
        const int count = int(all.size());
        if (offset == -1)
            offset = count;
        if (count == 0 || offset < 0 || offset > count)
            return {};
        if (boundaryType == QAccessible::CharBoundary && offset == count)
            return {};
        int start = 0;
        int end = count;
        if (boundaryType == QAccessible::CharBoundary || boundaryType == QAccessible::WordBoundary
            || boundaryType == QAccessible::SentenceBoundary) {
            // The end of the text counts as part of the last word: in "ab cd", offset 5 is looked
            // up as 4 and gives 3 to 5.
            const auto [before, after] = boundaryAround(all, qMin(offset, count - 1), boundaryType);
            start = int(before);
            end = int(after);
        }
        *startOffset = start;
        *endOffset = end;
        return all.mid(start, end - start);
    }

    int characterCount() const override { return int(line()->text().size()); }

    QRect characterRect(int offset) const override
    {
        const QString all = line()->text();
        if (offset < 0 || offset >= all.size())
            return {};
        // Where the line's text starts, scrolled as it is now: the first
        // character at its left edge tells how far.
        const QRect area = line()->contentsRect().marginsRemoved(line()->textMargins());
        const QFontMetrics metrics = line()->fontMetrics();
        const int leftmost = line()->cursorPositionAt(QPoint(area.left() + 2, area.center().y()));
        // Distances are measured from the first visible character. If that is number 10 and each
        // is 8 pixels wide, character 12 lies 16 pixels right of the text's left edge, and
        // character 7 lies 24 pixels left of it, scrolled out of view.
        const int x = area.left() + 2 + metrics.horizontalAdvance(all.left(offset))
                      - metrics.horizontalAdvance(all.left(leftmost));
        const QRect local(x, area.center().y() - metrics.height() / 2,
                          qMax(1, metrics.horizontalAdvance(all.at(offset))), metrics.height());
        return QRect(line()->mapToGlobal(local.topLeft()), local.size());
    }

    int offsetAtPoint(const QPoint &point) const override
    {
        const QPoint local = line()->mapFromGlobal(point);
        return line()->rect().contains(local) ? line()->cursorPositionAt(local) : -1;
    }

    void scrollToSubstring(int, int) override
    {
        // One line shows what holds the caret; there is nothing else to show.
    }

    void deleteText(int startOffset, int endOffset) override { replaceText(startOffset, endOffset, QString()); }
    void insertText(int offset, const QString &text) override { replaceText(offset, offset, text); }
    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        // The bridge may call here even when this interface was not offered.
        if (line()->isReadOnly())
            return;
        const int start = held(startOffset);
        // The edit works through the line's own selection, so the user's caret and selection move
        // with it. insert() replaces the selected part, or adds at the caret when both offsets are
        // equal, and keeps to the line's validator.
        line()->setSelection(start, held(endOffset) - start);
        line()->insert(text);
    }

protected:
    bool readOnly() const override { return line()->isReadOnly(); }

private:
    QLineEdit *line() const { return static_cast<QLineEdit *>(widget()); }
    int held(int offset) const
    {
        const int count = characterCount();
        return offset == -1 ? count : qBound(0, offset, count);
    }
};

// Returning nullptr lets Qt go on to other factories and its own interfaces. Qt asks with the
// names of the object's class and its base classes, so a match on the name is what makes the cast
// below valid.
QAccessibleInterface *guardedFactory(const QString &className, QObject *object)
{
    if (className != QLatin1String("QLineEdit") || !object || !object->property(guardedProperty).toBool())
        return nullptr;
    return new GuardedLineAccessible(static_cast<QLineEdit *>(object));
}

} // namespace

void keepReadOnlyText(QLineEdit *edit)
{
    // A static initialiser runs once, however many edits are marked, so the factory is not
    // installed again. The comma gives the flag a value, as installFactory() returns none.
    static const bool installed = (QAccessible::installFactory(guardedFactory), true);
    Q_UNUSED(installed);
    // The factory reads the property only when an interface is first made; Qt keeps that interface
    // for the widget, so marking the edit later would not replace it.
    edit->setProperty(guardedProperty, true);
}

} // namespace platform
