/*
 * Drives the chat client's main window through its widgets and compares what reaches a scripted
 * server, the transcript, the recorded message boxes, the saved files and the print output. Qt
 * Test runs init() before every test function and data row and cleanup() after it, so each one
 * gets a fresh sandbox. Cases that need a connection build a Chat, while the others feed protocol
 * lines straight into a bare TForm1. Windows are locals of the test function, so they are gone
 * before cleanup() drops the sandbox they report to.
 */
#include "shell/mainwindow.h"

#include "chat/sending.h"
#include "wire/codec.h"
#include "platform/dialogs.h"
#include "platform/lanprobe.h"
#include "platform/messageboxes.h"

#include "chatwindow.h"
#include "sandbox.h"
#include "scriptedpeer.h"

#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QClipboard>
#include <QTest>

using platform::BoxKind;

namespace {

// send() also uses this text to pick the box kind it expects: Confirm for an empty line, Plain for
// a missing recipient.
const QString emptyLine = QStringLiteral("Строка сообщения пуста, пожалуйста введите текст!");
const QString noRecipient = QStringLiteral("Выберите кому вы хотите послать приватное сообщение!");

// The main window connected to a scripted server, with the clock held still.
struct Chat : ChatWindow
{
    Chat()
    {
        // The tests write the clock text into Button1 themselves; a tick of this timer would
        // replace it and change the expected bytes.
        window.Timer2->stop();
        window.show();
        connectTo(peer.port());
        // qWaitFor keeps the event loop running, without which the connection could not complete.
        // A timeout only warns here, and the test then goes on without a connection.
        if (!QTest::qWaitFor([&] { return window.ClientSocket1->isEstablished(); }))
            qWarning("the scripted server was not reached");
    }
    // Every name in the list must end with a semicolon, since their count is the number of names
    // awaited: "user1;user2;" waits for 2. The wait ends as soon as the count matches, so a new
    // list of the same length as the old one would not be waited for.
    [[nodiscard]] bool users(const QByteArray &list)
    {
        const qsizetype expected = list.count(';');
        peer.send("#U" + list);
        return QTest::qWaitFor([&] { return window.ListBox1->users()->names().size() == expected; });
    }
    void select(int row)
    {
        // Rows count from 0, so row 1 of "user1;user2;" is user2. ClearAndSelect replaces an
        // earlier choice instead of adding to it.
        window.ListBox1->selectionModel()->select(window.ListBox1->model()->index(row, 0),
                                                  QItemSelectionModel::ClearAndSelect);
    }
    void send(const QString &text)
    {
        window.Edit1->setText(text);
        QTest::mouseClick(window.BitBtn1, Qt::LeftButton);
    }

    // Built after the ChatWindow base and before the constructor body, so its port is ready for
    // connectTo(). On destruction it goes first, while the window still exists.
    ScriptedPeer peer;
};

} // namespace

class tst_Commands : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void send_data();
    void send();
    void privateChoiceSurvivesSendButNotUserList();
    void enterSendsOnEveryKeyDown();
    void sendWithoutConnectionKeepsText();
    void pastedLineOfAnyLengthIsSentWhole();
    void clockCaption_data();
    void clockCaption();
    void clearEmptiesWithoutNotice();
    void saveWritesNewestFirst();
    void saveFailures();
    void printWritesCopyThenPrints();
    void printWithoutLogFolderFails();
    void lanIndicatorFollowsProbe();
    void windowAndMenus();

private:
    // Optional, so that init() can build a new one for each run and cleanup() can destroy it at a
    // set moment, not only with the test object.
    std::optional<Sandbox> m_sandbox;
};

