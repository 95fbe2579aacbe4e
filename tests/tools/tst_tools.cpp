/*
 * Tests the notebook, the auto-clear and reminder switches, the minutes field, the news window and
 * the calendar through their widgets. Each test row gets a new sandbox from init, so files,
 * message boxes and sounds of one row do not reach the next. Long timer periods are checked by
 * their interval, and the timer handlers are called directly instead of being waited for.
 * Functions ending in _data supply the rows that their namesakes fetch.
 */
#include "tools/autopilot.h"
#include "tools/infowindows.h"
#include "tools/notebook.h"
#include "tools/toolrules.h"

#include "wire/codec.h"
#include "platform/dialogs.h"
#include "platform/failure.h"

#include "sandbox.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QSignalSpy>
#include <QTest>

using platform::BoxKind;
using Start = platform::RecordingMedia::Start;

class tst_Tools : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void notebookBytes_data();
    void notebookBytes();
    void notebookLoadOverwritesAndSaves();
    void notebookFailures();
    void notebookPrintsThroughCopy();
    void autoClearSwitch();
    void switchesActOnEveryChange_data();
    void switchesActOnEveryChange();
    void tabLeavesTheNotes();
    void tabLandsOnTheChosenChoice();
    void reminderSequence();
    void reminderMinutes_data();
    void reminderMinutes();
    void minutesFieldSteps();
    void minutesFieldStopsAtItsLimits_data();
    void minutesFieldStopsAtItsLimits();
    void news();
    void calendarGrid_data();
    void calendarGrid();
    void calendarWindow();

private:
    // Optional, so that a sandbox can be built and destroyed around each row while the test object
    // itself lives on.
    std::optional<Sandbox> m_sandbox;
};

void tst_Tools::init()
{
    // The comma typed in the minutes tests is the Russian decimal separator, and calendarWindow
    // takes its expected day names from this default locale.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    // Made before the test body creates a window, so the current directory and the recorders are
    // in place by then.
    m_sandbox.emplace();
}

void tst_Tools::cleanup()
{
    // Qt Test calls cleanup after a failed check as well, so the previous directory comes back
    // either way.
    m_sandbox.reset();
}

// Each row gives the bytes on disk, the text the editor should show and the bytes a save should
// leave. LF, CR and CR LF all load as one break, and a save writes each break as CR LF.
void tst_Tools::notebookBytes_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("saved");
    QTest::newRow("CR LF") << QByteArray("a\r\nb") << "a\nb" << QByteArray("a\r\nb");
    QTest::newRow("lone LF") << QByteArray("a\nb") << "a\nb" << QByteArray("a\r\nb");
    QTest::newRow("lone CR") << QByteArray("a\rb") << "a\nb" << QByteArray("a\r\nb");
    // The first CR is a break of its own and the CR LF after it a second one, so an empty line
    // appears between a and b.
    QTest::newRow("CR before CR LF") << QByteArray("a\r\r\nb") << "a\n\nb" << QByteArray("a\r\n\r\nb");
    // In this order the two bytes are no pair, so they count as two breaks.
    QTest::newRow("LF then CR") << QByteArray("a\n\rb") << "a\n\nb" << QByteArray("a\r\n\r\nb");
    QTest::newRow("trailing break kept") << QByteArray("a\r\n") << "a\n" << QByteArray("a\r\n");
    QTest::newRow("no trailing break") << QByteArray("a\r\nlast") << "a\nlast" << QByteArray("a\r\nlast");
    QTest::newRow("empty") << QByteArray() << "" << QByteArray();
    QTest::newRow("tabs and blanks untouched") << QByteArray("\t x  \n") << "\t x  \n" << QByteArray("\t x  \r\n");
    // The expected bytes come from toWindows1251 too, so this row relies on that function; between
    // file and save only the line break differs.
    const QByteArray cyrillic = wire::toWindows1251(QStringLiteral("Привет, Ёж"));
    QTest::newRow("Cyrillic") << cyrillic + "\n" << QStringLiteral("Привет, Ёж\n") << cyrillic + "\r\n";
}

