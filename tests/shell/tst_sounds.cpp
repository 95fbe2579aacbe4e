/*
 * Checks which sounds and animations the main window starts and when, and how the guard on the
 * input line announces a forbidden phrase, locks the line and frees it again. SoundWindow joins
 * the window, its sound dialog and a scripted server; tests hand it lines directly or connect to
 * the server to read what was sent. Starts are read back from the sandbox's media record, where a
 * file goes on playing until finish is called for it, so a test either controls the end itself or
 * installs endEveryPlayAtOnce. A sandbox is made before each test's window and outlives it.
 */
#include "shell/mainwindow.h"

#include "chat/swearguard.h"
#include "wire/codec.h"
#include "platform/failure.h"

#include "chatwindow.h"
#include "sandbox.h"
#include "scriptedpeer.h"

#include <QRadioButton>
#include <QAccessible>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

using platform::BoxKind;
using Start = platform::RecordingMedia::Start;

namespace {

// Media records paths exactly as the window passes them, backslashes included, so the expected
// names are spelled the same way.
const QString animation = QStringLiteral("Data\\ICQworking.avi");
const QString typing = QStringLiteral("Data\\type.wav");
const QString announcement = QString::fromUtf16(chat::blockAnnouncement);
const QString notice = QString::fromUtf16(chat::blockNotice);

// The main window with its sound dialog, connected to a scripted server
// when asked, with the clock held still.
struct SoundWindow : ChatWindow
{
    SoundWindow()
    {
        window.bindSoundDialog(&sounds);
        // With this timer stopped the label set next stays at 10:00, the time that the expected
        // sent messages carry.
        window.Timer2->stop();
        window.Button1->setText(QStringLiteral("10:00"));
        window.show();
    }
    [[nodiscard]] bool connect()
    {
        connectTo(peer.port());
        return QTest::qWaitFor([&] { return window.ClientSocket1->isEstablished(); });
    }
    // Skips the socket, so the line and its sound are handled before the call returns.
    void line(const QByteArray &text) { window.ClientSocket1Read("#Mann>;" + text); }
    // Runs one tick of the guard the way its timer does.
    void guardTick() { platform::runGuarded([&] { window.Timer4Timer(); }); }
    // True only when both signs agree. A false result may still hide one of them, so a test that
    // needs both clear must look at each.
    bool blocked() const { return !window.BitBtn1->isEnabled() && window.Edit1->isReadOnly(); }

    TForm7 sounds;
    ScriptedPeer peer;
};

} // namespace

class tst_Sounds : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void messageSoundFollowsChoice_data();
    void messageSoundFollowsChoice();
    void autoShowComesFirst_data();
    void autoShowComesFirst();
    void playingSoundIsNotRestarted();
    void userListPlaysOnlineSound();
    void connectChoosesFirstSoundAfterItsFirstLines();
    void keysPlayAnimationAndTyping();
    void forbiddenPhrases_data();
    void forbiddenPhrases();
    void guardAnnouncesAndBlocks();
    void guardBlocksWithoutSending_data();
    void guardBlocksWithoutSending();
    void failedAnnouncementDoesNotBlock();

private:
    // Every play ends at once, unless a test holds the players.
    void endEveryPlayAtOnce()
    {
        // Finishes a file while its start is still being reported, so the next play of the same
        // file is recorded as well. The hook belongs to the current sandbox and must be set again
        // in each test.
        m_sandbox->media.onStart = [this](const Start &s) { m_sandbox->media.finish(s.file); };
    }
    std::optional<Sandbox> m_sandbox;
};

void tst_Sounds::init()
{
    // A default locale reaches only QLocale objects made later, so it is set before any window
    // exists.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    m_sandbox.emplace();
}

void tst_Sounds::cleanup()
{
    m_sandbox.reset();
}

void tst_Sounds::messageSoundFollowsChoice_data()
{
    QTest::addColumn<int>("choice"); // 0 to 5 for r1 to r6, -1 for none
    QTest::addColumn<QString>("played");
    QTest::newRow("nothing chosen at start") << -1 << "";
    QTest::newRow("sound 1") << 0 << "Data\\Global.wav";
    QTest::newRow("sound 2") << 1 << "Data\\1.wav";
    QTest::newRow("sound 3") << 2 << "Data\\2.wav";
    QTest::newRow("sound 4") << 3 << "Data\\3.wav";
    QTest::newRow("sound 5") << 4 << "Data\\4.wav";
    QTest::newRow("without sound") << 5 << "";
}