void tst_Commands::pastedLineOfAnyLengthIsSentWhole()
{
    // No clock text is set in this test, so the expected bytes take whatever Button1 shows; that
    // stays the same because Chat stopped the timer.
    Chat chat;
    const QString pasted(100000, QLatin1Char('a'));
    QApplication::clipboard()->setText(pasted);
    chat.window.Edit1->clear();
    chat.window.Edit1->paste();
    // A QLineEdit cuts its text at 32767 characters unless told otherwise. Checking the size
    // before sending tells a cut in the field from a loss on the wire.
    QCOMPARE(chat.window.Edit1->text().size(), pasted.size());
    QTest::mouseClick(chat.window.BitBtn1, Qt::LeftButton);
    // The protocol has no framing: a long line arrives in several reads.
    const QByteArray expected = "#Muser1 " + chat.window.Button1->text().toLatin1() + ">;" + pasted.toLatin1();
    QByteArray received;
    // An empty part ends the loop, so a line that arrives short fails in the comparison below
    // instead of hanging the test.
    while (received.size() < expected.size()) {
        const QByteArray part = chat.peer.nextReceived();
        if (part.isEmpty())
            break;
        received += part;
    }
    QCOMPARE(received, expected);
}

void tst_Commands::init()
{
    // Set before any window exists, so text that follows the default locale does not depend on the
    // machine running the tests.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    m_sandbox.emplace();
}

void tst_Commands::cleanup()
{
    // The probe set in lanIndicatorFollowsProbe() refers to a local variable of that test. It has
    // to be removed here, which also happens after a failed test, or a later call would read a
    // dead variable.
    platform::setOfflineProbe({});
    m_sandbox.reset();
}

void tst_Commands::send_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("privateLine");
    // Row in the user list, counted from 0; -1 leaves the list without a choice.
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("clock");
    QTest::addColumn<QByteArray>("bytes"); // empty: nothing is sent
    QTest::addColumn<QString>("box");

    QTest::newRow("public") << "hi" << false << -1 << "12:05" << QByteArray("#Muser1 12:05>;hi") << "";
    // With no clock text the space after the name stays and the ">" follows it directly.
    QTest::newRow("before first clock tick") << "hi" << false << -1 << "" << QByteArray("#Muser1 >;hi") << "";
    QTest::newRow("semicolon kept") << "a;b" << false << -1 << "12:05" << QByteArray("#Muser1 12:05>;a;b") << "";
    // The limit lies between two and three spaces: nothing, one space and two spaces are refused
    // below, while three go out unchanged.
    QTest::newRow("three spaces pass") << "   " << false << -1 << "12:05" << QByteArray("#Muser1 12:05>;   ") << "";
    // The recipient comes first, then the sender with the clock: row 1 gives "#Puser2;", followed
    // by "user1 09:07>;" and the text.
    QTest::newRow("private to selected") << "hi" << true << 1 << "09:07" << QByteArray("#Puser2;user1 09:07>;hi") << "";
    QTest::newRow("public ignores selection") << "hi" << false << 1 << "09:07" << QByteArray("#Muser1 09:07>;hi") << "";
    QTest::newRow("cyrillic in windows-1251") << QStringLiteral("Привет") << false << -1 << "09:07"
                                              << "#Muser1 09:07>;" + wire::toWindows1251(QStringLiteral("Привет"))
                                              << "";
    QTest::newRow("empty") << "" << false << -1 << "12:05" << QByteArray() << emptyLine;
    QTest::newRow("one space") << " " << false << -1 << "12:05" << QByteArray() << emptyLine;
    // A recipient is selected here, so the blank text alone accounts for the box. The next row is
    // the reverse: good text and no recipient.
    QTest::newRow("two spaces") << "  " << true << 1 << "12:05" << QByteArray() << emptyLine;
    QTest::newRow("private without recipient") << "hi" << true << -1 << "12:05" << QByteArray() << noRecipient;
}