void tst_Tools::notebookBytes()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, text);
    QFETCH(QByteArray, saved);
    m_sandbox->dir.write(QStringLiteral("data/book.dat"), file);
    TForm11 book;
    book.open();
    // Stands in for the load tick, which would otherwise take a second for each row.
    book.Timer1Timer();
    QCOMPARE(book.Memo1->toPlainText(), text);
    book.BitBtn1->click();
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/book.dat")), saved);
    // Neither the load nor the save reported a failure.
    QVERIFY(m_sandbox->boxes.shown.isEmpty());
}

void tst_Tools::notebookLoadOverwritesAndSaves()
{
    m_sandbox->dir.write(QStringLiteral("data/book.dat"), "from the file");
    TForm11 book;
    // Constructing the window does not start the load; open() does.
    QVERIFY(!book.Timer1->isActive());
    book.open();
    QVERIFY(book.isVisible());
    QCOMPARE(book.Timer1->interval(), 1000);
    // Text typed before the tick is lost, since the load replaces the whole editor content.
    book.Memo1->setPlainText(QStringLiteral("typed within the first second"));
    // The load timer's own tick, a second after opening.
    QTRY_COMPARE(book.Memo1->toPlainText(), QStringLiteral("from the file"));
    QVERIFY(!book.Timer1->isActive());
    // bar2 is full after a load and back at 0 after a save, while bar1 follows the editing.
    QCOMPARE(book.bar2->progress(), 100);
    QCOMPARE(book.bar1->value(), 0);

    book.Memo1->appendPlainText(QStringLiteral("more"));
    // Just the range is fixed here, not the value that an edit produces.
    QVERIFY(book.bar1->value() >= 0 && book.bar1->value() <= 99);
    book.BitBtn1->click();
    // appendPlainText starts a new paragraph, which reaches the file as CR LF with no break after
    // the last line.
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/book.dat")), QByteArray("from the file\r\nmore"));
    QCOMPARE(book.bar2->progress(), 0);
    QVERIFY(!book.isVisible());

    // An empty editor saves an empty file.
    book.Memo1->clear();
    // The save above hid the window, but click() works on a hidden button too.
    book.BitBtn1->click();
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/book.dat")), QByteArray());
}

void tst_Tools::notebookFailures()
{
    TForm11 book;
    // The shipped notebook is there and empty, so a new user's first
    // notebook opens without a word; one that went missing later is an error.
    book.open();
    book.Timer1Timer();
    QVERIFY(m_sandbox->boxes.shown.isEmpty());
    QCOMPARE(book.Memo1->toPlainText(), QString());
    book.Memo1->setPlainText(QStringLiteral("kept"));
    // Removed after a good load, so the next tick finds no file while the editor holds text that
    // must survive.
    QVERIFY(QFile::remove(m_sandbox->dir.file(QStringLiteral("data/book.dat"))));
    book.open();
    // The handler is called straight from the test, so its failure goes through runGuarded, and
    // the check below lets the box come on a later turn of the loop.
    platform::runGuarded([&] { book.Timer1Timer(); });
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error), QStringList{"Cannot open file Data\\book.dat."});
    QVERIFY(!book.Timer1->isActive()); // reported once, not every second
    QCOMPARE(book.Memo1->toPlainText(), QStringLiteral("kept"));

    // The file's place is taken by a folder: neither save nor print copy
    // can be written, and the window keeps its text.
    QDir(m_sandbox->dir.path()).mkpath(QStringLiteral("data/book.dat"));
    // A folder cannot be opened for writing as a file, which makes both writes fail whatever the
    // user's permissions are.
    QDir(m_sandbox->dir.path()).mkpath(QStringLiteral("data/bookp.txt"));
    platform::ScriptedDialogs dialogs;
    book.BitBtn1->click();
    book.BitBtn2->click();
    // The recorder keeps earlier boxes, so the load failure stays first, followed by the save and
    // then the print copy.
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error),
                 (QStringList{"Cannot open file Data\\book.dat.", "Cannot create file Data\\book.dat.",
                              "Cannot create file data\\bookp.txt."}));
    // The copy is written before the print dialog is asked for, so a failed copy means no dialog.
    QVERIFY(dialogs.asked.isEmpty());
    // A successful save hides the window; a failed one leaves it open with the text still in it.
    QVERIFY(book.isVisible());
    QCOMPARE(book.Memo1->toPlainText(), QStringLiteral("kept"));
}

