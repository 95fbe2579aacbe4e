#pragma once

#include "userlist.h"

#include <QAccessibleWidget>

#include <QHash>

namespace shell {

// What a screen reader sees of the user list: a list whose entries are
// named by the nick, with selected and focused states. Choosing an entry
// through assistive technology (the table's row selection, or an entry's
// press or focus action) picks the private recipient as a click does; like
// a click, it cannot take the choice away again.
class UserListAccessible : public QAccessibleWidget, public QAccessibleTableInterface
{
public:
    explicit UserListAccessible(UserListBox *box);
    ~UserListAccessible() override;

    UserListBox *box() const { return static_cast<UserListBox *>(widget()); }

    void *interface_cast(QAccessible::InterfaceType type) override;
    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QAccessibleInterface *childAt(int x, int y) const override;

    QAccessibleInterface *caption() const override { return nullptr; }
    QAccessibleInterface *summary() const override { return nullptr; }
    QAccessibleInterface *cellAt(int row, int column) const override;
    int selectedCellCount() const override;
    QList<QAccessibleInterface *> selectedCells() const override;
    QString columnDescription(int) const override { return {}; }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return selectedCellCount(); }
    int columnCount() const override { return 1; }
    int rowCount() const override { return childCount(); }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override;
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override;
    bool selectRow(int row) override;
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent *event) override;

private:
    // Entry interfaces by row, made when first asked for; an entry reads
    // its row from the model each time, so a new list leaves them valid.
    mutable QHash<int, QAccessible::Id> m_entries;
};

} // namespace shell