void tst_Commands::send()
{
    QFETCH(QString, text);
    QFETCH(bool, privateLine);
    QFETCH(int, selected);
    QFETCH(QString, clock);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, box);

    Chat chat;
    // The list has to arrive before select(), which needs the rows to exist.
    QVERIFY(chat.users("user1;user2;"));
    if (selected >= 0)
        chat.select(selected);
    chat.window.CheckBox1->setChecked(privateLine);
    chat.window.Button1->setText(clock);
    chat.send(text);

    // A refused line must leave three traces: nothing at the server, exactly one box, and the text
    // still in the field for the user to correct. A line that was sent leaves the opposite: no box
    // and an empty field.
    if (bytes.isEmpty()) {
        QCOMPARE(chat.peer.nextReceived(200), QByteArray());
        QCOMPARE(m_sandbox->boxes.shown.size(), 1);
        QCOMPARE(m_sandbox->boxes.shown.first().text, box);
        QCOMPARE(m_sandbox->boxes.shown.first().kind, box == emptyLine ? BoxKind::Confirm : BoxKind::Plain);
        QCOMPARE(chat.window.Edit1->text(), text);
    } else {
        QCOMPARE(chat.peer.nextReceived(), bytes);
        QVERIFY(m_sandbox->boxes.shown.isEmpty());
        QCOMPARE(chat.window.Edit1->text(), QString());
        // hasFocus() is true only in the active window, which a test run may not get. The window's
        // own focusWidget() holds the answer even when it is inactive.
        QVERIFY(chat.window.Edit1->hasFocus() || QApplication::focusWidget() == chat.window.Edit1
                || chat.window.focusWidget() == chat.window.Edit1);
    }
    // Nothing of one's own goes into the transcript before the server echoes it.
    QCOMPARE(chat.window.Memo1->line(0), QStringLiteral("Соединение установленно!"));
}

void tst_Commands::privateChoiceSurvivesSendButNotUserList()
{
    Chat chat;
    QVERIFY(chat.users("user1;user2;"));
    chat.select(1);
    chat.window.CheckBox1->setChecked(true);
    chat.window.Button1->setText(QStringLiteral("10:00"));
    chat.send(QStringLiteral("one"));
    QCOMPARE(chat.peer.nextReceived(), QByteArray("#Puser2;user1 10:00>;one"));
    // The second send touches neither the check box nor the list, so the same recipient in its
    // bytes shows that both outlast a send.
    chat.send(QStringLiteral("two"));
    QCOMPARE(chat.peer.nextReceived(), QByteArray("#Puser2;user1 10:00>;two"));
    QVERIFY(chat.window.CheckBox1->isChecked());

    // Neither a click below the names nor a Ctrl+click drops the choice.
    QListView *list = chat.window.ListBox1;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(20, list->viewport()->height() - 5));
    QCOMPARE(chat.window.ListBox1->selectedName(), QStringLiteral("user2"));
    const QPoint second = list->visualRect(list->model()->index(1, 0)).center();
    // Ctrl+click on the selected row is the usual way to deselect it in a Qt list, hence the click
    // on user2 itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, second);
    QCOMPARE(chat.window.ListBox1->selectedName(), QStringLiteral("user2"));
    // A click picks another recipient as before.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    QCOMPARE(chat.window.ListBox1->selectedName(), QStringLiteral("user1"));

    // Three names instead of two, so that users() really waits for the new list. The chosen user1
    // is still in it, yet the choice is gone, and the private line is refused with its text kept.
    QVERIFY(chat.users("user1;user2;user3;"));
    chat.send(QStringLiteral("three"));
    QCOMPARE(m_sandbox->boxes.texts(BoxKind::Plain), QStringList{noRecipient});
    QCOMPARE(chat.window.Edit1->text(), QStringLiteral("three"));
}