void tst_Tools::notebookPrintsThroughCopy()
{
    platform::ScriptedDialogs dialogs;
    TForm11 book;
    // The window is not opened, so no load timer runs that could replace this text.
    book.Memo1->setPlainText(QStringLiteral("одна\nдве"));
    dialogs.printToPdf = m_sandbox->dir.file(QStringLiteral("book.pdf"));
    book.BitBtn2->click();
    // The print copy has the same form as a saved notebook: Windows-1251 with CR LF breaks.
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/bookp.txt")),
             wire::toWindows1251(QStringLiteral("одна\r\nдве")));
    QCOMPARE(dialogs.asked, QStringList{"print"});
    QVERIFY(m_sandbox->dir.read(QStringLiteral("book.pdf")).startsWith("%PDF"));
    // The print document gets the text back with plain line feeds, and the window's font.
    QCOMPARE(book.print->toPlainText(), QStringLiteral("одна\nдве"));
    QCOMPARE(book.print->defaultFont(), book.font());
}

void tst_Tools::autoClearSwitch()
{
    TForm13 pilot;
    QSignalSpy cleared(&pilot, &TForm13::clearTranscript);
    QVERIFY(pilot.r2->isChecked());
    QCOMPARE(pilot.Label2->text(), QStringLiteral("Отключено"));
    QVERIFY(!pilot.Timer1->isActive());
    // Timer1 does the clearing and Timer2 watches the switch. The watcher already runs while
    // auto-clear is off.
    QVERIFY(pilot.Timer2->isActive());

    pilot.clear->click();
    QCOMPARE(pilot.Label2->text(), QStringLiteral("Отчистка через каждые 30 мин!"));
    // 30 minutes times 60,000 ms.
    QCOMPARE(pilot.Timer1->interval(), 1800000);
    QVERIFY(pilot.Timer1->isActive());
    // One tick asks for one clearing; the window only emits the signal, which the spy counts.
    pilot.Timer1Timer();
    QCOMPARE(cleared.size(), 1);

    // A period chosen while running waits for the next switch-on.
    pilot.r1->click();
    QCOMPARE(pilot.Timer1->interval(), 1800000);
    // Off acts at the watcher's tick, not at the click.
    pilot.clear->click();
    QVERIFY(pilot.Timer1->isActive());
    // The watcher sees the box unchecked, stops the clearing timer and then itself, so the next
    // switch-on has to start both.
    pilot.Timer2Timer();
    QVERIFY(!pilot.Timer1->isActive());
    QVERIFY(!pilot.Timer2->isActive());
    QCOMPARE(pilot.Label2->text(), QStringLiteral("Отключено"));

    // On again works, with the period now chosen.
    pilot.clear->click();
    QCOMPARE(pilot.Label2->text(), QStringLiteral("Отчистка через каждые 15 мин!"));
    // 15 minutes times 60,000 ms, from the r1 choice made while the old period was running.
    QCOMPARE(pilot.Timer1->interval(), 900000);
    QVERIFY(pilot.Timer1->isActive() && pilot.Timer2->isActive());
    // Off and on within a second: the running timer is not started afresh.
    QTest::qWait(60);
    // After the 60 ms wait about 899,940 ms remain. A restart would put this back near 900,000,
    // above the value kept here.
    const int left = pilot.Timer1->remainingTime();
    pilot.clear->click();
    pilot.clear->click();
    QVERIFY(pilot.Timer1->remainingTime() <= left);
    // With r3 chosen, a quick off and on takes the new period although the watcher has not ticked
    // in between: 60 minutes are 3,600,000 ms.
    pilot.r3->click();
    pilot.clear->click();
    pilot.clear->click();
    QCOMPARE(pilot.Timer1->interval(), 3600000);
    QCOMPARE(pilot.Label2->text(), QStringLiteral("Отчистка через каждый Час!"));
}

