/*
 * Presents the user list to assistive technology as a one-column table whose rows are also its
 * list-item children. Lookups by index, by screen point, by cell and by selection all end in
 * child(), which makes an entry on first request and keeps its id in m_entries. An entry holds
 * just the box and a row number and reads everything else from the box when asked. Choices go the
 * other way, through UserListBox::choose(). modelChange() drops entries beyond the end of the
 * list, and the destructor drops the rest.
 */
#include "userlistaccessible.h"

#include <QPointer>
#include <QWindow>

namespace shell {
namespace {

// Stands for a row number, not a person: after a new list, the entry for row 2 speaks for
// whichever name is now there.
class UserEntryAccessible : public QAccessibleInterface,
                            public QAccessibleTableCellInterface,
                            public QAccessibleActionInterface
{
public:
    UserEntryAccessible(UserListBox *box, int row) : m_box(box), m_row(row) {}

    // False once the box is destroyed or the list has become too short for this row. Members that
    // use the row's index check this first.
    bool isValid() const override { return m_box && m_row < m_box->users()->rowCount(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override
    {
        return m_box ? m_box->window()->windowHandle() : nullptr;
    }
    // Qt caches one interface per widget, so this is the same pointer each time; indexOfChild()
    // relies on that when it compares parents.
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(m_box); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid() || t != QAccessible::Name)
            return {};
        return index().data(Qt::DisplayRole).toString();
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override
    {
        if (!isValid())
            return {};
        // visualRect() is in viewport coordinates, so the viewport does the mapping; mapping
        // through the box would be off by its frame.
        const QRect local = m_box->visualRect(index());
        return QRect(m_box->viewport()->mapToGlobal(local.topLeft()), local.size());
    }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.selectable = true;
        state.focusable = true;
        state.selected = isSelected();
        state.focused = m_box->hasFocus() && m_box->currentIndex() == index();
        // With 19-pixel rows and the list scrolled to the top, row 30 starts at y 570, so a
        // viewport 200 pixels high reports it as offscreen.
        if (!m_box->viewport()->rect().intersects(m_box->visualRect(index())))
            state.offscreen = true;
        if (!m_box->isVisible())
            state.invisible = true;
        return state;
    }

    // The casts matter: each base lies at its own address within the object, and a plain "this"
    // returned as void * would point at the wrong one.
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TableCellInterface)
            return static_cast<QAccessibleTableCellInterface *>(this);
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface *>(this);
        return nullptr;
    }

    bool isSelected() const override
    {
        return isValid() && m_box->selectionModel()->isSelected(index());
    }
    QList<QAccessibleInterface *> columnHeaderCells() const override { return {}; }
    QList<QAccessibleInterface *> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return 0; }
    int rowIndex() const override { return m_row; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface *table() const override { return parent(); }

    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
    void doAction(const QString &actionName) override
    {
        if (!isValid())
            return;
        // The focus action moves keyboard focus and then chooses the row; the press action chooses
        // without moving focus.
        if (actionName == setFocusAction())
            m_box->setFocus(Qt::OtherFocusReason);
        if (actionName == pressAction() || actionName == setFocusAction())
            m_box->choose(m_row);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QModelIndex index() const { return m_box->users()->index(m_row); }

    // Becomes null when the box is destroyed, since a client may still hold the entry then.
    QPointer<UserListBox> m_box;
    int m_row;
};

} // namespace

UserListAccessible::UserListAccessible(UserListBox *box)
    : QAccessibleWidget(box, QAccessible::List)
{
}

UserListAccessible::~UserListAccessible()
{
    // Registration handed the entries to QAccessible, so they are deleted through it by id.
    for (const QAccessible::Id id : std::as_const(m_entries))
        QAccessible::deleteAccessibleInterface(id);
}

void *UserListAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TableInterface)
        return static_cast<QAccessibleTableInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

int UserListAccessible::childCount() const
{
    return box()->users()->rowCount();
}

QAccessibleInterface *UserListAccessible::child(int index) const
{
    if (index < 0 || index >= childCount())
        return nullptr;
    // A repeated request must give the same object, so that a client's id for a row stays good.
    if (const auto it = m_entries.constFind(index); it != m_entries.constEnd())
        return QAccessible::accessibleInterface(*it);
    auto *entry = new UserEntryAccessible(box(), index);
    m_entries.insert(index, QAccessible::registerAccessibleInterface(entry));
    return entry;
}

int UserListAccessible::indexOfChild(const QAccessibleInterface *child) const
{
    // These tests let through only entries made by child(), so the table cell interface used below
    // is there.
    if (!child || child->role() != QAccessible::ListItem || child->parent() != this)
        return -1;
    // The cast is needed because tableCellInterface() is not a const method.
    const int row = const_cast<QAccessibleInterface *>(child)->tableCellInterface()->rowIndex();
    return row < childCount() ? row : -1;
}

QAccessibleInterface *UserListAccessible::childAt(int x, int y) const
{
    const QPoint local = box()->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = box()->indexAt(local);
    // A point below the last name hits no index and gives null.
    return index.isValid() ? child(index.row()) : nullptr;
}

QAccessibleInterface *UserListAccessible::cellAt(int row, int column) const
{
    return column == 0 ? child(row) : nullptr;
}

int UserListAccessible::selectedCellCount() const
{
    // With one column, selected cells and selected rows are the same count.
    return int(selectedRows().size());
}

QList<QAccessibleInterface *> UserListAccessible::selectedCells() const
{
    QList<QAccessibleInterface *> cells;
    for (const int row : selectedRows())
        cells.append(child(row));
    return cells;
}

QList<int> UserListAccessible::selectedRows() const
{
    QList<int> rows;
    for (const QModelIndex &index : box()->selectionModel()->selectedIndexes())
        rows.append(index.row());
    return rows;
}

bool UserListAccessible::isRowSelected(int row) const
{
    return row >= 0 && row < childCount() && box()->selectionModel()->isSelected(box()->users()->index(row));
}

bool UserListAccessible::selectRow(int row)
{
    // choose() ignores a bad row silently, so the range is checked here to give the caller a
    // false.
    if (row < 0 || row >= childCount())
        return false;
    box()->choose(row);
    return true;
}

void UserListAccessible::modelChange(QAccessibleTableModelChangeEvent *)
{
    // Entries past the new end would only say they are invalid.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // Compares with the current count instead of reading the event, so any kind of change is
        // handled alike. Going from five names to three deletes the entries for rows 3 and 4 and
        // keeps 0 to 2.
        if (it.key() >= childCount()) {
            QAccessible::deleteAccessibleInterface(it.value());
            // erase() already returns the next element, so the iterator is advanced only in the
            // other branch.
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace shell
