#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QPixmap>
#include <QStringList>
#include <QStyledItemDelegate>

namespace shell {

// The users online. Each "#U" replaces the whole list in one step: one model
// reset instead of a notification per name.
class UserListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // The names in display order; every entry shows the one icon.
    void replace(QStringList sortedNames, const QPixmap &icon);
    void clear();
    const QStringList &names() const { return m_names; }
    const QPixmap &icon() const { return m_icon; }

private:
    QStringList m_names;
    QPixmap m_icon;
};

// Draws an entry: the icon 2 pixels in from the top-left corner, the name
// icon width + 8 pixels from the left, and the focus rectangle.
class UserListDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    static constexpr int itemHeight = 19;
};

// Loads the user icon, with pure red drawn as transparent. Throws Failure
// ("Cannot open file ..." or "Bitmap image is not valid").
QPixmap loadUserIcon(const QString &programPath);

class UserListBox : public QListView
{
    Q_OBJECT
public:
    explicit UserListBox(QWidget *parent = nullptr);
    UserListModel *users() const { return m_model; }
    // The selected entry's name, or an empty optional when none is selected.
    std::optional<QString> selectedName() const;
    // Picks the entry in row as a click on it does: it becomes the chosen
    // and the current entry. Assistive technology chooses through this.
    void choose(int row);

protected:
    // The chosen entry is the private recipient: it stays chosen until the
    // user picks another entry or a new list replaces it, so a click below
    // the names or a Ctrl+click cannot drop it.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index,
                                                         const QEvent *event = nullptr) const override;

private:
    UserListModel *m_model;
};

} // namespace shell
