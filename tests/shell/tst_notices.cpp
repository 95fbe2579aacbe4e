// Desktop notifications from the real chat window, through Debian's
// notification-daemon on a display and a session bus of the test's own;
// what the window sent is read off the bus by dbus-monitor.

#include "chat/desktopnotices.h"
#include "platform/desktopnotifier.h"
#include "shell/sounddialog.h"

#include "chatwindow.h"
#include "sandbox.h"
#include "scriptedpeer.h"
#include "virtualdisplay.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

#include <cstdio>

namespace {

// A session bus of the test's own, from before the application is made.
class SessionBus
{
public:
    SessionBus()
    {
        QProcess bus;
        bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--fork"),
                                                  QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1")});
        if (!bus.waitForFinished(10000) || bus.exitCode() != 0)
            return;
        const QList<QByteArray> said = bus.readAllStandardOutput().split('\n');
        if (said.size() < 2)
            return;
        qputenv("DBUS_SESSION_BUS_ADDRESS", said[0].trimmed());
        m_pid = said[1].trimmed().toInt();
    }
    ~SessionBus()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGTERM);
    }
    bool running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

bool serviceUp()
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications"));
}

// Debian's notification service, started and stopped by the test.
struct NotificationService
{
    bool start()
    {
        daemon.start(QStringLiteral("/usr/lib/notification-daemon/notification-daemon"), {});
        return daemon.waitForStarted() && QTest::qWaitFor(serviceUp, 10000);
    }
    ~NotificationService()
    {
        daemon.terminate();
        daemon.waitForFinished();
    }
    QProcess daemon;
};

// Every call to the service and its answers, as dbus-monitor prints them.
struct BusWatch
{
    bool start()
    {
        monitor.start(QStringLiteral("dbus-monitor"),
                      {QStringLiteral("--session"), QStringLiteral("interface='org.freedesktop.Notifications'"),
                       QStringLiteral("type='method_return'"), QStringLiteral("type='error'")});
        // It says so once it has its match in place.
        return monitor.waitForStarted()
               && QTest::qWaitFor([&] { return seen().contains("NameAcquired") || seen().contains("NameLost"); });
    }
    ~BusWatch()
    {
        monitor.terminate();
        monitor.waitForFinished();
    }
    const QByteArray &seen()
    {
        output += monitor.readAllStandardOutput();
        return output;
    }
    // The Notify calls so far, each its summary and body.
    QList<QStringList> notified()
    {
        QList<QStringList> calls;
        const QList<QByteArray> blocks = seen().split('\n');
        QStringList call;
        bool inCall = false;
        for (const QByteArray &line : blocks) {
            if (line.startsWith("method call")) {
                if (inCall)
                    calls.append(call);
                inCall = line.contains("member=Notify");
                call.clear();
            } else if (inCall && line.startsWith("   ") && !line.startsWith("    ")) {
                call.append(QString::fromUtf8(line.trimmed()));
            } else if (!line.startsWith(" ") && inCall) {
                calls.append(call);
                inCall = false;
            }
        }
        if (inCall)
            calls.append(call);
        return calls;
    }
    QProcess monitor;
    QByteArray output;
};

// Summary and body of a Notify call, from its arguments as printed.
QStringList shown(const QStringList &call)
{
    // app_name, replaces_id, app_icon, summary, body
    return call.size() >= 5 ? QStringList{call[3], call[4]} : QStringList{};
}

QString str(const QString &text)
{
    return QStringLiteral("string \"%1\"").arg(text);
}

// The working folder first: the window reads its files when it is made.
struct InSandbox
{
    Sandbox sandbox;
};

struct Chat : InSandbox, ChatWindow
{
    Chat()
    {
        window.bindSoundDialog(&sounds);
        // The autopilot left alone: no line brings the window up itself.
        noReaction.setCheckable(true);
        noReaction.setChecked(true);
        anyMessage.setCheckable(true);
        window.bindAutoShowChoice({&anyMessage, &noReaction});
        window.Timer2->stop();
        // Away from the start: hidden, as in the tray.
        connectTo(peer.port());
        if (!QTest::qWaitFor([&] { return window.ClientSocket1->isEstablished(); }))
            qWarning("the scripted server was not reached");
    }
    void line(const QByteArray &message)
    {
        const qsizetype before = lines().size();
        peer.send(message);
        if (!QTest::qWaitFor([&] { return lines().size() > before; }))
            qWarning("the line did not reach the transcript");
    }
    TForm7 sounds;
    QPushButton anyMessage;
    QPushButton noReaction;
    ScriptedPeer peer;
};

} // namespace

