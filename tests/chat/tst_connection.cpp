/*
 * Runs the real chat window against a scripted server on the loopback interface and checks what a
 * user would see: caption, event lines, user list and message boxes. A fresh Sandbox surrounds
 * each test and records the boxes shown. Most tests create the peer, then the client, connect, and
 * wait for the line that says the connection stands before they send anything, because the client
 * does its work from the event loop. The lines come newest first, so expected lists read from the
 * latest event back to the earliest.
 */
#include "shell/mainwindow.h"
#include "chat/reconnector.h"

#include "wire/codec.h"
#include "platform/failure.h"
#include "platform/messageboxes.h"

#include "chatwindow.h"
#include "sandbox.h"
#include "scriptedpeer.h"

#include <QLineEdit>
#include <QThread>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using platform::BoxKind;

namespace {

// These are compared as whole lines with what the window shows, so they have to match it letter
// for letter.
const QString lookup = QStringLiteral("Поиск сервера...");
const QString connecting = QStringLiteral("Идет соединение ждите...");
const QString connected = QStringLiteral("Соединение установленно!");
const QString dropped = QStringLiteral("<<<Соединение разорвано>>>");
const QString reconnecting = QString::fromUtf16(chat::reconnectingLine);

using Client = ChatWindow;

} // namespace

class tst_Connection : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void connectWritesEventLinesAndAnswersNick();
    void reconnectPausesGrowAndSpread_data();
    void reconnectPausesGrowAndSpread();
    void userListIsReplacedAndSorted();
    void privateLinesAreFiltered();
    void lineInSeveralReadsIsOneLine();
    void connectWhileConnectedClosesFirst();
    void disconnect();
    void serverClosingEndsConnection_data();
    void serverClosingEndsConnection();
    void sendOnResetConnectionFails();
    void failedAttempts_data();
    void failedAttempts();
    void unansweredAttemptTimesOut();
    void badPortTextStopsConnect_data();
    void badPortTextStopsConnect();
    void missingIconKeepsOldList();
    void hostileServerNeverBreaksClient();

private:
    // Optional, so that init can build a new one and cleanup can destroy it around every test and
    // every data row.
    std::optional<Sandbox> m_sandbox;
};

void tst_Connection::init()
{
    // The default locale is process-wide. Setting it before anything else keeps sorting and
    // formatting from depending on the machine.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    m_sandbox.emplace();
}

void tst_Connection::cleanup()
{
    // Clients are locals of the test functions, so they are already gone when their sandbox goes.
    m_sandbox.reset();
}

void tst_Connection::reconnectPausesGrowAndSpread_data()
{
    // Attempts count from 0. The pause is 1000 ms doubled once for each earlier attempt, so
    // attempt 4 gives 1000 * 16 = 16000.
    QTest::addColumn<int>("attempt");
    QTest::addColumn<double>("spread");
    QTest::addColumn<int>("pauseMs");
    QTest::newRow("first") << 0 << 0.0 << 1000;
    QTest::newRow("second") << 1 << 0.0 << 2000;
    QTest::newRow("fifth") << 4 << 0.0 << 16000;
    // Nine doublings would give 512000, so the limit of 30000 applies.
    QTest::newRow("never past 30 s") << 9 << 0.0 << 30000;
    // A thousand doublings fit in no integer type; the limit has to hold without the full product
    // ever being computed.
    QTest::newRow("a thousand attempts on") << 1000 << 0.0 << 30000;
    QTest::newRow("a quarter sooner") << 0 << -1.0 << 750;
    // The spread is applied after the limit: 30000 plus a quarter is 37500, so a pause can be
    // longer than 30 s.
    QTest::newRow("a quarter later, at the most") << 9 << 1.0 << 37500;
    // A spread of 5 counts as 1: 4000 for the third attempt, plus a quarter, is 5000.
    QTest::newRow("spread beyond its range") << 2 << 5.0 << 5000;
}