void tst_Sounds::messageSoundFollowsChoice()
{
    QFETCH(int, choice);
    QFETCH(QString, played);
    SoundWindow w;
    QRadioButton *const buttons[] = {w.sounds.r1, w.sounds.r2, w.sounds.r3, w.sounds.r4, w.sounds.r5, w.sounds.r6};
    if (choice >= 0)
        buttons[choice]->click(); // choosing a sound does not play it
    QVERIFY(m_sandbox->media.started.isEmpty());
    w.line("hi");
    QCOMPARE(m_sandbox->media.files(), played.isEmpty() ? QStringList() : QStringList{played});
    // Emptying the transcript is no new line.
    w.window.clearAction->trigger();
    QCOMPARE(m_sandbox->media.files().size(), played.isEmpty() ? 0 : 1);
}

void tst_Sounds::autoShowComesFirst_data()
{
    QTest::addColumn<bool>("noReaction");
    QTest::newRow("any message") << false;
    QTest::newRow("do not react") << true;
}

void tst_Sounds::autoShowComesFirst()
{
    QFETCH(bool, noReaction);
    SoundWindow w;
    QRadioButton anyMessage, ignore;
    anyMessage.setAutoExclusive(false);
    anyMessage.setChecked(!noReaction);
    ignore.setChecked(noReaction);
    w.window.bindAutoShowChoice({&anyMessage, &ignore});
    w.sounds.r1->setChecked(true);
    w.window.hideMainWindow();
    QVERIFY(!w.window.isShownOnScreen());
    bool shownWhenPlayed = false;
    // Reads visibility at the very moment the play starts; the check after the line would pass
    // even if the window came up after its sound.
    m_sandbox->media.onStart = [&](const Start &) { shownWhenPlayed = w.window.isShownOnScreen(); };
    w.line("back?");
    QCOMPARE(w.window.isShownOnScreen(), !noReaction);
    QCOMPARE(m_sandbox->media.files(), QStringList{"Data\\Global.wav"});
    QCOMPARE(shownWhenPlayed, !noReaction);
}

void tst_Sounds::playingSoundIsNotRestarted()
{
    SoundWindow w;
    w.sounds.r1->setChecked(true);
    w.line("one");
    w.line("two"); // the first sound still plays
    // The second start is missing because the file has not been finished yet. The flag is false
    // for the first start and true for the one after a finished play.
    QCOMPARE(m_sandbox->media.started, (QList<Start>{{"Data\\Global.wav", false}}));
    m_sandbox->media.finish(QStringLiteral("Data\\Global.wav"));
    w.line("three");
    QCOMPARE(m_sandbox->media.started, (QList<Start>{{"Data\\Global.wav", false}, {"Data\\Global.wav", true}}));
}

void tst_Sounds::userListPlaysOnlineSound()
{
    SoundWindow w;
    endEveryPlayAtOnce();
    w.window.ClientSocket1Read("#Uann;bob;");
    w.window.ClientSocket1Read("#U");
    QCOMPARE(m_sandbox->media.files(), (QStringList{"Data\\Online.wav", "Data\\Online.wav"}));
    // A list whose icon cannot be loaded fails before its sound.
    QFile::remove(m_sandbox->dir.file(QStringLiteral("data/1.bmp")));
    // runGuarded turns the failure into an error box, which is awaited; the start count staying at
    // 2 shows that the sound comes after the icon.
    platform::runGuarded([&] { w.window.ClientSocket1Read("#Uann;"); });
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error).size(), 1);
    QCOMPARE(m_sandbox->media.files().size(), 2);
}

void tst_Sounds::connectChoosesFirstSoundAfterItsFirstLines()
{
    SoundWindow w;
    endEveryPlayAtOnce();
    QStringList heard; // the line each message sound was played for
    // Keeps the finishing hook and wraps it: the new one notes the file with the newest line at
    // that moment, then lets the old one end the play.
    const auto onStart = m_sandbox->media.onStart;
    m_sandbox->media.onStart = [&](const Start &s) {
        heard.append(s.file + QLatin1Char(' ') + w.lines().value(0));
        onStart(s);
    };
    QVERIFY(w.connect());
    // No sound chosen yet in this run: the lines before the choice are silent.
    QCOMPARE(heard.filter(QStringLiteral("Поиск")), QStringList());
    QCOMPARE(heard.last(), QStringLiteral("Data\\Global.wav Соединение установленно!"));
    QVERIFY(w.sounds.r1->isChecked());

    // The disconnect line and the lookup line of the next Connect still play
    // the sound chosen before it.
    w.sounds.r3->setChecked(true);
    heard.clear();
    QVERIFY(w.peer.waitForClient());
    w.window.connectAction->trigger();
    // r3 stands for 2.wav. Only the first two plays are compared, since later lines may add their
    // own. No events run between the trigger and these checks, so r1 is chosen again within the
    // action itself, after both lines.
    QCOMPARE(heard.mid(0, 2), (QStringList{"Data\\2.wav <<<Соединение разорвано>>>", "Data\\2.wav Поиск сервера..."}));
    QVERIFY(w.sounds.r1->isChecked());
}

