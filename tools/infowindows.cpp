/*
 * Builds three small windows of fixed size: the news, a one-month calendar and the About box. What
 * costs time or may be missing is put off: the news file is read only when its button is pressed,
 * while the calendar grid and the About picture are made at the first show and then kept. Until
 * that first show the calendar has no grid, and its selected day is 0.
 */
#include "infowindows.h"

#include "toolpictures.h"
#include "toolrules.h"

#include "platform/plaintextaccessible.h"
#include "platform/accessibility.h"
#include "wire/codec.h"
#include "platform/colors.h"
#include "platform/failure.h"
#include "platform/fonts.h"
#include "platform/paths.h"
#include "platform/textfiles.h"

#include <QHeaderView>
#include <QLocale>

namespace {

constexpr auto newsPath = u"news\\today.txt";

} // namespace

TForm16::TForm16(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , Memo1(new QPlainTextEdit(QStringLiteral("Нет новых новостей!"), this))
    , BitBtn1(new QPushButton(QStringLiteral("Обновить"), this))
{
    platform::installAccessibleInterface<QPlainTextEdit, platform::PlainTextAccessible>();
    platform::reportAs(this, platform::AccessibleKind::Window);
    setWindowTitle(QStringLiteral("Новости"));
    QFont bold = font();
    bold.setBold(true);
    Memo1->setFont(bold);
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setGeometry(8, 8, 345, 241);
    BitBtn1->setGeometry(278, 256, 75, 25);
    setFixedSize(361, 289);
    move(260, 120);
    connect(BitBtn1, &QPushButton::clicked, this, platform::guarded(this, &TForm16::BitBtn1Click));
}

void TForm16::BitBtn1Click()
{
    // The path is kept as written beside the resolved one, and readWholeFile gets both.
    const QString shown = QString::fromUtf16(newsPath);
    const QByteArray bytes = platform::readWholeFile(platform::runtimePath(shown), shown);
    // Any line ends: CR LF, LF or CR alone.
    QString text = wire::fromWindows1251(bytes);
    // The pairs must go first. Were single CRs replaced before them, each CR LF would become two
    // line ends and show as an empty line. In this order "a\r\nb\rc" gives three lines.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    Memo1->setPlainText(text);
}

QItemSelectionModel::SelectionFlags MonthGrid::selectionCommand(const QModelIndex &index, const QEvent *event) const
{
    // The base class would answer a click on such a cell with a command that clears the selection.
    // NoUpdate keeps the chosen day, so selectedDay still finds it.
    if (!index.isValid() || !(index.flags() & Qt::ItemIsSelectable))
        return QItemSelectionModel::NoUpdate;
    return QTableWidget::selectionCommand(index, event);
}

TForm5::TForm5(const QDate &today, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_today(today)
{
    platform::reportAs(this, platform::AccessibleKind::Window);
    setWindowTitle(QStringLiteral("Календарь"));
    // Seven columns of 30 and seven rows of 20, one for the day names and six for weeks, plus 2
    // pixels each way. The sizes match the section sizes set in fill.
    setFixedSize(7 * 30 + 2, 7 * 20 + 2);
    move(600, 300);
}

void TForm5::showEvent(QShowEvent *event)
{
    if (!MonthCalendar1)
        fill();
    QWidget::showEvent(event);
}

void TForm5::fill()
{
    MonthCalendar1 = new MonthGrid(7, 7, this);
    MonthGrid *grid = MonthCalendar1;
    grid->setGeometry(rect());
    // A child made while its parent is already being shown isn't shown along with it, so this call
    // is needed.
    grid->show();
    grid->horizontalHeader()->hide();
    grid->verticalHeader()->hide();
    grid->setShowGrid(false);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette pal = grid->palette();
    pal.setColor(QPalette::Base, Qt::yellow);
    grid->setPalette(pal);
    grid->horizontalHeader()->setDefaultSectionSize(30);
    grid->setTextElideMode(Qt::ElideNone);
    grid->verticalHeader()->setDefaultSectionSize(20);

    // The first row names the days, Sunday first, as the locale shortens them.
    const QLocale locale;
    for (int c = 0; c < 7; ++c) {
        // QLocale counts days from 1 for Monday to 7 for Sunday, so column 0 asks for day 7 and
        // columns 1 to 6 for their own number.
        auto *name = new QTableWidgetItem(locale.dayName(c == 0 ? 7 : c, QLocale::ShortFormat));
        name->setTextAlignment(Qt::AlignCenter);
        name->setFlags(Qt::ItemIsEnabled);
        grid->setItem(0, c, name);
    }
    // Six weeks are needed at most: a month of 31 days starting on a Saturday takes 6 + 31 = 37
    // cells, more than five weeks hold.
    const std::array<int, 42> days = tools::monthGrid(m_today);
    for (int i = 0; i < 42; ++i) {
        auto *cell = new QTableWidgetItem;
        // Cells outside the month stay empty and cannot be chosen.
        cell->setFlags(Qt::NoItemFlags);
        if (days[size_t(i)] > 0) {
            cell->setText(QString::number(days[size_t(i)]));
            cell->setTextAlignment(Qt::AlignCenter);
            cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        }
        // Row 0 holds the names, so weeks start at row 1: i = 10 goes to row 1 + 1 = 2, column 3.
        // The table takes over the item, and only then can it be made current.
        grid->setItem(1 + i / 7, i % 7, cell);
        if (days[size_t(i)] == m_today.day())
            grid->setCurrentItem(cell);
    }
}

int TForm5::selectedDay() const
{
    if (!MonthCalendar1)
        return 0;
    const QList<QTableWidgetItem *> items = MonthCalendar1->selectedItems();
    // Only cells with a day in them can be selected, so the text is a number. An empty selection
    // gives 0, which is no day of a month.
    return items.isEmpty() ? 0 : items.first()->text().toInt();
}

TForm6::TForm6(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , Label1(new QLabel(QStringLiteral("Чат"), this))
    , Label2(new QLabel(QStringLiteral("Version: 1.8"), this))
    , Image1(new QLabel(this))
    , ListBox1(new QListWidget(this))
{
    platform::reportAs(this, platform::AccessibleKind::Dialog);
    setWindowTitle(QStringLiteral("О чате"));
    platform::paintBackground(this, Qt::white);
    const QColor teal(0x00, 0x80, 0x80);
    for (QLabel *label : {Label1, Label2}) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, teal);
        label->setPalette(p);
    }
    Label1->setFont(platform::windowsFont(QStringLiteral("Comic Sans MS"), 27));
    Label1->setGeometry(8, 4, 120, 40);
    QFont version = font();
    // The size is in pixels, like the label's fixed geometry, so the text doesn't outgrow it at
    // another font resolution.
    version.setPixelSize(19);
    version.setBold(true);
    version.setItalic(true);
    Label2->setFont(version);
    Label2->setGeometry(180, 12, 157, 28);
    Label2->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Image1->setGeometry(24, 48, 297, 81);
    Image1->setAccessibleName(QStringLiteral("Vortenix"));
    ListBox1->setGeometry(8, 136, 329, 129);
    setFixedSize(345, 273);
    move(330, 200);
}

void TForm6::showEvent(QShowEvent *event)
{
    // A label without a picture returns a null pixmap, so the picture is made at the first show
    // and later shows reuse it.
    if (Image1->pixmap().isNull())
        Image1->setPixmap(tools::pictures::aboutPicture());
    QWidget::showEvent(event);
}
