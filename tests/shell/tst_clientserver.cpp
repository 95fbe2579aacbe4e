// The real client window against the real server in this process or in a
// process of its own.
#include "server/chatserver.h"
#include "server/relay.h"
#include "shell/mainwindow.h"
#include "chat/reconnector.h"

#include "platform/messageboxes.h"

#include "chatwindow.h"
#include "sandbox.h"
#include "../support/rawpeers.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// A client of the real server, connected as it is made.
struct Client : ChatWindow
{
    Client(const QString &name, quint16 serverPort)
        : ChatWindow(name)
    {
        connectTo(serverPort);
    }
    void post(const QByteArray &message) { window.ClientSocket1->send(message); }
};

} // namespace

class tst_ClientServer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void twoClientsTalk();
    void bothEndsSetLowDelayAndKeepAlive();
    void pacesMessagesToOneClient();
    void survivesGarbageAndVanishingClients();
    void killedServerComesBack();

private:
    std::optional<Sandbox> m_sandbox;
};

void tst_ClientServer::init()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    m_sandbox.emplace();
}

void tst_ClientServer::cleanup()
{
    m_sandbox.reset();
}

void tst_ClientServer::twoClientsTalk()
{
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Client ann(QStringLiteral("ann"), chat.port());
    QTRY_COMPARE(ann.users(), QStringList{"ann"});
    Client bob(QStringLiteral("bob"), chat.port());
    QTRY_COMPARE(bob.users(), (QStringList{"ann", "bob"}));
    QTRY_COMPARE(ann.users(), (QStringList{"ann", "bob"}));

    ann.post("#Mann 10:00>;hello all");
    QTRY_COMPARE(bob.lines().first(), QStringLiteral("ann 10:00>: hello all"));
    // The sender sees its own line only as the server sends it back.
    QTRY_COMPARE(ann.lines().first(), QStringLiteral("ann 10:00>: hello all"));

    bob.post("#Pann;bob 10:01>;just you");
    QTRY_COMPARE(ann.lines().first(), QStringLiteral("bob 10:01> лично вам: just you"));
    QTest::qWait(100);
    QCOMPARE(bob.lines().first(), QStringLiteral("ann 10:00>: hello all"));

    bob.window.disconnectAction->trigger();
    QTRY_COMPARE(ann.users(), QStringList{"ann"});
    QVERIFY(m_sandbox->boxes.shown.isEmpty());
}