void tst_Sounds::keysPlayAnimationAndTyping()
{
    SoundWindow w;
    endEveryPlayAtOnce();
    w.window.Edit1->setFocus();
    QTest::keyClicks(w.window.Edit1, QStringLiteral("ab"));
    QTest::keyClick(w.window.Edit1, Qt::Key_Left);
    QCOMPARE(m_sandbox->media.files(), QStringList(3, animation)); // typing sound off

    w.sounds.vvod->setChecked(true);
    m_sandbox->media.started.clear();
    QTest::keyClick(w.window.Edit1, Qt::Key_A);
    QTest::keyClick(w.window.Edit1, Qt::Key_Backspace);
    QTest::keyClick(w.window.Edit1, Qt::Key_Left); // no character
    // Backspace carries a character in its key event and so counts as typing, Left carries none:
    // two typing sounds among three animations.
    QCOMPARE(m_sandbox->media.files(), (QStringList{animation, typing, animation, typing, animation}));

    // Enter sends first (here an empty line, so its box), then animates.
    w.window.Edit1->clear();
    m_sandbox->media.started.clear();
    QTest::keyClick(w.window.Edit1, Qt::Key_Return);
    QCOMPARE(m_sandbox->boxes.texts(BoxKind::Confirm).size(), 1);
    QCOMPARE(m_sandbox->media.files(), (QStringList{animation, typing}));
}

void tst_Sounds::forbiddenPhrases_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("forbidden");
    // A text is forbidden when the whole of it equals an entry, case and spaces included: "ты лох"
    // matches, "ну ты лох" does not, though it contains the other.
    QTest::newRow("exact") << "лох" << true;
    QTest::newRow("capitalised entry") << "Лох" << true;
    QTest::newRow("two words") << "ты лох" << true;
    QTest::newRow("last entry") << "Коленька" << true;
    QTest::newRow("followed by !") << "лох!" << false;
    QTest::newRow("leading space") << " лох" << false;
    QTest::newRow("trailing space") << "лох " << false;
    QTest::newRow("mixed case") << "ЛоХ" << false;
    QTest::newRow("inside longer text") << "ну ты лох" << false;
    QTest::newRow("empty") << "" << false;
    // The guard puts the announcement into the same input line, so a match here would set it off
    // on its own text.
    QTest::newRow("announcement itself") << announcement << false;
}

void tst_Sounds::forbiddenPhrases()
{
    QFETCH(QString, text);
    QFETCH(bool, forbidden);
    QCOMPARE(chat::isForbidden(text), forbidden);
}