class tst_Notices : public QObject
{
    Q_OBJECT
private slots:
    void whatADesktopNoticeSays_data();
    void whatADesktopNoticeSays();
    void aBurstIsOneNotice_data();
    void aBurstIsOneNotice();
    void linesForTheUserShowWhileTheWindowIsAway();
    void whatWasSaidWhileAwayIsOneNoticeAndOneSound();
    void choosingTheNoticeBringsTheWindowBack();
    void offOrWithoutAServiceNothingIsShown();
    void theAutopilotBringingTheWindowUpSendsNone();
    void anOlderNoticeOfOursBringsTheWindowToo();
};

void tst_Notices::whatADesktopNoticeSays_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QStringList>("notice");
    QTest::newRow("private") << QByteArray("#Puser1;bob 10:00>;hi there") << QStringList{"bob лично вам", "hi there"};
    QTest::newRow("public, naming the user") << QByteArray("#Mbob 10:00>;ask USER1 about it")
                                             << QStringList{"bob", "ask USER1 about it"};
    QTest::newRow("public, for everyone") << QByteArray("#Mbob 10:00>;lunch?") << QStringList{};
    QTest::newRow("public, the nick inside a word") << QByteArray("#Mbob 10:00>;user10 and xuser1") << QStringList{};
    QTest::newRow("public, the nick at the end") << QByteArray("#Mbob 10:00>;thanks, user1!")
                                                 << QStringList{"bob", "thanks, user1!"};
    QTest::newRow("the user's own") << QByteArray("#Muser1 10:00>;user1 is back") << QStringList{};
}

void tst_Notices::whatADesktopNoticeSays()
{
    QFETCH(QByteArray, message);
    QFETCH(QStringList, notice);
    const chat::Incoming incoming = chat::interpret(message, u"user1");
    const auto *line = std::get_if<chat::ShowLine>(&incoming);
    QVERIFY(line);
    const std::optional<chat::DesktopNotice> made = chat::desktopNoticeFor(*line, u"user1");
    QCOMPARE(made ? (QStringList{made->summary, made->body}) : QStringList(), notice);
}

void tst_Notices::aBurstIsOneNotice_data()
{
    // Lines at these times (ms), folded when closer than 1000 ms to the
    // line before: what each notice's heading says.
    QTest::addColumn<QList<int>>("at");
    QTest::addColumn<QStringList>("headings");
    QTest::newRow("one") << QList<int>{0} << QStringList{"bob"};
    QTest::newRow("two close together") << QList<int>{0, 500} << QStringList{"bob", "2 новых сообщения"};
    QTest::newRow("a pause starts the next") << QList<int>{0, 500, 2600} << QStringList{"bob", "2 новых сообщения", "bob"};
    // Each within the fold of the one before, not of the first.
    QTest::newRow("a burst longer than the fold") << QList<int>{0, 900, 1800}
                                                  << QStringList{"bob", "2 новых сообщения", "3 новых сообщения"};
    QTest::newRow("just past the fold") << QList<int>{0, 1000} << QStringList{"bob", "bob"};
}

void tst_Notices::aBurstIsOneNotice()
{
    QFETCH(QList<int>, at);
    QFETCH(QStringList, headings);
    chat::NoticeBurst burst(1000);
    const chat::DesktopNotice one{QStringLiteral("bob"), QStringLiteral("a")};
    QStringList got;
    for (qsizetype i = 0; i < at.size(); ++i) {
        const chat::NoticeBurst::Shown shown = burst.add(one, at[i]);
        got.append(shown.notice.summary);
        // The newest line shows who and what under the count.
        QCOMPARE(shown.replacesLast, shown.notice.summary != QLatin1String("bob"));
        if (shown.replacesLast)
            QCOMPARE(shown.notice.body, QStringLiteral("bob: a"));
    }
    QCOMPARE(got, headings);
    QCOMPARE(chat::newLinesCount(5), QStringLiteral("5 новых сообщений"));
    QCOMPARE(chat::newLinesCount(21), QStringLiteral("21 новое сообщение"));
    QCOMPARE(chat::newLinesCount(12), QStringLiteral("12 новых сообщений"));
}