void tst_Tools::switchesActOnEveryChange_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("reminder"); // the reminder's switch, else auto-clear's
    // Three ways of toggling times two switches make six rows.
    for (const char *way : {"mouse", "Space", "screen reader's toggle"}) {
        QTest::addRow("auto-clear by %s", way) << QString::fromLatin1(way) << false;
        QTest::addRow("reminder by %s", way) << QString::fromLatin1(way) << true;
    }
}

void tst_Tools::switchesActOnEveryChange()
{
    QFETCH(QString, way);
    QFETCH(bool, reminder);
    TForm13 pilot;
    pilot.show();
    // The field starts at 0, with which the reminder's timer would stay idle; 2 gives it a period
    // to run with.
    pilot.t->setText(QStringLiteral("2"));
    QCheckBox *const box = reminder ? pilot.clock : pilot.clear;
    if (way == QLatin1String("mouse")) {
        QTest::mouseClick(box, Qt::LeftButton);
    } else if (way == QLatin1String("Space")) {
        // Space toggles the box through its key handling, without a mouse event.
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Space);
    } else {
        QAccessibleInterface *button = QAccessible::queryAccessibleInterface(box);
        // Both pointers are checked before use, since a widget may have no accessible interface
        // and an interface no actions.
        QVERIFY(button && button->actionInterface());
        QVERIFY(button->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        button->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    }
    // Whichever way was used, the box must be checked and the switch's label and timers must have
    // followed.
    QVERIFY(box->isChecked());
    if (reminder) {
        QCOMPARE(pilot.Label5->text(), QStringLiteral("Включен"));
        QVERIFY(pilot.Timer3->isActive() && pilot.Timer4->isActive());
    } else {
        QCOMPARE(pilot.Label2->text(), QStringLiteral("Отчистка через каждые 30 мин!"));
        QVERIFY(pilot.Timer1->isActive());
    }
}

void tst_Tools::tabLeavesTheNotes()
{
    // Tab and Shift+Tab move on from every memo of the tools, typing nothing.
    TForm13 pilot;
    pilot.show();
    // Focus checks need an active window; without one focusWidget() may be null.
    QVERIFY(QTest::qWaitForWindowActive(&pilot));
    const QString note = pilot.messageNote->toPlainText();
    pilot.messageNote->setFocus();
    QTest::keyClick(pilot.messageNote, Qt::Key_Tab);
    QCOMPARE(pilot.messageNote->toPlainText(), note);
    QVERIFY(QApplication::focusWidget() != pilot.messageNote);
    // The predicate presses Tab itself on each call, so focus moves one widget at a time until it
    // reaches BitBtn1. The widgets in between are not fixed by this test.
    QVERIFY(QTest::qWaitFor([&] {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        return QApplication::focusWidget() == pilot.BitBtn1;
    }));
    pilot.messageNote->setFocus();
    // Shift+Tab arrives in Qt as Key_Backtab.
    QTest::keyClick(pilot.messageNote, Qt::Key_Backtab);
    QVERIFY(QApplication::focusWidget() != pilot.messageNote);

    // The notebook keeps the tabs its file holds and takes a pasted one.
    m_sandbox->dir.write(QStringLiteral("data/book.dat"), "a\tb");
    TForm11 book;
    book.open();
    book.Timer1Timer();
    QVERIFY(QTest::qWaitForWindowActive(&book));
    book.Memo1->setFocus();
    // With the cursor at the end, a typed tab would show up as a trailing one in the text compared
    // below.
    book.Memo1->moveCursor(QTextCursor::End);
    QTest::keyClick(book.Memo1, Qt::Key_Tab);
    QCOMPARE(book.Memo1->toPlainText(), QStringLiteral("a\tb"));
    QCOMPARE(QApplication::focusWidget(), book.BitBtn1);
    QTest::keyClick(book.BitBtn1, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), book.BitBtn2);
    QApplication::clipboard()->setText(QStringLiteral("\tc"));
    // The refused Tab key left the cursor at the end, so the pasted text lands after b.
    book.Memo1->paste();
    QCOMPARE(book.Memo1->toPlainText(), QStringLiteral("a\tb\tc"));
}