void tst_Commands::enterSendsOnEveryKeyDown()
{
    Chat chat;
    chat.window.Button1->setText(QStringLiteral("10:00"));
    chat.window.Edit1->setFocus();
    chat.window.Edit1->setText(QStringLiteral("hello"));
    // Shift is held to show that a modifier does not stop Enter from sending.
    QTest::keyClick(chat.window.Edit1, Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(chat.peer.nextReceived(), QByteArray("#Muser1 10:00>;hello"));
    // A held Enter repeats: each repeat is a Send, here of an empty line.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    // The last constructor argument marks the event as an auto-repeat, which keyClick() cannot do.
    // The field was emptied by the first send, so each further press brings up the empty line box.
    QApplication::sendEvent(chat.window.Edit1, &repeat);
    // The keypad key has its own code, Key_Enter, apart from Key_Return, so it needs its own
    // check.
    QKeyEvent keypad(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier, QString(), true);
    QApplication::sendEvent(chat.window.Edit1, &keypad);
    QCOMPARE(m_sandbox->boxes.texts(BoxKind::Confirm), (QStringList{emptyLine, emptyLine}));
    // Other keys type as usual and send nothing.
    QTest::keyClicks(chat.window.Edit1, QStringLiteral("ab"));
    QCOMPARE(chat.window.Edit1->text(), QStringLiteral("ab"));
    QCOMPARE(chat.peer.nextReceived(200), QByteArray());
}

void tst_Commands::sendWithoutConnectionKeepsText()
{
    TForm1 window;
    window.Edit1->setText(QStringLiteral("nobody hears"));
    QTest::mouseClick(window.BitBtn1, Qt::LeftButton);
    // Without a connection the click is dropped quietly: no box appears and the text is not
    // cleared.
    QCOMPARE(window.Edit1->text(), QStringLiteral("nobody hears"));
    QVERIFY(m_sandbox->boxes.shown.isEmpty());
}

void tst_Commands::clockCaption_data()
{
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("caption");
    QTest::newRow("two digits each") << QTime(9, 7) << QLocale(QLocale::Russian) << "09:07";
    // The United States locale normally writes 11:59 PM, so this row shows that the hour format
    // does not follow the locale, while the Finnish row shows that the separator does.
    QTest::newRow("24 hours") << QTime(23, 59) << QLocale(QLocale::English, QLocale::UnitedStates) << "23:59";
    QTest::newRow("locale separator") << QTime(9, 7) << QLocale(QLocale::Finnish) << "09.07";
}

void tst_Commands::clockCaption()
{
    QFETCH(QTime, time);
    QFETCH(QLocale, locale);
    QFETCH(QString, caption);
    QCOMPARE(chat::clockText(time, locale), caption);
}

void tst_Commands::clearEmptiesWithoutNotice()
{
    TForm1 window;
    window.ClientSocket1Read("#Mx>;one");
    // Created after the line came in, so it counts only signals sent by the clearing itself.
    QSignalSpy changed(window.Memo1, &shell::TranscriptView::changed);
    QCOMPARE(window.clearAction->shortcut(), QKeySequence(Qt::Key_F8));
    window.clearAction->trigger();
    QCOMPARE(window.Memo1->lineCount(), 0);
    QCOMPARE(changed.size(), 0);
}

void tst_Commands::saveWritesNewestFirst()
{
    platform::ScriptedDialogs dialogs;
    TForm1 window;
    dialogs.saveAnswer = m_sandbox->dir.file(QStringLiteral("empty.txt"));
    window.saveAction->trigger();
    QCOMPARE(dialogs.asked, QStringList{QStringLiteral("save *.txt")});
    // An empty transcript still makes a file. Its existence is checked apart from its content,
    // which is empty too.
    QVERIFY(QFile::exists(*dialogs.saveAnswer));
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("empty.txt")), QByteArray());

    // The marker "#M" is dropped and the first semicolon becomes a colon and a space:
    // "#Mann>;first" is saved as "ann>: first". Each line ends in CR LF, and the name "chat" gets
    // no extension added.
    window.ClientSocket1Read("#Mann>;first");
    window.ClientSocket1Read("#M" + wire::toWindows1251(QStringLiteral("Вася>;второй")));
    dialogs.saveAnswer = m_sandbox->dir.file(QStringLiteral("chat"));
    window.saveAction->trigger();
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("chat")),
             wire::toWindows1251(QStringLiteral("Вася>: второй")) + "\r\nann>: first\r\n");
    QVERIFY(m_sandbox->boxes.shown.isEmpty());

    dialogs.saveAnswer.reset(); // Cancel
    window.saveAction->trigger();
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("chat")).count('\n'), 2);

    // What came in is written back byte for byte, even a byte that has no
    // character in Windows-1251.
    QByteArray upper;
    // The counter is an int because a single byte would wrap after 0xFF and the loop would never
    // end. It yields 128 bytes, among them 0x98, which Windows-1251 leaves undefined.
    for (int b = 0x80; b <= 0xFF; ++b)
        upper.append(char(b));
    // Removes the two earlier lines, so the file holds this one alone.
    window.Memo1->clear();
    window.ClientSocket1Read("#Mx;" + upper);
    dialogs.saveAnswer = m_sandbox->dir.file(QStringLiteral("upper"));
    window.saveAction->trigger();
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("upper")), "x: " + upper + "\r\n");
}

