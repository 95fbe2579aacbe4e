#include "server/chatserver.h"
#include "shell/mainwindow.h"

#include "platform/messageboxes.h"

#include "chatwindow.h"
#include "sandbox.h"

#include <QLineEdit>
#include <QElapsedTimer>
#include <QProcess>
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

class tst_Server : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void twoClientsTalk();
    void bothEndsSetLowDelayAndKeepAlive();
    void pacesMessagesToOneClient();
    void survivesGarbageAndVanishingClients();
    void executableLogsConnections();
    void killedServerComesBack();
    void sleeperAndFlooderLeaveOthersServed();

private:
    std::optional<Sandbox> m_sandbox;
};

void tst_Server::init()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    m_sandbox.emplace();
}

void tst_Server::cleanup()
{
    m_sandbox.reset();
}

void tst_Server::twoClientsTalk()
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

void tst_Server::bothEndsSetLowDelayAndKeepAlive()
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

void tst_Server::pacesMessagesToOneClient()
{
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Client ann(QStringLiteral("ann"), chat.port());
    QTRY_COMPARE(ann.users(), QStringList{"ann"});
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, chat.port());
    QVERIFY(raw.waitForConnected());
    // Three messages written back to back must reach the client as three.
    for (int i = 0; i < 3; ++i) {
        raw.write("#Mraw>;line " + QByteArray::number(i));
        raw.flush();
        QTest::qWait(30);
    }
    QTRY_COMPARE(ann.lines().mid(0, 3),
                 (QStringList{"raw>: line 2", "raw>: line 1", "raw>: line 0"}));
}

void tst_Server::survivesGarbageAndVanishingClients()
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
    ann.post("#Mann>;still here");
    QTRY_COMPARE(ann.lines().first(), QStringLiteral("ann>: still here"));
}

void tst_Server::executableLogsConnections()
{
    QProcess process;
    process.start(QStringLiteral(VORTENIX_SERVER), {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                                                     QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY(process.waitForStarted());
    QByteArray log;
    QVERIFY(QTest::qWaitFor([&] {
        log += process.readAllStandardError();
        return log.contains("listening on 127.0.0.1");
    }));
    const quint16 port = log.split(':').last().trimmed().toUShort();
    {
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(raw.waitForConnected());
        QVERIFY(raw.waitForReadyRead());
        QCOMPARE(raw.readAll(), QByteArray("#N"));
    }
    QVERIFY(QTest::qWaitFor([&] {
        log += process.readAllStandardError();
        return log.contains("connect 127.0.0.1") && log.contains("disconnect 127.0.0.1");
    }));
    process.kill();
    process.waitForFinished();

    QProcess bad;
    bad.start(QStringLiteral(VORTENIX_SERVER), {QStringLiteral("--port"), QStringLiteral("nope")});
    QVERIFY(bad.waitForFinished());
    QCOMPARE(bad.exitCode(), 2);
    QVERIFY(bad.readAllStandardError().contains("not a port"));
}

void tst_Server::killedServerComesBack()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const QString port = QString::number(probe.serverPort());
    probe.close();
    const auto start = [&](QProcess &process) {
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(QStringLiteral(VORTENIX_SERVER), {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                                                         QStringLiteral("--port"), port});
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
    QTRY_COMPARE(ann.lines().first(), QStringLiteral("<<<Соединение разорвано>>>"));
    QTest::qWait(300);
    // The loss is written once and reported once at most.
    QCOMPARE(ann.lines().count(QStringLiteral("<<<Соединение разорвано>>>")), 1);
    QVERIFY(m_sandbox->boxes.shown.size() <= 1);
    QCOMPARE(ann.caption(), QStringLiteral("Offline"));
    QVERIFY(!ann.window.ClientSocket1->isEstablished());

    QProcess second;
    QVERIFY(start(second));
    ann.window.connectAction->trigger();
    QTRY_VERIFY(ann.window.ClientSocket1->isEstablished());
    QTRY_COMPARE(ann.users(), QStringList{"ann"});
    second.kill();
    second.waitForFinished();
}

void tst_Server::sleeperAndFlooderLeaveOthersServed()
{
    // A small limit for a reader that never reads, so the test is quick.
    server::ChatServer::Options options;
    options.maxQueuedBytes = 1 << 20;
    options.sendBufferBytes = 16 * 1024;
    server::ChatServer chat(options);
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    const auto join = [&](QTcpSocket &socket) {
        socket.connectToHost(QHostAddress::LocalHost, chat.port());
        return socket.waitForConnected();
    };
    QTcpSocket sleeper, observer, flooder;
    QVERIFY(join(sleeper));
    // Takes next to nothing off the wire, so the server's queue for it grows.
    sleeper.setReadBufferSize(1);
    sleeper.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    QVERIFY(join(observer));
    QByteArray seen;
    connect(&observer, &QIODevice::readyRead, this, [&] { seen += observer.readAll(); });
    QVERIFY(join(flooder));
    connect(&flooder, &QIODevice::readyRead, this, [&] { flooder.readAll(); });
    QTRY_COMPARE(chat.clientCount(), 3);

    // The flooder posts far faster than anyone reads, each message its own
    // read (a read that starts inside one is no message). The server relays
    // only ten lines a second of it, which fills the sleeper's queue but not
    // the observer's.
    flooder.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QByteArray block = "#Mflood>;" + QByteArray(32 * 1024, 'f');
    QElapsedTimer flood;
    flood.start();
    while (flood.elapsed() < 6000 && chat.clientCount() == 3) {
        flooder.write(block);
        flooder.flush();
        QTest::qWait(5);
    }
    // The sleeper is dropped once its queue passes the limit; the others go on.
    QTRY_VERIFY_WITH_TIMEOUT(chat.clientCount() == 2, 20000);
    QVERIFY(flooder.state() == QAbstractSocket::ConnectedState);
    observer.write("#Mobserver>;still here");
    QTRY_VERIFY_WITH_TIMEOUT(seen.contains("#Mobserver>;still here"), 30000);
}

QTEST_MAIN(tst_Server)
#include "tst_server.moc"