void tst_Connection::reconnectPausesGrowAndSpread()
{
    QFETCH(int, attempt);
    QFETCH(double, spread);
    QFETCH(int, pauseMs);
    QCOMPARE(chat::reconnectDelayMs(attempt, spread), pauseMs);
}

void tst_Connection::connectWritesEventLinesAndAnswersNick()
{
    ScriptedPeer peer;
    Client client;
    client.connectTo(peer.port());
    QCOMPARE(client.caption(), QStringLiteral("Online"));
    QVERIFY(client.waitForLine(connected));
    QCOMPARE(client.lines(), (QStringList{connected, connecting, lookup}));

    peer.send("#N");
    QCOMPARE(peer.nextReceived(), QByteArray("#Nuser1"));
    // A nick changed in the dialog counts only from the next Connect.
    client.nick.setText(QStringLiteral("renamed"));
    peer.send("#N");
    QCOMPARE(peer.nextReceived(), QByteArray("#Nuser1"));

    // The first semicolon ends the label; the second belongs to the text and has to reach the
    // screen.
    peer.send("#Muser2 10:00>;hi; all");
    QVERIFY(client.waitForLine(QStringLiteral("user2 10:00>: hi; all")));
    QVERIFY(m_sandbox->boxes.shown.isEmpty());
}

void tst_Connection::userListIsReplacedAndSorted()
{
    ScriptedPeer peer;
    Client client;
    client.connectTo(peer.port());
    QVERIFY(client.waitForLine(connected));
    // A semicolon ends each name, so the last name needs one as well.
    peer.send("#U" + wire::toWindows1251(QStringLiteral("яна;Борис;bob;Alice;ёж;Евгений;")));
    QVERIFY(QTest::qWaitFor([&] { return client.users().size() == 6; }));
    // Cyrillic names come before Latin ones, ё sorts beside е, and case does not count: Alice
    // stands before bob.
    QCOMPARE(client.users(), (QStringList{"Борис", "Евгений", "ёж", "яна", "Alice", "bob"}));

    // Row 5 is the place of bob after sorting; in the message it came third.
    client.window.ListBox1->selectionModel()->select(client.window.ListBox1->model()->index(5, 0),
                                                     QItemSelectionModel::ClearAndSelect);
    QCOMPARE(client.window.ListBox1->selectedName(), QStringLiteral("bob"));
    peer.send("#Ubob;");
    QVERIFY(QTest::qWaitFor([&] { return client.users().size() == 1; }));
    // The new list contains bob too, yet the selection is gone: a replaced list does not carry it
    // over.
    QCOMPARE(client.window.ListBox1->selectedName(), std::nullopt);
    QVERIFY(!client.window.ListBox1->users()->icon().isNull());
}

void tst_Connection::privateLinesAreFiltered()
{
    ScriptedPeer peer;
    Client client;
    client.connectTo(peer.port());
    QVERIFY(client.waitForLine(connected));
    peer.send("#Pann;bob 10:00>;not for us");
    peer.nextReceived(300); // nothing comes back; just lets the read pass
    peer.send("#Puser1;bob 10:01>;for us");
    QVERIFY(client.waitForLine(QStringLiteral("bob 10:01> лично вам: for us")));
    // The search is for the longer phrase, since "for us" alone is also in the line that is shown.
    // By now the later message has been displayed, so the earlier one has been dealt with.
    QVERIFY(!client.lines().join('\n').contains(QStringLiteral("not for us")));
}