void tst_Sounds::guardAnnouncesAndBlocks()
{
    // Pins the length, so that a conversion cut short is noticed.
    QCOMPARE(announcement.size(), 73);
    SoundWindow w;
    endEveryPlayAtOnce();
    QCOMPARE(w.window.Timer4->interval(), 1000);
    QVERIFY(w.window.Timer4->isActive());
    // 600000 ms is the ten minutes of the lock; this timer starts only with a block.
    QCOMPARE(w.window.block->interval(), 600000);
    QVERIFY(!w.window.block->isActive());
    QVERIFY(w.connect());

    w.window.Edit1->setText(QStringLiteral("лох"));
    // The guard's own timer finds it within a second.
    QCOMPARE(w.peer.nextReceived(3000), "#Muser1 10:00>;" + wire::toWindows1251(announcement));
    QVERIFY(w.blocked());
    QCOMPARE(w.window.Edit1->text(), notice);
    QVERIFY(w.window.block->isActive());

    // Blocked: Enter sends nothing, yet the keys still animate and type.
    w.sounds.vvod->setChecked(true);
    m_sandbox->media.started.clear();
    w.window.Edit1->setFocus();
    QTest::keyClick(w.window.Edit1, Qt::Key_Return);
    QTest::keyClick(w.window.Edit1, Qt::Key_X);
    // Silence can only be seen by waiting: an empty result after 200 ms stands for nothing sent.
    QCOMPARE(w.peer.nextReceived(200), QByteArray());
    QCOMPARE(w.window.Edit1->text(), notice);
    QCOMPARE(m_sandbox->media.files(), (QStringList{animation, typing, animation, typing}));

    // Read-only for a screen reader too: it is told so, is offered nothing
    // to edit, and none of its ways to write reach the line, so nothing is
    // announced and a forbidden word written that way goes nowhere.
    QAccessibleInterface *line = QAccessible::queryAccessibleInterface(w.window.Edit1);
    QVERIFY(line);
    QVERIFY(line->state().readOnly);
    QVERIFY(!line->state().editable);
    QVERIFY(!line->editableTextInterface());
    QCOMPARE(line->textInterface()->text(0, -1), notice);
    // Counts from after the notice was set, so even a change that was undone at once would show.
    QSignalSpy changes(w.window.Edit1, &QLineEdit::textChanged);
    // What the bus does with an editable-text call to a line that offers none.
    line->setText(QAccessible::Value, QStringLiteral("лох"));
    auto *editable = static_cast<QAccessibleEditableTextInterface *>(line->interface_cast(QAccessible::EditableTextInterface));
    QVERIFY(!editable);
    QCOMPARE(w.window.Edit1->text(), notice);
    QCOMPARE(changes.count(), 0);
    w.guardTick();
    QCOMPARE(w.peer.nextReceived(200), QByteArray());

    // Ten minutes later: free again, the notice left in place.
    w.window.block->setInterval(20);
    QTRY_VERIFY(!w.blocked());
    QCOMPARE(w.window.Edit1->text(), notice);
    QTest::qWait(60); // later ticks change nothing
    QVERIFY(!w.blocked());
    QVERIFY(line->state().editable && line->editableTextInterface());
    // An end of -1 means up to the end of the text, so the notice becomes "sorr"; position 200
    // lies past the end and the "y" is appended, giving "sorry".
    line->editableTextInterface()->replaceText(0, -1, QStringLiteral("sorr"));
    line->editableTextInterface()->insertText(200, QStringLiteral("y"));
    QCOMPARE(w.window.Edit1->text(), QStringLiteral("sorry"));
    w.window.Edit1->setText(QStringLiteral("sorry"));
    QTest::keyClick(w.window.Edit1, Qt::Key_Return);
    QCOMPARE(w.peer.nextReceived(), QByteArray("#Muser1 10:00>;sorry"));
}

void tst_Sounds::guardBlocksWithoutSending_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("box");
    QTest::newRow("nothing connected") << false << "";
    QTest::newRow("private without recipient") << true
                                               << "Выберите кому вы хотите послать приватное сообщение!";
}

void tst_Sounds::guardBlocksWithoutSending()
{
    QFETCH(bool, connected);
    QFETCH(QString, box);
    SoundWindow w;
    if (connected) {
        QVERIFY(w.connect());
        // Makes the message private while no recipient is chosen, so sending stops at a box.
        w.window.CheckBox1->setChecked(true);
    }
    w.window.Edit1->setText(QStringLiteral("сука"));
    w.guardTick();
    // The lock does not depend on the announcement having gone out.
    QVERIFY(w.blocked());
    QCOMPARE(w.window.Edit1->text(), notice);
    QCOMPARE(m_sandbox->boxes.texts(BoxKind::Plain), box.isEmpty() ? QStringList() : QStringList{box});
    if (connected)
        QCOMPARE(w.peer.nextReceived(200), QByteArray());
}

void tst_Sounds::failedAnnouncementDoesNotBlock()
{
    SoundWindow w;
    QVERIFY(w.connect());
    w.peer.resetClient();
    // Sleeping instead of qWait keeps events from running: the window still takes itself for
    // connected, tries to send, and the send fails.
    QThread::msleep(100); // the reset reaches the kernel, not yet the event loop
    w.window.Edit1->setText(QStringLiteral("мудак"));
    w.guardTick();
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error).size(), 1);
    QVERIFY2(m_sandbox->boxes.texts(BoxKind::Error).first().endsWith(QStringLiteral("on API 'send'")), qPrintable(m_sandbox->boxes.texts(BoxKind::Error).first()));
    // Checked one by one because blocked() is false as soon as either is clear.
    QVERIFY(!w.window.Edit1->isReadOnly());
    QVERIFY(w.window.BitBtn1->isEnabled());
    // The announcement is still in the line: the failed send ended the tick before the notice, the
    // lock and its timer.
    QCOMPARE(w.window.Edit1->text(), announcement);
    QVERIFY(!w.window.block->isActive());
}

QTEST_MAIN(tst_Sounds)
#include "tst_sounds.moc"