void tst_Commands::saveFailures()
{
    platform::ScriptedDialogs dialogs;
    TForm1 window;
    window.ClientSocket1Read("#Mann>;kept");
    // The folder "missing" is never created, so the file cannot be either. The failure must name
    // the full path and leave the transcript as it was.
    const QString target = m_sandbox->dir.file(QStringLiteral("missing/folder.txt"));
    dialogs.saveAnswer = target;
    window.saveAction->trigger();
    // Retries while events are processed, so the box may also appear after trigger() has returned.
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error), QStringList{QStringLiteral("Cannot create file %1.").arg(target)});
    QCOMPARE(window.Memo1->lineCount(), 1);
}

void tst_Commands::printWritesCopyThenPrints()
{
    platform::ScriptedDialogs dialogs;
    TForm1 window;
    window.ClientSocket1Read("#Mann>;to paper");
    window.ClientSocket1Read("#Mbob>;newer");

    // The copy is written before the dialog is asked, so cancelling stops only the printing.
    // printWithoutLogFolderFails() relies on the same order.
    window.printAction->trigger(); // cancelled: the copy is written all the same
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("Log/log.txt")), QByteArray("bob>: newer\r\nann>: to paper\r\n"));
    QCOMPARE(dialogs.asked, QStringList{QStringLiteral("print")});

    const QString pdf = m_sandbox->dir.file(QStringLiteral("out.pdf"));
    dialogs.printToPdf = pdf;
    window.printAction->trigger();
    QFile printed(pdf);
    QVERIFY(printed.open(QIODevice::ReadOnly));
    const QByteArray bytes = printed.readAll();
    QVERIFY(bytes.startsWith("%PDF"));
    // The job is titled after the copy it was loaded from: the PDF keeps
    // the title as UTF-16 with its backslash escaped.
    QByteArray title("\xFE\xFF", 2);
    // Each character becomes a zero byte and its code, as in 00 4C for "L", after the byte order
    // mark FE FF. This holds because the name is plain ASCII; the backslash becomes 00 5C 5C.
    for (QChar c : QStringLiteral("Log\\log.txt")) {
        title.append(char(0));
        title.append(c == QLatin1Char('\\') ? QByteArray("\\\\") : QByteArray(1, char(c.unicode())));
    }
    QVERIFY(bytes.contains("/Title (" + title + ')'));
    QCOMPARE(window.R->toPlainText(), QStringLiteral("bob>: newer\nann>: to paper\n"));
    QCOMPARE(window.R->defaultFont(), window.font());
    QVERIFY(m_sandbox->boxes.shown.isEmpty());
}

void tst_Commands::printWithoutLogFolderFails()
{
    platform::ScriptedDialogs dialogs;
    // With its folder gone the copy cannot be created, and the print dialog must then not be asked
    // at all.
    QDir(m_sandbox->dir.file(QStringLiteral("Log"))).removeRecursively();
    TForm1 window;
    window.printAction->trigger();
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error), QStringList{QStringLiteral("Cannot create file Log\\log.txt.")});
    QVERIFY(dialogs.asked.isEmpty());
}