void tst_Connection::lineInSeveralReadsIsOneLine()
{
    ScriptedPeer peer;
    Client client;
    client.connectTo(peer.port());
    QVERIFY(client.waitForLine(connected));
    // The first piece is read on its own before the second comes, as when
    // a long line crosses a segment boundary. A long pause to join across,
    // so how quickly this machine turns round is beside the point.
    client.window.ClientSocket1->setSettleMs(1000);
    peer.send("#Muser2 10:00>;first piece, ");
    const int fd = int(client.window.ClientSocket1->socketDescriptor());
    // FIONREAD asks the kernel how many received bytes are still unread. Waiting for zero keeps
    // the second piece from meeting the first in the buffer, where a single read would take both
    // and the joining would go untested.
    QVERIFY(QTest::qWaitFor([&] {
        QCoreApplication::processEvents();
        int waiting = 1;
        return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
    }, 5000));
    peer.send("second piece");
    QVERIFY(client.waitForLine(QStringLiteral("user2 10:00>: first piece, second piece")));
    QVERIFY(!client.lines().contains(QStringLiteral("user2 10:00>: first piece, ")));
}

void tst_Connection::connectWhileConnectedClosesFirst()
{
    ScriptedPeer first;
    ScriptedPeer second;
    Client client;
    client.connectTo(first.port());
    QVERIFY(client.waitForLine(connected));
    client.connectTo(second.port());
    QVERIFY(client.waitForLine(connected));
    // Connect clears the lines before it closes the old connection, so just the closing line of
    // the first one is left, below the three of the second. The clearing also means that the wait
    // above cannot be met by the first connection's line.
    QCOMPARE(client.lines(), (QStringList{connected, connecting, lookup, dropped}));
    QVERIFY(first.waitForClientGone());
    QVERIFY(client.window.ClientSocket1->isEstablished());
}

void tst_Connection::disconnect()
{
    Client client;
    // Not connected: nothing at all changes.
    client.window.disconnectAction->trigger();
    QCOMPARE(client.caption(), QStringLiteral("Чатовцы:"));
    QVERIFY(client.lines().isEmpty());

    ScriptedPeer peer;
    client.connectTo(peer.port());
    QVERIFY(client.waitForLine(connected));
    peer.send("#Ua;b;");
    QVERIFY(QTest::qWaitFor([&] { return client.users().size() == 2; }));
    client.window.disconnectAction->trigger();
    QCOMPARE(client.caption(), QStringLiteral("Offline"));
    QCOMPARE(client.lines().first(), dropped);
    // A Disconnect by the user empties the list, while a connection lost from the server's side
    // leaves it on screen.
    QVERIFY(client.users().isEmpty());
    QVERIFY(peer.waitForClientGone());
    QVERIFY(m_sandbox->boxes.shown.isEmpty());
}

void tst_Connection::serverClosingEndsConnection_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("orderly close") << false;
    QTest::newRow("reset") << true;
}

void tst_Connection::serverClosingEndsConnection()
{
    QFETCH(bool, reset);
    ScriptedPeer peer;
    Client client;
    client.connectTo(peer.port());
    QVERIFY(client.waitForLine(connected));
    peer.send("#Ua;");
    QVERIFY(QTest::qWaitFor([&] { return client.users().size() == 1; }));
    // Two ways for the server to go: a reset makes the client's receive fail, an orderly close is
    // just the end of the data.
    if (reset)
        peer.resetClient();
    else
        peer.dropClient();
    // The loss's lines, then the client says it tries again.
    QVERIFY(client.waitForLine(reconnecting));
    QCOMPARE(client.lines().at(1), dropped);
    // A reset is a failed receive, told apart from an orderly close.
    if (reset) {
        // Index 0 is the reconnecting line. Below it the closing line is newer than the error
        // line, so the error was written first.
        QCOMPARE(client.lines().mid(1, 2), (QStringList{dropped, QStringLiteral("Socket error (10054)")}));
        QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error),
                     QStringList{"Windows socket error: Connection reset by peer (10054), on API 'recv'"});
    } else {
        QCOMPARE(client.lines().count(QStringLiteral("Socket error (10054)")), 0);
        // There is no event to wait for when nothing should happen, so the event loop gets 50 ms
        // in which an unwanted box could turn up.
        QTest::qWait(50);
        QVERIFY(m_sandbox->boxes.shown.isEmpty());
    }
    QCOMPARE(client.caption(), QStringLiteral("Offline"));
    QVERIFY(!client.window.ClientSocket1->isEstablished());
    // The last list stays on screen.
    QCOMPARE(client.users(), QStringList{"a"});
    // A later Disconnect has nothing to close.
    client.window.disconnectAction->trigger();
    QCOMPARE(client.lines().count(dropped), 1);
}