void tst_Notices::linesForTheUserShowWhileTheWindowIsAway()
{
    NotificationService service;
    QVERIFY(service.start());
    BusWatch bus;
    QVERIFY(bus.start());
    Chat chat;
    chat.line("#Puser1;bob 10:00>;are you there?");
    QTRY_VERIFY(bus.notified().size() == 1);
    QCOMPARE(shown(bus.notified()[0]), (QStringList{str("bob лично вам"), str("are you there?")}));
    QVERIFY(bus.notified()[0].contains(str("vortenix")));
    // A burst: the same notice, now with the count.
    chat.line("#Mcarol 10:01>;user1, lunch?");
    chat.line("#Mbob 10:01>;nothing for user2");
    chat.line("#Mdave 10:01>;for everyone");
    QTRY_VERIFY2(bus.notified().size() == 2, bus.seen().constData());
    QCOMPARE(shown(bus.notified()[1]), (QStringList{str("2 новых сообщения"), str("carol: user1, lunch?")}));
    const QString replaces = bus.notified()[1][1];
    QVERIFY2(replaces.startsWith("uint32 ") && replaces != "uint32 0", qPrintable(replaces));
    // In front of the user: nothing more, and the notice is taken away.
    chat.window.show();
    chat.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&chat.window));
    QTRY_VERIFY2(bus.seen().contains("member=CloseNotification"), bus.seen().right(1500).constData());
    chat.line("#Puser1;bob 10:02>;seen?");
    // Minimised again: a new one, not a count; and none came for the line
    // read in front of the user, which would have been sent before it.
    chat.window.showMinimized();
    QVERIFY(QTest::qWaitFor([&] { return chat.window.isMinimized() || !chat.window.isActiveWindow(); }));
    chat.line("#Puser1;bob 10:03>;back?");
    QTRY_VERIFY(bus.notified().size() >= 3);
    QCOMPARE(bus.notified().size(), 3);
    QCOMPARE(shown(bus.notified()[2]), (QStringList{str("bob лично вам"), str("back?")}));
}

void tst_Notices::whatWasSaidWhileAwayIsOneNoticeAndOneSound()
{
    NotificationService service;
    QVERIFY(service.start());
    BusWatch bus;
    QVERIFY(bus.start());
    Chat chat;
    chat.sounds.r1->setChecked(true);
    // Each sound over at once: a sound still playing is not started again.
    chat.sandbox.media.onStart = [&](const platform::RecordingMedia::Start &s) { chat.sandbox.media.finish(s.file); };
    for (const QString &file : chat.sandbox.media.files())
        chat.sandbox.media.finish(file);
    const qsizetype played = chat.sandbox.media.started.size();
    const qsizetype before = chat.lines().size();
    // Three lines that name the user, given back as the past: each after
    // its question, which the client answers.
    for (int i = 1; i <= 3; ++i) {
        chat.peer.send("#Nsaid:" + QByteArray::number(i) + ":3");
        QCOMPARE(chat.peer.nextReceived(), QByteArray("#Nuser1"));
        chat.line("#Mbob 10:0" + QByteArray::number(i) + ">;user1, line " + QByteArray::number(i));
    }
    chat.peer.send("#N");
    QCOMPARE(chat.peer.nextReceived(), QByteArray("#Nuser1"));
    QTRY_VERIFY2(bus.notified().size() == 1, bus.seen().constData());
    QCOMPARE(shown(bus.notified()[0]), (QStringList{str("пока вас не было: 3 сообщения"), str(QString())}));
    // The heading and the three; a live line after them is told as ever.
    QCOMPARE(chat.lines().size(), before + 4);
    chat.line("#Puser1;bob 10:05>;and now?");
    QTRY_VERIFY(bus.notified().size() == 2);
    QCOMPARE(shown(bus.notified()[1]), (QStringList{str("bob лично вам"), str("and now?")}));
    // One sound for the past, one for the live line.
    QCOMPARE(chat.sandbox.media.started.size() - played, 2);
}

void tst_Notices::choosingTheNoticeBringsTheWindowBack()
{
    NotificationService service;
    QVERIFY(service.start());
    Chat chat;
    QVERIFY(!chat.window.isVisible());
    chat.line("#Puser1;bob 10:00>;click me");
    // notification-daemon's bubble, clicked where a user would.
    const auto bubble = [] {
        QProcess find;
        find.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                               QStringLiteral("--class"), QStringLiteral("notification-daemon")});
        find.waitForFinished();
        return QString::fromLatin1(find.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
    };
    QTRY_VERIFY(!bubble().isEmpty());
    QProcess click;
    click.start(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), bubble(),
                                            QStringLiteral("40"), QStringLiteral("20"), QStringLiteral("click"),
                                            QStringLiteral("1")});
    QVERIFY(click.waitForFinished() && click.exitCode() == 0);
    QTRY_VERIFY(chat.window.isVisible() && !chat.window.isMinimized());
}

