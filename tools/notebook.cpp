/*
 * Runs a text editor window over one file on disk. open() shows the window and starts a timer,
 * whose tick loads the file into the editor; one button writes the text back and closes the
 * window, the other prints it through a separate copy file. Text goes through tools::notebookText
 * on the way in and tools::notebookFile on the way out, which keeps line break and encoding rules
 * out of the window.
 */
#include "notebook.h"

#include "toolpictures.h"
#include "toolrules.h"

#include "platform/plaintextaccessible.h"
#include "platform/accessibility.h"
#include "platform/colors.h"
#include "platform/failure.h"
#include "platform/paths.h"
#include "platform/printing.h"
#include "platform/textfiles.h"
#include "platform/textfilter.h"

#include <QDateTime>
#include <QRandomGenerator>

namespace {

constexpr auto bookPath = u"Data\\book.dat";
constexpr auto printCopyPath = u"data\\bookp.txt";

} // namespace

TForm11::TForm11(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , Memo1(new QPlainTextEdit(this))
    , Label1(new QLabel(QStringLiteral("Загрузка данных"), this))
    , bar2(new PercentGauge(this))
    , Label2(new QLabel(QStringLiteral("Изменение данных"), this))
    , bar1(new QProgressBar(this))
    , BitBtn1(new QPushButton(this))
    , BitBtn2(new QPushButton(QStringLiteral("Печать"), this))
    , Timer1(new QTimer(this))
    , print(new QTextDocument(this))
{
    platform::installAccessibleInterface<QPlainTextEdit, platform::PlainTextAccessible>();
    platform::reportAs(this, platform::AccessibleKind::Window);
    setWindowTitle(QStringLiteral("Записная книжка"));
    platform::paintBackground(this, platform::systemColor(platform::SystemColor::Background), Qt::white);

    Memo1->setGeometry(8, 8, 353, 193);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the buttons; tabs the file holds or a paste brings
    // stay in the text.
    Memo1->setTabChangesFocus(true);
    platform::restrictToWindows1251(Memo1);

    Label1->setGeometry(370, 8, 121, 16);
    bar2->setGeometry(370, 26, 121, 18);
    Label2->setGeometry(370, 52, 121, 16);
    // A screen reader names each gauge by the label above it.
    Label1->setBuddy(bar2);
    Label2->setBuddy(bar1);
    bar1->setGeometry(370, 70, 121, 18);
    bar1->setRange(0, 100);
    bar1->setValue(0);
    // The value set on an edit is random, so a percentage beside it would mean nothing.
    bar1->setTextVisible(false);
    BitBtn1->setGeometry(394, 96, 73, 73);
    BitBtn1->setIcon(tools::pictures::saveButton());
    BitBtn1->setIconSize(QSize(56, 56));
    BitBtn1->setToolTip(QStringLiteral("Сохранить и закрыть"));
    BitBtn1->setAccessibleName(QStringLiteral("Сохранить и закрыть"));
    BitBtn2->setGeometry(394, 176, 73, 25);

    Timer1->setInterval(1000);
    // The right column ends at 370 + 121 = 491 and the editor at 8 + 193 = 201; a margin of 8
    // gives 499 by 209.
    setFixedSize(499, 209);
    move(180, 180);

    connect(Timer1, &QTimer::timeout, this, platform::guarded(this, &TForm11::Timer1Timer));
    connect(Memo1, &QPlainTextEdit::textChanged, this, platform::guarded(this, &TForm11::Memo1Change));
    connect(BitBtn1, &QPushButton::clicked, this, platform::guarded(this, &TForm11::BitBtn1Click));
    connect(BitBtn2, &QPushButton::clicked, this, platform::guarded(this, &TForm11::BitBtn2Click));
}

void TForm11::open()
{
    show();
    raise();
    activateWindow();
    // Starting a timer that already runs restarts its second, so quick repeated calls lead to one
    // load.
    Timer1->start();
}

void TForm11::Timer1Timer()
{
    // A file that cannot be read is reported once, not every second.
    Timer1->stop();
    const QString shown = QString::fromUtf16(bookPath);
    Memo1->setPlainText(tools::notebookText(platform::readWholeFile(platform::runtimePath(shown), shown)));
    bar2->setProgress(100);
    // setPlainText emits textChanged, which runs Memo1Change and moves this gauge, so the reset
    // has to come after the load.
    bar1->setValue(0);
}

void TForm11::Memo1Change()
{
    // Seeded from the clock at each edit, so no generator is kept between calls; the value lies
    // from 0 to 99.
    QRandomGenerator random{quint32(QDateTime::currentMSecsSinceEpoch())};
    bar1->setValue(int(random.bounded(100)));
}

void TForm11::BitBtn1Click()
{
    const QString shown = QString::fromUtf16(bookPath);
    platform::writeLinesFile(platform::runtimePath(shown), tools::notebookFile(Memo1->toPlainText()), shown);
    // An exception from the write skips this and the close, leaving the window open with its text.
    bar2->setProgress(0);
    close();
}

void TForm11::BitBtn2Click()
{
    // The text comes from the editor, not from the saved file, so unsaved edits are included.
    platform::printThroughCopy(*print, QString::fromUtf16(printCopyPath), tools::notebookFile(Memo1->toPlainText()),
                               font(), this);
}