void tst_Commands::lanIndicatorFollowsProbe()
{
    TForm1 window;
    // isVisible() is false for children of a hidden window, so the indicators can only be told
    // apart once it is shown.
    window.show();
    bool offline = true;
    // Captured by reference, so the test changes the probe's answer by assigning the variable,
    // without installing a new probe.
    platform::setOfflineProbe([&] { return offline; });
    // Called directly to get the first state at once; the change back is left to the running
    // timer, which must tick before the retry below times out.
    window.Timer3Timer();
    QVERIFY(window.lan1->isVisible());
    QVERIFY(!window.lan2->isVisible());
    offline = false;
    QTRY_VERIFY(window.lan2->isVisible()); // the timer's own tick
    QVERIFY(!window.lan1->isVisible());

    QTest::mouseDClick(window.lan2, Qt::LeftButton);
    QCOMPARE(m_sandbox->boxes.shown,
             (QList<platform::Box>{{BoxKind::Confirm, QStringLiteral("Confirm"),
                                    QStringLiteral("Соединение с локальной сетью установленно!")}}));
    offline = true;
    window.Timer3Timer();
    // The count stays at 1: a double click on the offline indicator adds no box to the one from
    // lan2.
    QTest::mouseDClick(window.lan1, Qt::LeftButton);
    QCOMPARE(m_sandbox->boxes.shown.size(), 1);
}

void tst_Commands::windowAndMenus()
{
    TForm1 window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QStringLiteral("Чат сети Vortenix v1.8"));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QVERIFY(!(window.windowFlags() & Qt::WindowCloseButtonHint));
    QVERIFY(!(window.windowFlags() & Qt::WindowMinimizeButtonHint));
    QCOMPARE(window.centralWidget()->size(), QSize(555, 309));
    QCOMPARE(window.Memo1->geometry(), QRect(0, 0, 421, 263));
    QCOMPARE(window.ListBox1->size(), QSize(132, 224));
    QCOMPARE(window.Edit1->size(), QSize(361, 23));
    QCOMPARE(window.Memo1->font().pixelSize(), 13);
    QVERIFY(window.Memo1->font().bold());
    // Courier New, or the metric-compatible stand-in the install step brings.
    QVERIFY((QStringList{"Courier New", "Liberation Mono"}).contains(QFontInfo(window.Memo1->font()).family()));
    // QFontInfo reports the family the system really chose, where QFont would only repeat the one
    // asked for.
    QVERIFY((QStringList{"Arial", "Liberation Sans"}).contains(QFontInfo(window.Edit1->font()).family()));

    QCOMPARE(window.exitAction->shortcut(), QKeySequence(Qt::Key_F10));
    QCOMPARE(window.aboutAction->shortcut(), QKeySequence(Qt::Key_F1));
    QVERIFY(!window.sendFileAction->isEnabled());
    QVERIFY(!window.connectAction->icon().isNull());
    QVERIFY(!window.BitBtn1->icon().isNull());

    // Tab order from the user list on.
    QList<QWidget *> order;
    // The focus chain is a ring that also holds widgets Tab does not stop at, hence the filter on
    // the focus policy. With fewer than seven stops the walk would come round to ListBox1 again,
    // and the comparison would fail.
    for (QWidget *w = window.ListBox1; order.size() < 7; w = w->nextInFocusChain()) {
        if (w->focusPolicy() & Qt::TabFocus)
            order.append(w);
    }
    QCOMPARE(order, (QList<QWidget *>{window.ListBox1, window.CheckBox1, window.Button1, window.Edit1,
                                      window.BitBtn1, window.BitBtn2, window.Memo1}));
    QCOMPARE(window.focusWidget(), window.ListBox1);
}

// Supplies a main() with a QApplication, which widgets need. The moc output is included below
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(tst_Commands)
#include "tst_commands.moc"