void tst_Tools::tabLandsOnTheChosenChoice()
{
    TForm13 pilot;
    pilot.show();
    QVERIFY(QTest::qWaitForWindowActive(&pilot));
    pilot.clear->setFocus();
    QTest::keyClick(pilot.clear, Qt::Key_Tab);
    // r2 is the default choice, so Tab goes past r1 to the checked button.
    QCOMPARE(QApplication::focusWidget(), pilot.r2);
    // Tab again leaves the group; back again lands on the chosen one.
    QTest::keyClick(pilot.r2, Qt::Key_Tab);
    // One Tab stop for the whole group: the buttons that are not chosen are skipped on the way
    // out.
    QVERIFY(QApplication::focusWidget() != pilot.r1 && QApplication::focusWidget() != pilot.r3);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), pilot.r2);
    // The arrows choose, and the new choice is where Tab lands next.
    QTest::keyClick(pilot.r2, Qt::Key_Down);
    QCOMPARE(QApplication::focusWidget(), pilot.r3);
    QVERIFY(pilot.r3->isChecked());
    // Focus is taken back to the switch before the group, so that the next Tab enters it from
    // outside.
    pilot.clear->setFocus();
    QTest::keyClick(pilot.clear, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), pilot.r3);
    // A click still chooses, and takes the focus.
    QTest::mouseClick(pilot.r1, Qt::LeftButton);
    QVERIFY(pilot.r1->isChecked());
    QCOMPARE(QApplication::focusWidget(), pilot.r1);
}

void tst_Tools::reminderSequence()
{
    TForm13 pilot;
    QVERIFY(!pilot.Timer3->isActive());
    QVERIFY(!pilot.Timer4->isActive());
    QCOMPARE(pilot.Edit2->text(), QStringLiteral("Событие"));
    pilot.t->setText(QStringLiteral("2"));
    pilot.clock->click();
    QCOMPARE(pilot.Label5->text(), QStringLiteral("Включен"));
    // 2 minutes times 60,000 ms.
    QCOMPARE(pilot.Timer3->interval(), 120000);
    QVERIFY(pilot.Timer3->isActive() && pilot.Timer4->isActive());

    // The recorder plays nothing, so each sound is ended by hand as soon as it starts.
    m_sandbox->media.onStart = [this](const Start &s) { m_sandbox->media.finish(s.file); };
    pilot.Timer3Timer();
    // The text and the sound are read at each reminder; a box still open
    // does not hold the next one back.
    pilot.Edit2->setText(QStringLiteral("Позвонить"));
    // m4 selects the second sound; the first reminder used the default one.
    pilot.m4->click();
    pilot.Timer3Timer();
    // One start for each reminder, in order, each with the sound chosen at that moment.
    QCOMPARE(m_sandbox->media.files(), (QStringList{"Data\\INTRO.WAV", "Data\\intro2.wav"}));
    QCOMPARE(m_sandbox->boxes.shown,
             (QList<platform::Box>{{BoxKind::Plain, platform::applicationName(), "Событие", false},
                                   {BoxKind::Plain, platform::applicationName(), "Позвонить", false}}));

    pilot.clock->click(); // off: the watcher acts
    QVERIFY(pilot.Timer3->isActive());
    // Timer4 watches the reminder's switch as Timer2 does the auto-clear's: its tick stops Timer3
    // and resets the label.
    pilot.Timer4Timer();
    QVERIFY(!pilot.Timer3->isActive());
    QCOMPARE(pilot.Label5->text(), QStringLiteral("Отключено"));
}

void tst_Tools::reminderMinutes_data()
{
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<int>("period"); // 0: on, but never fires
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("not a whole number") << "1,5" << 0;
    QTest::newRow("only a sign") << "-" << 0;
    QTest::newRow("negative") << "-5" << 0;
    // A leading plus is accepted: 3 times 60,000 ms.
    QTest::newRow("with a plus sign") << "+3" << 180000;
    // 35,791 times 60,000 is 2,147,460,000, just under the 32-bit limit of 2,147,483,647.
    QTest::newRow("longest that fits 32 bits") << "35791" << 2147460000;
    // 35,792 times 60,000 is 2,147,520,000, past that limit, so the timer stays idle instead of
    // getting a wrapped period.
    QTest::newRow("one more would wrap") << "35792" << 0;
    // Twenty digits do not fit a 64-bit integer either, so the conversion itself fails.
    QTest::newRow("huge") << "99999999999999999999" << 0;
}