void tst_Connection::sendOnResetConnectionFails()
{
    ScriptedPeer peer;
    Client client;
    client.connectTo(peer.port());
    QVERIFY(client.waitForLine(connected));
    peer.resetClient();
    // The reset reaches the kernel, not yet the event loop: the next write
    // is the first to learn of it.
    QThread::msleep(100);
    try {
        client.window.ClientSocket1->send("#Muser1 >;x");
        // QFAIL returns from the test at once, so the checks after the try block run only when
        // send has thrown.
        QFAIL("the send did not fail");
    } catch (const platform::Failure &failure) {
        // The words between the start and the number are left unchecked; the number and the name
        // of the call are what matter.
        QVERIFY2(failure.text().startsWith(QStringLiteral("Windows socket error: "))
                     && failure.text().endsWith(QStringLiteral("(10054), on API 'send'")),
                 qPrintable(failure.text()));
    }
    // Nothing waits for the event loop here: all three lines have to be written by the time send
    // throws.
    QCOMPARE(client.lines().mid(0, 3),
             (QStringList{reconnecting, dropped, QStringLiteral("Socket error (10054)")}));
    QVERIFY(!client.window.ClientSocket1->isEstablished());
    QCOMPARE(client.caption(), QStringLiteral("Offline"));
}

void tst_Connection::failedAttempts_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("closedPort");
    QTest::addColumn<QStringList>("lines");
    // A report is checked by its start and its end, which leaves wording in the middle free. Where
    // the whole text is fixed, both columns hold all of it.
    QTest::addColumn<QString>("reportStart");
    QTest::addColumn<QString>("reportEnd");

    // Without an address the attempt ends in the lookup stage, so there is no connecting line.
    QTest::newRow("empty address") << QString() << false
                                   << QStringList{dropped, QStringLiteral("Socket error (1110)"), lookup}
                                   << "No address specified." << "No address specified.";
    // The .invalid domain is reserved for names that do not exist, so the lookup fails on any
    // properly set up network.
    QTest::newRow("unresolvable host") << "no-such-host.invalid" << false
                                       << QStringList{dropped, QStringLiteral("Socket error (11001)"), lookup}
                                       << "Windows socket error: " << "(11001), on API 'ASync Lookup'";
    // The lookup succeeded, so the connecting line is there. In this case no closing line is
    // written, unlike the rows where the lookup or the connect call fails.
    QTest::newRow("refused") << "127.0.0.1" << true
                             << QStringList{QStringLiteral("Socket error (10061)"), connecting, lookup}
                             << "Asynchronous socket error 10061." << "Asynchronous socket error 10061.";
    // No socket may connect to these: the connect call itself fails.
    QTest::newRow("broadcast address") << "255.255.255.255" << false << QStringList{dropped, connecting, lookup}
                                       << "Windows socket error: " << "(10051), on API 'connect'";
    QTest::newRow("multicast address") << "224.0.0.1" << false << QStringList{dropped, connecting, lookup}
                                       << "Windows socket error: " << "(10051), on API 'connect'";
}

