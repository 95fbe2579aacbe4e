/*
 * Shows a list of names beside one shared icon and reports which name is picked.
 * UserListModel::replace() supplies the rows, the delegate draws each from the model's display and
 * decoration roles, and selectedName() reads the choice back from the selection model. Mouse,
 * keyboard and choose() all take their selection flags from selectionCommand(), so they follow one
 * rule. loadUserIcon() throws rather than return a null icon.
 */
#include "userlist.h"

#include "userlistaccessible.h"

#include "platform/accessibility.h"
#include "platform/failure.h"
#include "platform/paths.h"

#include <QFile>
#include <QImageReader>
#include <QPainter>

namespace shell {

int UserListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_names.size());
}

QVariant UserListModel::data(const QModelIndex &index, int role) const
{
    // The row test covers an index held over from a longer list: row 5 after a reset to three
    // names gives an empty QVariant, not an out-of-range at().
    if (!index.isValid() || index.row() >= m_names.size())
        return {};
    if (role == Qt::DisplayRole)
        return m_names.at(index.row());
    if (role == Qt::DecorationRole && !m_icon.isNull())
        return m_icon;
    return {};
}

void UserListModel::replace(QStringList sortedNames, const QPixmap &icon)
{
    // The reset makes attached views drop their selection and current entry, even if the same name
    // is in the new list. Names and icon both change inside it, so no view pairs new names with
    // the old icon.
    beginResetModel();
    m_names = std::move(sortedNames);
    m_icon = icon;
    endResetModel();
}

void UserListModel::clear()
{
    replace({}, QPixmap());
}

void UserListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette &pal = option.palette;
    painter->save();
    painter->fillRect(option.rect, selected ? pal.brush(QPalette::Highlight) : pal.brush(QPalette::Base));

    const QPixmap icon = index.data(Qt::DecorationRole).value<QPixmap>();
    if (!icon.isNull()) {
        painter->drawPixmap(option.rect.topLeft() + QPoint(2, 2), icon);
        // Only the left edge moves. A 16-pixel icon covers x 2 to 17 of the row, and the name
        // starts at x 24.
        const QRect textRect = option.rect.adjusted(icon.width() + 8, 0, 0, 0);
        painter->setFont(option.font);
        painter->setPen(selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text));
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                          index.data(Qt::DisplayRole).toString());
    }
    painter->restore();

    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        // Copies just the common base part, such as rectangle, state and palette; backgroundColor
        // belongs to the focus option and is set separately.
        focus.QStyleOption::operator=(option);
        focus.backgroundColor = selected ? pal.color(QPalette::Highlight) : pal.color(QPalette::Base);
        option.widget->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, option.widget);
    }
}

QSize UserListDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return QSize(option.rect.width(), itemHeight);
}

QPixmap loadUserIcon(const QString &programPath)
{
    const QString path = platform::runtimePath(programPath);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw platform::Failure(QStringLiteral("Cannot open file %1").arg(programPath));
    QImageReader reader(&file, "bmp");
    QImage image = reader.read();
    if (image.isNull())
        throw platform::Failure(QStringLiteral("Bitmap image is not valid"));
    QPixmap pixmap = QPixmap::fromImage(image);
    // The colour match is exact: a pixel of (254, 0, 0) stays opaque.
    pixmap.setMask(pixmap.createMaskFromColor(QColor(255, 0, 0), Qt::MaskInColor));
    return pixmap;
}

UserListBox::UserListBox(QWidget *parent)
    : QListView(parent)
    , m_model(new UserListModel(this))
{
    setModel(m_model);
    setItemDelegate(new UserListDelegate(this));
    // Lets the view measure one row and reuse the result, which holds only while sizeHint()
    // ignores its index.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::PointingHandCursor);
    platform::installAccessibleInterface<UserListBox, UserListAccessible>();
}

// A row outside the list gives an invalid index and leaves the choice as it was.
void UserListBox::choose(int row)
{
    const QModelIndex index = m_model->index(row);
    if (index.isValid())
        selectionModel()->setCurrentIndex(index, selectionCommand(index));
}

QItemSelectionModel::SelectionFlags UserListBox::selectionCommand(const QModelIndex &index, const QEvent *event) const
{
    // The press has already selected, so the release changes nothing. The event may be null, as it
    // is when choose() calls.
    if (!index.isValid() || (event && event->type() == QEvent::MouseButtonRelease))
        return QItemSelectionModel::NoUpdate;
    return QItemSelectionModel::ClearAndSelect;
}

std::optional<QString> UserListBox::selectedName() const
{
    const QModelIndexList rows = selectionModel()->selectedIndexes();
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first().data(Qt::DisplayRole).toString();
}

} // namespace shell