void tst_Tools::reminderMinutes()
{
    QFETCH(QString, minutes);
    QFETCH(int, period);
    TForm13 pilot;
    pilot.t->setText(minutes);
    pilot.clock->click();
    // The label says the switch is on even when the minutes give no usable period.
    QCOMPARE(pilot.Label5->text(), QStringLiteral("Включен"));
    QCOMPARE(pilot.Timer3->isActive(), period > 0);
    if (period > 0)
        QCOMPARE(pilot.Timer3->interval(), period);
}

void tst_Tools::minutesFieldSteps()
{
    MinutesField field;
    field.show();
    field.setFocus();
    QCOMPARE(field.text(), QStringLiteral("0"));
    QTest::keyClick(&field, Qt::Key_Up);
    QCOMPARE(field.text(), QStringLiteral("1"));
    // From 1, two steps down pass 0 and reach -1.
    QTest::keyClick(&field, Qt::Key_Down);
    QTest::keyClick(&field, Qt::Key_Down);
    QCOMPARE(field.text(), QStringLiteral("-1"));
    field.setText(QStringLiteral("-100000"));
    QTest::keyClick(&field, Qt::Key_Down); // no lower limit
    QCOMPARE(field.text(), QStringLiteral("-100001"));
    // Digits, signs and the decimal separator only.
    field.setText(QString());
    // x and a are dropped. The plus stays although it follows digits, so typing is filtered by
    // character and not by whether the whole is a number.
    QTest::keyClicks(&field, QStringLiteral("1x,5a+"));
    QCOMPARE(field.text(), QStringLiteral("1,5+"));
    // Text that does not parse steps from 0, so Up gives 1.
    QTest::keyClick(&field, Qt::Key_Up); // not a whole number: counts as 0
    QCOMPARE(field.text(), QStringLiteral("1"));
}

// The first two rows sit at the ends of the signed 64-bit range, where one more step would
// overflow; the field must keep its value.
void tst_Tools::minutesFieldStopsAtItsLimits_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("stepped");
    QTest::newRow("largest, Up") << "9223372036854775807" << int(Qt::Key_Up) << "9223372036854775807";
    QTest::newRow("smallest, Down") << "-9223372036854775808" << int(Qt::Key_Down) << "-9223372036854775808";
    // At the limit only the outward step is blocked; a step back inside still works.
    QTest::newRow("largest, Down") << "9223372036854775807" << int(Qt::Key_Down) << "9223372036854775806";
    QTest::newRow("Page Up steps by one") << "5" << int(Qt::Key_PageUp) << "6";
    QTest::newRow("Page Down steps by one") << "5" << int(Qt::Key_PageDown) << "4";
}

void tst_Tools::minutesFieldStopsAtItsLimits()
{
    QFETCH(QString, text);
    QFETCH(int, key);
    QFETCH(QString, stepped);
    MinutesField field;
    field.show();
    field.setFocus();
    field.setText(text);
    // The key travels as an int in the data table and is cast back here.
    QTest::keyClick(&field, Qt::Key(key));
    QCOMPARE(field.text(), stepped);
}