void tst_Connection::unansweredAttemptTimesOut()
{
    // A listener whose queue is full drops every further handshake, so an
    // attempt gets no answer at all.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind picks a free one. getsockname then writes the chosen port
    // back into the same variable, in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // On Linux a backlog of 0 still admits one finished connection. Nobody calls accept, so the
    // socket named queued occupies that place for good.
    QCOMPARE(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    const quint16 port = ntohs(address.sin_port);
    // Both have to live until the end of the test; closing them earlier could free the place the
    // client must not get.
    QTcpSocket queued, waiting;
    queued.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(queued.waitForConnected(2000));
    waiting.connectToHost(QHostAddress::LocalHost, port);

    Client client;
    // Set before the attempt starts, and short, so the test does not sit through the usual wait.
    client.window.ClientSocket1->setConnectTimeout(300);
    client.connectTo(port);
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error), QStringList{QStringLiteral("Asynchronous socket error 10060.")});
    // Like a refusal, a timeout writes its error line without a closing line.
    QCOMPARE(client.lines(), (QStringList{QStringLiteral("Socket error (10060)"), connecting, lookup}));
    QCOMPARE(client.caption(), QStringLiteral("Offline"));
    QVERIFY(!client.window.ClientSocket1->isEstablished());
    ::close(listener);
}

void tst_Connection::failedAttempts()
{
    QFETCH(QString, address);
    QFETCH(bool, closedPort);
    QFETCH(QStringList, lines);
    QFETCH(QString, reportStart);
    QFETCH(QString, reportEnd);

    // Serves the rows that fail before any port could answer.
    quint16 port = 5000;
    // The probe gets a free port from the system and gives it up at the end of the block, which
    // leaves a number on which nothing listens and a connection is refused.
    if (closedPort) {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    Client client;
    client.address.setText(address);
    client.connectTo(port);
    // Exactly one box for each failure; it can come later than connectTo returns, hence the
    // retrying check.
    QTRY_COMPARE(m_sandbox->boxes.shown.size(), 1);
    QCOMPARE(client.lines(), lines);
    const platform::Box box = m_sandbox->boxes.shown.first();
    QCOMPARE(box.kind, BoxKind::Error);
    QVERIFY2(box.text.startsWith(reportStart) && box.text.endsWith(reportEnd), qPrintable(box.text));
    // A failed attempt leaves nothing that claims a connection.
    QCOMPARE(client.caption(), QStringLiteral("Offline"));
    QVERIFY(!client.window.ClientSocket1->isEstablished());
    // The nick is taken over when Connect is pressed and stays, even though the attempt failed.
    QCOMPARE(client.window.CurrentNick, QStringLiteral("user1"));
}

void tst_Connection::badPortTextStopsConnect_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("not a number") << "abc";
    // Blanks are accepted in front of the number but not after it.
    QTest::newRow("trailing blank") << "5000 ";
    QTest::newRow("empty") << "";
}

void tst_Connection::badPortTextStopsConnect()
{
    QFETCH(QString, text);
    ScriptedPeer peer;
    Client client;
    client.connectTo(peer.port());
    QVERIFY(client.waitForLine(connected));
    // A new nick shows how far Connect gets: it has to be stored before the port text is found to
    // be bad.
    client.nick.setText(QStringLiteral("user2"));
    client.port.setText(text);
    client.window.connectAction->trigger();
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error), QStringList{QStringLiteral("'%1' is not a valid integer value.").arg(text)});
    // Cleared, nick stored, the old connection closed, nothing opened.
    QCOMPARE(client.lines(), QStringList{dropped});
    QCOMPARE(client.window.CurrentNick, QStringLiteral("user2"));
    QVERIFY(peer.waitForClientGone());
    QVERIFY(!client.window.ClientSocket1->isEstablished());
}

void tst_Connection::missingIconKeepsOldList()
{
    ScriptedPeer peer;
    Client client;
    client.connectTo(peer.port());
    QVERIFY(client.waitForLine(connected));
    peer.send("#Ua;b;");
    QVERIFY(QTest::qWaitFor([&] { return client.users().size() == 2; }));

    // The icon is read again for each list, so removing the file between two lists makes the
    // second one fail. The old list has to stay complete, with no half-done replacement.
    QFile::remove(m_sandbox->dir.file(QStringLiteral("data/1.bmp")));
    peer.send("#Uc;");
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error), QStringList{QStringLiteral("Cannot open file Data\\1.bmp.")});
    QCOMPARE(client.users(), (QStringList{"a", "b"}));

    // The file can be opened now but not decoded, which is a different failure with its own text.
    // Waiting for the second box keeps the first from being taken for it.
    m_sandbox->dir.write(QStringLiteral("data/1.bmp"), "not a bitmap");
    peer.send("#Ud;");
    QTRY_COMPARE(m_sandbox->boxes.shown.size(), 2);
    QCOMPARE(m_sandbox->boxes.shown.last().text, QStringLiteral("Bitmap image is not valid."));
    QCOMPARE(client.users(), (QStringList{"a", "b"}));
    QVERIFY(client.window.ClientSocket1->isEstablished());
}