void tst_Notices::offOrWithoutAServiceNothingIsShown()
{
    BusWatch bus;
    QVERIFY(bus.start());
    {
        NotificationService service;
        QVERIFY(service.start());
        Chat chat;
        chat.sounds.notify->setChecked(false);
        chat.line("#Puser1;bob 10:00>;quiet");
        // On again, the next line shows: had the first been sent, it would
        // be there before it.
        chat.sounds.notify->setChecked(true);
        chat.line("#Puser1;bob 10:00>;loud");
        QTRY_VERIFY(!bus.notified().isEmpty());
        QCOMPARE(bus.notified().size(), 1);
        QCOMPARE(shown(bus.notified()[0]), (QStringList{str("bob лично вам"), str("loud")}));
    }
    QVERIFY(QTest::qWaitFor([] { return !serviceUp(); }));
    // No service at all: the lines go on arriving, nothing is left waiting.
    Chat chat;
    for (int i = 0; i < 3; ++i)
        chat.line("#Puser1;bob 10:00>;line " + QByteArray::number(i));
    QVERIFY(chat.lines().join('\n').contains(QStringLiteral("line 2")));
    QTRY_VERIFY(bus.notified().size() >= 1);
    QTRY_VERIFY(bus.seen().contains("error"));
}

void tst_Notices::theAutopilotBringingTheWindowUpSendsNone()
{
    // The shipped autopilot («Любое сообщение») brings the minimised window
    // up for a line: a notice of it would only flash, withdrawn as the
    // window is activated.
    NotificationService service;
    QVERIFY(service.start());
    BusWatch bus;
    QVERIFY(bus.start());
    Chat chat;
    chat.noReaction.setChecked(false);
    chat.anyMessage.setChecked(true);
    chat.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chat.window));
    chat.window.showMinimized();
    QTRY_VERIFY(chat.window.isMinimized());
    chat.line("#Puser1;bob 10:00>;brought up");
    QTRY_VERIFY(chat.window.isVisible() && !chat.window.isMinimized());
    // Left alone by the autopilot, away again: the next line's notice is
    // the first sent, and it stays until the window is in front again.
    chat.noReaction.setChecked(true);
    chat.window.showMinimized();
    QTRY_VERIFY(chat.window.isMinimized());
    chat.line("#Puser1;bob 10:01>;noticed");
    QTRY_VERIFY(!bus.notified().isEmpty());
    QCOMPARE(shown(bus.notified()[0]), (QStringList{str("bob лично вам"), str("noticed")}));
    chat.line("#Puser1;bob 10:01>;and again");
    QTRY_VERIFY(bus.notified().size() == 2);
    QVERIFY2(!bus.seen().contains("member=CloseNotification"), bus.seen().constData());
    chat.window.showNormal();
    chat.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&chat.window));
    QTRY_VERIFY2(bus.seen().contains("member=CloseNotification"), bus.seen().right(1500).constData());
}

void tst_Notices::anOlderNoticeOfOursBringsTheWindowToo()
{
    // Two notices of ours (two bursts, the first not yet gone). Debian's
    // notification-daemon shows one bubble at a time, the older first, with
    // the newer waiting: a click on the bubble on the screen, the older
    // one, brings the window as one on the newer would.
    NotificationService service;
    QVERIFY(service.start());
    platform::DesktopNotifier notifier(QStringLiteral("Vortenix"), QStringLiteral("vortenix"));
    bool chosen = false;
    connect(&notifier, &platform::DesktopNotifier::activated, this, [&] { chosen = true; });
    const auto bubble = [] {
        QProcess find;
        find.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                               QStringLiteral("--class"), QStringLiteral("notification-daemon")});
        find.waitForFinished();
        return QString::fromLatin1(find.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
    };
    BusWatch bus;
    QVERIFY(bus.start());
    notifier.show(QStringLiteral("bob лично вам"), QStringLiteral("first"), false);
    QTRY_VERIFY(!bubble().isEmpty());
    notifier.show(QStringLiteral("carol лично вам"), QStringLiteral("second"), false);
    QTRY_VERIFY(bus.seen().contains("uint32 2"));
    QProcess click;
    click.start(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), bubble(),
                                            QStringLiteral("40"), QStringLiteral("20"), QStringLiteral("click"),
                                            QStringLiteral("1")});
    QVERIFY(click.waitForFinished() && click.exitCode() == 0);
    QTRY_VERIFY2(chosen, bus.seen().right(400).constData());
}

int main(int argc, char *argv[])
{
    VirtualDisplay display;
    SessionBus bus;
    if (!display.running() || !bus.running()) {
        std::fprintf(stderr, "tst_notices: Xvfb or dbus-daemon did not start\n");
        return 1;
    }
    // A window manager, as on a desktop: it is what makes minimising and
    // activation take their time.
    QProcess windowManager;
    windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!windowManager.waitForStarted()) {
        std::fprintf(stderr, "tst_notices: openbox did not start\n");
        return 1;
    }
    const auto stopWindowManager = qScopeGuard([&] {
        windowManager.terminate();
        windowManager.waitForFinished();
    });
    QApplication app(argc, argv);
    tst_Notices test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_notices.moc"