void tst_Tools::news()
{
    TForm16 news;
    QCOMPARE(news.windowTitle(), QStringLiteral("Новости"));
    QCOMPARE(news.Memo1->toPlainText(), QStringLiteral("Нет новых новостей!"));
    QVERIFY(news.Memo1->isReadOnly());
    // A failed read reports an error and leaves the placeholder text alone.
    news.BitBtn1->click(); // no file yet
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error), QStringList{"Cannot open file news\\today.txt."});
    QCOMPARE(news.Memo1->toPlainText(), QStringLiteral("Нет новых новостей!"));

    // One lone CR and one lone LF, both of which must show as line breaks, as in the notebook.
    m_sandbox->dir.write(QStringLiteral("news/today.txt"), wire::toWindows1251(QStringLiteral("Собрание\rв 10\n")));
    news.BitBtn1->click();
    QCOMPARE(news.Memo1->toPlainText(), QStringLiteral("Собрание\nв 10\n"));
    // The file is read again at each click, so replaced news appears without reopening the window.
    m_sandbox->dir.write(QStringLiteral("news/today.txt"), "moved\r\nto 11");
    news.BitBtn1->click();
    QCOMPARE(news.Memo1->toPlainText(), QStringLiteral("moved\nto 11"));
    // An empty file empties the field; the placeholder for no news does not return.
    m_sandbox->dir.write(QStringLiteral("news/today.txt"), "");
    news.BitBtn1->click();
    QCOMPARE(news.Memo1->toPlainText(), QString());
    // Still just the box from the missing file, so the three later reads were silent.
    QCOMPARE(m_sandbox->boxes.shown.size(), 1);
}

// The grid has six weeks of seven cells, Sunday first, numbered from 0. February 2026 fills cells
// 0 to 27. August 2026 starts in column 6 and its 31 days end in cell 6 + 30 = 36.
void tst_Tools::calendarGrid_data()
{
    QTest::addColumn<QDate>("day");
    QTest::addColumn<int>("firstCell");
    QTest::addColumn<int>("lastCell");
    QTest::newRow("February starting on a Sunday") << QDate(2026, 2, 10) << 0 << 27;
    QTest::newRow("August starting on a Saturday") << QDate(2026, 8, 31) << 6 << 36;
}

void tst_Tools::calendarGrid()
{
    QFETCH(QDate, day);
    QFETCH(int, firstCell);
    QFETCH(int, lastCell);
    const std::array<int, 42> cells = tools::monthGrid(day);
    for (int i = 0; i < 42; ++i) {
        // Cells outside the month hold 0. For August, cell 6 gives 6 - 6 + 1 = 1 and cell 36 gives
        // 31.
        const int expected = i >= firstCell && i <= lastCell ? i - firstCell + 1 : 0;
        QCOMPARE(cells[size_t(i)], expected);
    }
}

void tst_Tools::calendarWindow()
{
    TForm5 calendar(QDate(2026, 8, 12));
    calendar.show();
    // Clicks are aimed by item rectangles, so the table must be laid out on screen first.
    QVERIFY(QTest::qWaitForWindowExposed(&calendar));
    QCOMPARE(calendar.windowTitle(), QStringLiteral("Календарь"));
    QTableWidget *grid = calendar.MonthCalendar1;
    // QLocale numbers Monday 1 and Sunday 7, so the first column asks for day 7 and the second for
    // day 1.
    QCOMPARE(grid->item(0, 0)->text(), QLocale().dayName(7, QLocale::ShortFormat));
    QCOMPARE(grid->item(0, 1)->text(), QLocale().dayName(1, QLocale::ShortFormat));
    QCOMPARE(calendar.selectedDay(), 12);
    // Row 0 holds the day names, so the first week is row 1 and grid cell 6 lands in its last
    // column.
    QCOMPARE(grid->item(1, 6)->text(), QStringLiteral("1")); // a Saturday
    QCOMPARE(grid->palette().color(QPalette::Base), QColor(Qt::yellow));

    // A day is chosen by a click; empty cells and day names are not.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualItemRect(grid->item(3, 2)).center());
    // Row 3, column 2 is cell (3 - 1) * 7 + 2 = 16, and 16 - 6 + 1 is the 11th.
    QCOMPARE(calendar.selectedDay(), 11);
    // A cell before the 1st, a day name, and cell 41, which lies past the month's last cell, 36.
    // Each click must leave the 11th selected.
    for (const auto &[row, column] : {std::pair{1, 0}, std::pair{0, 3}, std::pair{6, 6}}) {
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualItemRect(grid->item(row, column)).center());
        QCOMPARE(calendar.selectedDay(), 11);
    }
    // Empty cells still have an item, with no text in it, so item() can be used on them.
    QCOMPARE(grid->item(1, 0)->text(), QString());
}

// The test class is declared in a source file, so its generated meta-object code has to be
// included after it.
QTEST_MAIN(tst_Tools)
#include "tst_tools.moc"