void tst_Connection::hostileServerNeverBreaksClient()
{
    ScriptedPeer peer;
    Client client;
    // Shown, so that the strange contents also pass through layout and painting; the repaints at
    // the end force that for both widgets.
    client.window.show();
    client.connectTo(peer.port());
    QVERIFY(client.waitForLine(connected));

    // The proof of life after each blow: a client that still answers a nick request has come
    // through its parsing and is back in its event loop. Twenty failed tries count as a broken
    // client.
    const auto stillAnswers = [&] {
        // The client joins reads that follow each other within 2 ms: a "#N"
        // that came while the tail of the last message was still being read
        // is part of it, so it is asked again until it stands alone.
        for (int tries = 0; tries < 20; ++tries) {
            QTest::qWait(20);
            peer.send("#N");
            if (peer.nextReceived(1000) == "#Nuser1")
                return true;
        }
        return false;
    };

    // Larger than one read: the first read shows a line, the rest are
    // messages of no kind.
    peer.send("#Mbig;" + QByteArray(1 << 20, 'x'));
    // How much the first read brings is not fixed, so either the line with a single x or one with
    // a longer run of them is accepted.
    QVERIFY(client.waitForLine(QStringLiteral("big: x"), 100) || QTest::qWaitFor([&] {
        return client.lines().first().startsWith(QStringLiteral("big: xxx"));
    }));
    QVERIFY(stillAnswers());

    QByteArray many = "#U";
    for (int i = 0; i < 100000; ++i)
        many += "user" + QByteArray::number(i) + ';';
    peer.send(many);
    // One name is enough, since the list can be cut across reads and the number of names on screen
    // depends on where.
    QVERIFY(QTest::qWaitFor([&] { return client.users().size() >= 1; }, 10000));
    QVERIFY(stillAnswers());

    // The length is given because a plain literal would end at its first zero byte. The seven
    // bytes are the kind, two zeros, the semicolon, another zero and the x.
    peer.send(QByteArray("#M\0\0;\0x", 7));
    QVERIFY(stillAnswers());
    // The counter is an int because a byte-sized one could never go past 0xFF and the loop would
    // not end.
    QByteArray upper = "#M";
    for (int b = 0x80; b <= 0xFF; ++b)
        upper.append(char(b));
    peer.send(upper + ';' + upper);
    QVERIFY(stillAnswers());
    QByteArray garbage;
    for (int b = 0; b <= 0xFF; ++b)
        garbage.append(char(b));
    peer.send(garbage);
    QVERIFY(stillAnswers());
    // Thousands of messages at once: they run together into a few reads.
    for (int i = 0; i < 5000; ++i)
        peer.send("#Mflood>;line " + QByteArray::number(i));
    // Until the flood has stopped arriving, a "#N" would join its last read.
    for (qsizetype before = -1; before != client.window.Memo1->lineCount();) {
        before = client.window.Memo1->lineCount();
        QTest::qWait(300);
    }
    QVERIFY(stillAnswers());
    client.window.Memo1->repaint();
    client.window.ListBox1->repaint();
    // None of this input may have raised an error that was reported to the user.
    QVERIFY(m_sandbox->boxes.shown.isEmpty());
}

QTEST_MAIN(tst_Connection)
#include "tst_connection.moc"