void tst_ClientServer::bothEndsSetLowDelayAndKeepAlive()
{
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    // A ";" in a nick would split every user list: the server drops it.
    Client odd(QStringLiteral("a;b;"), chat.port());
    QTRY_COMPARE(odd.users(), QStringList{"ab"});

    const auto option = [](qintptr fd, int level, int name) {
        int value = 0;
        socklen_t size = sizeof value;
        ::getsockopt(int(fd), level, name, &value, &size);
        return value;
    };
    const qintptr client = odd.window.ClientSocket1->socketDescriptor();
    QCOMPARE(option(client, IPPROTO_TCP, TCP_NODELAY), 1);
    QCOMPARE(option(client, SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(option(client, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    // The server's end of the same connection.
    const qintptr served = chat.clientDescriptors().value(0, -1);
    QCOMPARE(option(served, IPPROTO_TCP, TCP_NODELAY), 1);
    QCOMPARE(option(served, SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(option(served, IPPROTO_TCP, TCP_KEEPCNT), 6);
}


void tst_ClientServer::pacesMessagesToOneClient()
{
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Client ann(QStringLiteral("ann"), chat.port());
    QTRY_COMPARE(ann.users(), QStringList{"ann"});
    QTcpSocket raw;
    QVERIFY(joinAs(raw, chat.port(), "raw"));
    QTRY_COMPARE(ann.users(), (QStringList{"ann", "raw"}));
    // Three messages written back to back must reach the client as three.
    for (int i = 0; i < 3; ++i) {
        raw.write("#Mraw 10:00>;line " + QByteArray::number(i));
        raw.flush();
        QTest::qWait(30);
    }
    QTRY_COMPARE(ann.lines().mid(0, 3),
                 (QStringList{"raw 10:00>: line 2", "raw 10:00>: line 1", "raw 10:00>: line 0"}));
}


void tst_ClientServer::survivesGarbageAndVanishingClients()
{
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Client ann(QStringLiteral("ann"), chat.port());
    QTRY_COMPARE(ann.users(), QStringList{"ann"});

    for (int i = 0; i < 5; ++i) {
        auto *raw = new QTcpSocket;
        raw->connectToHost(QHostAddress::LocalHost, chat.port());
        QVERIFY(raw->waitForConnected());
        QByteArray garbage(4096, '\0');
        for (int b = 0; b < garbage.size(); ++b)
            garbage[b] = char(b * 7);
        raw->write(i % 2 ? garbage : QByteArray("#Nghost"));
        raw->flush();
        QTest::qWait(20);
        delete raw; // gone without a word
    }
    QTRY_COMPARE(chat.clientCount(), 1);
    QTRY_COMPARE(ann.users(), QStringList{"ann"});
    ann.post("#Mann 10:00>;still here");
    QTRY_COMPARE(ann.lines().first(), QStringLiteral("ann 10:00>: still here"));
}


void tst_ClientServer::killedServerComesBack()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const QString port = QString::number(probe.serverPort());
    probe.close();
    QTemporaryDir state;
    const auto start = [&](QProcess &process) {
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(QStringLiteral(VORTENIX_SERVER),
                      {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"), port,
                       QStringLiteral("--tls-port"), QStringLiteral("0"), QStringLiteral("--state-dir"), state.path()});
        return process.waitForStarted() && QTest::qWaitFor([&] {
            QTcpSocket knock;
            knock.connectToHost(QHostAddress::LocalHost, port.toUShort());
            return knock.waitForConnected(200);
        });
    };
    QProcess first;
    QVERIFY(start(first));
    Client ann(QStringLiteral("ann"), port.toUShort());
    QTRY_COMPARE(ann.users(), QStringList{"ann"});

    first.kill();
    first.waitForFinished();
    // The loss as always, then one line: the client tries again by itself.
    QTRY_COMPARE(ann.lines().first(), QString::fromUtf16(chat::reconnectingLine));
    QCOMPARE(ann.lines().at(1), QStringLiteral("<<<Соединение разорвано>>>"));
    // Its attempts against nobody (one after about 1 s, the next about 2 s
    // later) add no line and no box.
    QTest::qWait(3500);
    QCOMPARE(ann.lines().count(QStringLiteral("<<<Соединение разорвано>>>")), 1);
    QCOMPARE(ann.lines().first(), QString::fromUtf16(chat::reconnectingLine));
    QVERIFY(m_sandbox->boxes.shown.size() <= 1);
    QCOMPARE(ann.caption(), QStringLiteral("Offline"));
    QVERIFY(!ann.window.ClientSocket1->isEstablished());

    // The server is back, and so is the client, named again, without the
    // user doing anything.
    QProcess second;
    QVERIFY(start(second));
    QTRY_VERIFY_WITH_TIMEOUT(ann.window.ClientSocket1->isEstablished(), 15000);
    QTRY_COMPARE(ann.users(), QStringList{"ann"});
    QCOMPARE(ann.lines().first(), QStringLiteral("Соединение установленно!"));
    QCOMPARE(ann.caption(), QStringLiteral("Online"));

    // After the user's own Disconnect it stays away.
    ann.window.disconnectAction->trigger();
    second.kill();
    second.waitForFinished();
    QProcess third;
    QVERIFY(start(third));
    QTest::qWait(2500);
    QVERIFY(!ann.window.ClientSocket1->isEstablished());
    third.kill();
    third.waitForFinished();
}


QTEST_MAIN(tst_ClientServer)
#include "tst_clientserver.moc"
