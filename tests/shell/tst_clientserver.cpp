// The real client window against the real server in this process or in a
// process of its own.
#include "server/chatserver.h"
#include "server/stores/historystore.h"
#include "server/stores/mailboxes.h"
#include "server/stores/nickbindings.h"
#include "server/rules/relay.h"
#include "shell/mainwindow.h"
#include "chat/reconnector.h"
#include "chat/servertrust.h"
#include "wire/tlsidentity.h"

#include "platform/messageboxes.h"

#include "chatwindow.h"
#include "sandbox.h"
#include "scriptedpeer.h"
#include "../support/officeca.h"
#include "../support/rawpeers.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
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
    void serverKeysAreTrustedAsPinned();
    void brokenTrustFilesChangeNothing();
    void slowAnswerToFirstMeeting_data();
    void slowAnswerToFirstMeeting();
    void serverInClearIsToldAtOnce();
    void ownKeyBindsTheNick();
    void framedClientNeedsNoGap();
    void keptLinesReachTheClientOnce();
    void theRoomsPastComesApartAndOnce();
    void yesConnectsThoughTheFirstTryAgainFails();
    void tlsBreakIsToldApartFromADrop_data();
    void tlsBreakIsToldApartFromADrop();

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
    // A list after the ghosts left may still be due (one every 200 ms at
    // most); beside the line, a loop slowed by a loaded machine would read
    // both as one message.
    runFor(400);
    ann.post("#Mann 10:00>;still here");
    LOOP_COMPARE(ann.lines().first(), QStringLiteral("ann 10:00>: still here"));
}


void tst_ClientServer::killedServerComesBack()
{
    QTemporaryDir state;
    // The first start takes a port of the system's choosing; the restarts
    // come back on it, as a restarted service does.
    QString port = QStringLiteral("0");
    int started = 0;
    const auto start = [&](QProcess &process) {
        const QString log = state.filePath(QStringLiteral("server%1.log").arg(++started));
        process.setStandardErrorFile(log);
        process.start(QStringLiteral(VORTENIX_SERVER),
                      {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"), port,
                       QStringLiteral("--tls-port"), QStringLiteral("0"), QStringLiteral("--state-dir"), state.path()});
        const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        return process.waitForStarted() && QTest::qWaitFor([&] {
            QFile file(log);
            const QRegularExpressionMatch found =
                listening.match(file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString());
            if (found.hasMatch())
                port = found.captured(1);
            return found.hasMatch();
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
    QSignalSpy attempts(ann.window.ClientSocket1, &chat::Connection::lookup);
    QTRY_VERIFY_WITH_TIMEOUT(attempts.size() >= 2, 10000);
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

    // After the user's own Disconnect it stays away: nothing is left trying.
    ann.window.disconnectAction->trigger();
    second.kill();
    second.waitForFinished();
    QVERIFY(!ann.window.ClientSocket1->isEstablished());
    QVERIFY(!ann.window.findChild<chat::Reconnector *>()->isTrying());
}


namespace {

// A chat server with TLS on a key of its own.
struct TlsServer
{
    explicit TlsServer(const wire::TlsIdentity &identity = madeIdentity(),
                       const server::ChatServer::Options &options = {})
        : key(identity)
        , chat(options)
    {
        QVERIFY(chat.setTlsIdentity(key.key, key.certificate));
        listening = chat.listen(QHostAddress::LocalHost, 0) && chat.listenTls(QHostAddress::LocalHost, 0);
    }
    QString place() const { return chat::serverPlace(QStringLiteral("127.0.0.1"), chat.tlsPort()); }
    QString fingerprint() const { return wire::fingerprintText(wire::publicKeyDigest(key.certificate)); }
    wire::TlsIdentity key;
    server::ChatServer chat;
    bool listening = false;
};

struct TlsClient : ChatWindow
{
    explicit TlsClient(const QString &name)
        : ChatWindow(name)
    {
        tls.setChecked(true);
    }
};

// A user who takes her time over every question: the box's own event loop
// runs until `until` holds, as a modal box's runs while it is open.
struct SlowUser : platform::RecordingMessageBoxes
{
    bool show(const platform::Box &box) override
    {
        shown.append(box);
        if (box.kind != platform::BoxKind::Question)
            return true;
        if (whileAsked)
            whileAsked();
        QEventLoop open;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, &open, [&] {
            if (until())
                open.quit();
        });
        check.start(20);
        open.exec();
        return answer;
    }
    std::function<bool()> until = [] { return true; };
    std::function<void()> whileAsked;
};

} // namespace

void tst_ClientServer::serverKeysAreTrustedAsPinned()
{
    TlsServer server;
    QVERIFY(server.listening);
    const QString encrypted = chat::encryptedLine(wire::shortFingerprint(wire::publicKeyDigest(server.key.certificate)));

    // First meeting, the user says no: nothing read or sent, nothing pinned.
    {
        TlsClient ann(QStringLiteral("ann"));
        m_sandbox->boxes.answer = false;
        ann.connectTo(server.chat.tlsPort());
        QVERIFY(ann.waitForLine(QString::fromUtf16(chat::disconnectedLine)));
        QCOMPARE(ann.lines().value(1), chat::untrustedLine());
        QCOMPARE(m_sandbox->boxes.texts(platform::BoxKind::Question),
                 QStringList{chat::firstMeetingQuestion(server.place(), server.fingerprint())});
        QVERIFY(!QFile::exists(m_sandbox->dir.file(QStringLiteral("data/servers.dat"))));
        QVERIFY(ann.users().isEmpty());
        // Not tried again by itself: trying would have said so at the loss.
        QVERIFY(!ann.lines().contains(QString::fromUtf16(chat::reconnectingLine)));
    }
    // Yes: pinned, encrypted, and the chat as over the plain port.
    m_sandbox->boxes.shown.clear();
    m_sandbox->boxes.answer = true;
    {
        TlsClient ann(QStringLiteral("ann"));
        ann.connectTo(server.chat.tlsPort());
        QTRY_COMPARE(ann.users(), QStringList{"ann"});
        QCOMPARE(ann.lines().mid(0, 2), (QStringList{encrypted, QString::fromUtf16(chat::connectedLine)}));
        QVERIFY(ann.window.ClientSocket1->isEncrypted());
        QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/servers.dat")),
                 (server.place() + QLatin1Char(' ') + server.fingerprint() + QLatin1Char('\n')).toUtf8());
        const QString identity = m_sandbox->dir.file(QStringLiteral("data/identity.pem"));
        QCOMPARE(QFileInfo(identity).permissions() & 0x0077, QFileDevice::Permissions());
        // Its own key, presented as its certificate.
        QString problem;
        QVERIFY(chat::loadOrMakeIdentity(identity, &problem));
    }
    // Pinned: trusted without asking again.
    m_sandbox->boxes.shown.clear();
    {
        TlsClient ann(QStringLiteral("ann"));
        ann.connectTo(server.chat.tlsPort());
        QTRY_COMPARE(ann.users(), QStringList{"ann"});
        QVERIFY(m_sandbox->boxes.shown.isEmpty());
    }
    // Another key at the pinned place: refused, said, nothing sent.
    {
        chat::PinnedServers pins;
        pins.pin(server.place(), wire::fingerprintText(wire::publicKeyDigest(madeIdentity().certificate)));
        m_sandbox->dir.write(QStringLiteral("data/servers.dat"), pins.serialized());
        TlsClient ann(QStringLiteral("ann"));
        ann.connectTo(server.chat.tlsPort());
        QVERIFY(ann.waitForLine(QString::fromUtf16(chat::disconnectedLine)));
        QCOMPARE(ann.lines().value(1), chat::untrustedLine());
        QTRY_COMPARE(m_sandbox->boxes.texts(platform::BoxKind::Error).size(), 1);
        const QStringList errors = m_sandbox->boxes.texts(platform::BoxKind::Error);
        QVERIFY2(errors.first().contains(server.fingerprint()), qPrintable(errors.first()));
        QCOMPARE(server.chat.clientCount(), 0);
        QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/servers.dat")), pins.serialized());
    }
    // The office's pin is trusted silently, whatever the user pinned.
    m_sandbox->boxes.shown.clear();
    {
        QTemporaryDir office;
        chat::PinnedServers given;
        given.pin(server.place(), server.fingerprint());
        QFile file(office.filePath(QStringLiteral("servers.dat")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(given.serialized());
        file.close();
        qputenv("VORTENIX_OFFICE", office.path().toUtf8());
        TlsClient ann(QStringLiteral("ann"));
        ann.connectTo(server.chat.tlsPort());
        QTRY_COMPARE(ann.users(), QStringList{"ann"});
        QVERIFY(m_sandbox->boxes.shown.isEmpty());
        qunsetenv("VORTENIX_OFFICE");
    }
    // A certificate the system's CAs vouch for, for the address: trusted.
    {
        QTemporaryDir ca;
        QVERIFY(makeOfficeCertificate(ca.path()));
        const auto read = [&](const char *name) {
            QFile f(ca.filePath(QLatin1String(name)));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        QString problem;
        const std::optional<wire::TlsIdentity> office = wire::identityFromPem(read("host.key"), read("host.pem"), &problem);
        QVERIFY2(office, qPrintable(problem));
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        const QSslConfiguration before = trusting;
        trusting.addCaCertificates(QSslCertificate::fromData(read("ca.pem")));
        QSslConfiguration::setDefaultConfiguration(trusting);
        TlsServer vouched(*office);
        TlsClient ann(QStringLiteral("ann"));
        ann.connectTo(vouched.chat.tlsPort());
        QTRY_COMPARE(ann.users(), QStringList{"ann"});
        QVERIFY(m_sandbox->boxes.shown.isEmpty());
        QSslConfiguration::setDefaultConfiguration(before);
    }
}

void tst_ClientServer::brokenTrustFilesChangeNothing()
{
    TlsServer server;
    QVERIFY(server.listening);
    // A truncated identity: said, not replaced, nothing connected.
    m_sandbox->dir.write(QStringLiteral("data/identity.pem"), "-----BEGIN PRIVATE KEY-----\nMIGH");
    {
        TlsClient ann(QStringLiteral("ann"));
        ann.connectTo(server.chat.tlsPort());
        QTRY_COMPARE(m_sandbox->boxes.texts(platform::BoxKind::Error).size(), 1);
        QVERIFY(m_sandbox->boxes.texts(platform::BoxKind::Error).first().contains(QLatin1String("identity.pem")));
        QVERIFY(!ann.lines().contains(QString::fromUtf16(chat::connectedLine)));
        QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/identity.pem")), QByteArray("-----BEGIN PRIVATE KEY-----\nMIGH"));
    }
    QFile::remove(m_sandbox->dir.file(QStringLiteral("data/identity.pem")));
    m_sandbox->boxes.shown.clear();
    // A truncated list of pins: likewise.
    m_sandbox->dir.write(QStringLiteral("data/servers.dat"), "127.0.0.1:5001 SHA256:abc");
    {
        TlsClient ann(QStringLiteral("ann"));
        ann.connectTo(server.chat.tlsPort());
        QTRY_COMPARE(m_sandbox->boxes.texts(platform::BoxKind::Error).size(), 1);
        QVERIFY(m_sandbox->boxes.texts(platform::BoxKind::Error).first().contains(QLatin1String("servers.dat")));
        QVERIFY(ann.users().isEmpty());
        QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/servers.dat")), QByteArray("127.0.0.1:5001 SHA256:abc"));
    }
    m_sandbox->boxes.shown.clear();
    QFile::remove(m_sandbox->dir.file(QStringLiteral("data/servers.dat")));
    // TLS to the plain port: a clear line and box, not a socket number.
    {
        TlsClient ann(QStringLiteral("ann"));
        ann.connectTo(server.chat.port());
        QVERIFY(ann.waitForLine(QString::fromUtf16(chat::disconnectedLine)));
        // The server says "#N" in clear, or closes at the client's first
        // bytes: either is told in words.
        const QStringList told{
            chat::tlsFailureLine(chat::tlsFailureReason(QAbstractSocket::RemoteHostClosedError, {})),
            chat::tlsFailureLine(chat::tlsFailureReason(QAbstractSocket::SslHandshakeFailedError,
                                                        QStringLiteral("wrong version number")))};
        QVERIFY2(told.contains(ann.lines().value(1)), qPrintable(ann.lines().join('|')));
        QTRY_COMPARE(m_sandbox->boxes.texts(platform::BoxKind::Error).size(), 1);
        QVERIFY(m_sandbox->boxes.texts(platform::BoxKind::Error).first().contains(QLatin1String("5001")));
    }
}

void tst_ClientServer::slowAnswerToFirstMeeting_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("yes connects again without a second question") << true;
    QTest::newRow("no ends disconnected") << false;
}

void tst_ClientServer::slowAnswerToFirstMeeting()
{
    QFETCH(bool, yes);
    // The server gives up on a silent connection long before the user has
    // compared the fingerprint with the administrator's.
    server::ChatServer::Options quick;
    // Long enough for the second, unasked attempt to be named on a busy
    // machine, short beside a person.
    quick.nameTimeoutMs = 1000;
    quick.admission.handshakeTimeoutMs = 1000;
    TlsServer server(madeIdentity(), quick);
    QVERIFY(server.listening);
    SlowUser user;
    user.answer = yes;
    TlsClient ann(QStringLiteral("ann"));
    QString captionWhileAsked;
    int arrivedWhileAsked = 0;
    user.whileAsked = [&] { captionWhileAsked = ann.caption(); };
    // Answered a while after the server has let the connection go, as a
    // person would: answered at once, the client may not have read the close
    // yet, and then meets it only after it has shown itself connected.
    QElapsedTimer sinceLetGo;
    user.until = [&] {
        arrivedWhileAsked = std::max(arrivedWhileAsked, server.chat.clientCount());
        if (arrivedWhileAsked == 0 || server.chat.clientCount() != 0)
            return false;
        if (!sinceLetGo.isValid())
            sinceLetGo.start();
        return sinceLetGo.elapsed() >= 300;
    };
    ann.connectTo(server.chat.tlsPort());
    QTRY_COMPARE(user.texts(platform::BoxKind::Question).size(), 1);
    QVERIFY(captionWhileAsked != QStringLiteral("Online"));

    if (yes) {
        QTRY_COMPARE(ann.users(), QStringList{"ann"});
        const QString encrypted =
            chat::encryptedLine(wire::shortFingerprint(wire::publicKeyDigest(server.key.certificate)));
        QCOMPARE(ann.lines().mid(0, 2), (QStringList{encrypted, QString::fromUtf16(chat::connectedLine)}));
        QVERIFY2(ann.lines().count(QString::fromUtf16(chat::lookupLine)) == 1, qPrintable(ann.lines().join(QLatin1Char(0x7c)) + user.texts(platform::BoxKind::Error).join(QLatin1Char(0x7c))));
        QCOMPARE(ann.caption(), QStringLiteral("Online"));
        QVERIFY(QFile::exists(m_sandbox->dir.file(QStringLiteral("data/servers.dat"))));
    } else {
        QVERIFY(ann.waitForLine(QString::fromUtf16(chat::disconnectedLine)));
        QCOMPARE(ann.lines().value(1), chat::untrustedLine());
        QCOMPARE(ann.caption(), QStringLiteral("Offline"));
        QVERIFY(!QFile::exists(m_sandbox->dir.file(QStringLiteral("data/servers.dat"))));
    }
    // One question, and no box over it or after it.
    QCOMPARE(user.shown.size(), 1);
    QVERIFY(!ann.lines().contains(QString::fromUtf16(chat::reconnectingLine)));
}

void tst_ClientServer::serverInClearIsToldAtOnce()
{
    // A chat server in clear, or anything between that passes its "#N",
    // where the client expects TLS: the greeting is not a TLS record.
    ScriptedPeer plain;
    TlsClient ann(QStringLiteral("ann"));
    ann.window.ClientSocket1->setConnectTimeout(60000);
    bool connected = false;
    QObject::connect(ann.window.ClientSocket1, &chat::Connection::connected, ann.window.ClientSocket1,
                     [&] { connected = true; });
    ann.port.setText(QString::number(plain.port()));
    ann.window.connectAction->trigger();
    QVERIFY(plain.waitForClient());
    plain.send("#N");
    QVERIFY(ann.waitForLine(QString::fromUtf16(chat::disconnectedLine)));
    QCOMPARE(ann.lines().value(1), chat::tlsFailureLine(chat::clearAnswerReason()));
    QTRY_COMPARE(m_sandbox->boxes.texts(platform::BoxKind::Error),
                 QStringList{chat::tlsFailureText(chat::clearAnswerReason())});
    QVERIFY(!connected);
}

void tst_ClientServer::ownKeyBindsTheNick()
{
    QTemporaryDir state;
    server::SqliteNickBindings bindings(365);
    QString problem;
    QVERIFY2(bindings.open(state.filePath(QStringLiteral("nicks.sqlite")), &problem), qPrintable(problem));
    TlsServer server;
    QVERIFY(server.listening);
    server.chat.setNickBindings(&bindings);
    m_sandbox->boxes.answer = true;
    QByteArray annKey;
    {
        TlsClient ann(QStringLiteral("ann"));
        ann.connectTo(server.chat.tlsPort());
        QTRY_COMPARE(ann.users(), QStringList{"ann"});
        QString why;
        const auto own = chat::loadOrMakeIdentity(m_sandbox->dir.file(QStringLiteral("data/identity.pem")), &why);
        QVERIFY2(own, qPrintable(why));
        annKey = wire::publicKeyDigest(own->certificate);
    }
    // The nick is the key the client presented, its own.
    const QList<server::NickBindings::Binding> bound = bindings.all();
    QCOMPARE(bound.size(), 1);
    QCOMPARE(bound.first().nick, QByteArray("ann"));
    QCOMPARE(bound.first().key, annKey);
    QTRY_COMPARE(server.chat.clientCount(), 0);

    // Another copy, with a key of its own, cannot wear it.
    QFile::remove(m_sandbox->dir.file(QStringLiteral("data/identity.pem")));
    TlsClient other(QStringLiteral("ann"));
    other.connectTo(server.chat.tlsPort());
    QTRY_VERIFY2(other.lines().join('|').contains(QStringLiteral("Ник «ann» принадлежит другому пользователю")),
                 qPrintable(other.lines().join('|')));
    QVERIFY(other.users().isEmpty());
}

void tst_ClientServer::framedClientNeedsNoGap()
{
    // Two seconds between two messages to an unframed client: its lines
    // come one by one. The client over TLS frames its messages with our own
    // server, and gets a burst at once.
    server::ChatServer::Options options;
    options.outbox.gapMs = 2000;
    TlsServer server(madeIdentity(), options);
    QVERIFY(server.listening);
    m_sandbox->boxes.answer = true;
    TlsClient ann(QStringLiteral("ann"));
    ann.connectTo(server.chat.tlsPort());
    QTRY_COMPARE(ann.users(), QStringList{"ann"});
    std::vector<std::unique_ptr<Peer>> posters;
    for (int i = 0; i < 3; ++i) {
        posters.push_back(std::make_unique<Peer>(qPrintable(QStringLiteral("127.0.9.%1").arg(i + 1))));
        QVERIFY(posters.back()->join(server.chat.port(), "p" + QByteArray::number(i)));
    }
    Peer bob("127.0.9.9");
    QVERIFY(bob.join(server.chat.port(), "bob"));
    QTest::qWait(2500); // the lists of the joins are out
    const qsizetype bobBefore = bob.lines().size();
    for (int i = 0; i < 3; ++i)
        posters[size_t(i)]->socket.write("#Mp" + QByteArray::number(i) + " 12:00>;burst " + QByteArray::number(i));
    QTRY_VERIFY_WITH_TIMEOUT(ann.lines().join('|').contains(QStringLiteral("burst 2")), 1500);
    QVERIFY(ann.lines().join('|').contains(QStringLiteral("burst 0")) && ann.lines().join('|').contains(QStringLiteral("burst 1")));
    // Meanwhile the unframed reader has had one, at most two.
    QVERIFY2(bob.lines().size() - bobBefore < 3, qPrintable(bob.lines().join('|')));
}

void tst_ClientServer::keptLinesReachTheClientOnce()
{
    // A full box for ann, away: the client gets all of it, in order, once,
    // and its answers to the server's questions after each line (one write
    // a read) stay within what the server lets a connection send.
    QTemporaryDir state;
    server::SqliteNickBindings bindings(365);
    server::SqliteMailboxes mailboxes(bindings);
    QString problem;
    QVERIFY2(bindings.open(state.filePath(QStringLiteral("nicks.sqlite")), &problem), qPrintable(problem));
    QVERIFY2(mailboxes.prepare(&problem), qPrintable(problem));
    TlsServer server;
    QVERIFY(server.listening);
    server.chat.setNickBindings(&bindings, true, &mailboxes);
    m_sandbox->boxes.answer = true;
    {
        TlsClient ann(QStringLiteral("ann"));
        ann.connectTo(server.chat.tlsPort());
        QTRY_COMPARE(ann.users(), QStringList{"ann"});
    }
    QTRY_COMPARE(server.chat.clientCount(), 0);
    const server::NickBindings::Binding bound = bindings.all().value(0);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    constexpr int kept = 200;
    for (int i = 0; i < kept; ++i)
        QCOMPARE(mailboxes.keep(server::nickKey("ann"), "ann", bound.key,
                                {0, "bob", "#Pann;bob 09:00>;kept " + QByteArray::number(i), now}, kept),
                 server::Mailboxes::Kept::Kept);
    TlsClient ann(QStringLiteral("ann"));
    ann.connectTo(server.chat.tlsPort());
    const auto keptShown = [&] {
        QStringList shown;
        for (const QString &line : ann.lines())
            if (line.contains(QStringLiteral(" kept ")))
                shown.prepend(line.mid(line.indexOf(QStringLiteral("kept "))));
        return shown;
    };
    QStringList expected;
    for (int i = 0; i < kept; ++i)
        expected.append(QStringLiteral("kept %1").arg(i));
    QTRY_COMPARE(keptShown().size(), kept);
    QCOMPARE(keptShown(), expected);
    QTRY_VERIFY(mailboxes.all().isEmpty());
    QCOMPARE(ann.users(), QStringList{"ann"});
    QCOMPARE(ann.caption(), QStringLiteral("Online"));
}

void tst_ClientServer::theRoomsPastComesApartAndOnce()
{
    // Ann away while bob talks: back, she has his lines under one heading,
    // muted, none of them making a sound or bringing the window up, and
    // after them what is live as ever; the next time, none of it again.
    QTemporaryDir state;
    server::SqliteNickBindings bindings(365);
    server::SqliteMailboxes mailboxes(bindings);
    server::SqliteHistoryStore history(bindings);
    QString problem;
    QVERIFY2(bindings.open(state.filePath(QStringLiteral("nicks.sqlite")), &problem), qPrintable(problem));
    QVERIFY2(mailboxes.prepare(&problem) && history.prepare(&problem), qPrintable(problem));
    server::ChatServer::Options options;
    options.history.askEveryMs = 100;
    TlsServer server(madeIdentity(), options);
    QVERIFY(server.listening);
    server.chat.setNickBindings(&bindings, true, &mailboxes, &history);
    m_sandbox->boxes.answer = true;
    {
        TlsClient ann(QStringLiteral("ann"));
        ann.connectTo(server.chat.tlsPort());
        QTRY_COMPARE(ann.users(), QStringList{"ann"});
    }
    QTRY_COMPARE(server.chat.clientCount(), 0);
    Peer bob("127.0.14.1");
    QVERIFY(bob.join(server.chat.port(), "bob"));
    for (const QByteArray text : {"first", "second", "third"}) {
        bob.say("#Mbob 09:00>;" + text);
        QTRY_VERIFY(bob.received.join().contains(text));
    }
    const QString at = QTime::currentTime().toString(QStringLiteral("HH:mm"));
    const QStringList past{QStringLiteral("bob %1>: third").arg(at), QStringLiteral("bob %1>: second").arg(at),
                           QStringLiteral("bob %1>: first").arg(at), QStringLiteral("— пока вас не было — 3 сообщения")};
    for (int visit = 0; visit < 2; ++visit) {
        TlsClient ann(QStringLiteral("ann"));
        QSignalSpy changed(ann.window.Memo1, &shell::TranscriptView::changed);
        ann.connectTo(server.chat.tlsPort());
        QTRY_COMPARE(ann.users(), (QStringList{"ann", "bob"}));
        bob.say("#Mbob 09:01>;live " + QByteArray::number(visit));
        QTRY_VERIFY(ann.lines().value(0).endsWith(QStringLiteral("live %1").arg(visit)));
        const QStringList lines = ann.lines();
        const qsizetype heading = lines.indexOf(past.last());
        if (visit == 1) {
            QCOMPARE(heading, -1);
            QVERIFY(!lines.join('|').contains(QStringLiteral("second")));
            continue;
        }
        QVERIFY2(heading >= 3, qPrintable(lines.join('|')));
        QCOMPARE(lines.mid(heading - 3, 4), past);
        qsizetype shownPast = 0;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QCOMPARE(ann.window.Memo1->isPast(i), i >= heading - 3 && i <= heading);
            shownPast += ann.window.Memo1->isPast(i);
        }
        // Every line but those of the past told the window, once each.
        QCOMPARE(changed.size(), lines.size() - shownPast);
        // The live line too is hers once she answered the question after
        // it, and the server wrote it: the three and the live one.
        const QByteArray key = bindings.all().value(0).key;
        QTRY_COMPARE(history.load({1000, 0})->given.value(key), 4);
    }
}

void tst_ClientServer::tlsBreakIsToldApartFromADrop_data()
{
    QTest::addColumn<QByteArray>("fault"); // to client / to server / drop
    QTest::addColumn<QString>("told");     // in the transcript; empty: no TLS line
    QTest::newRow("records to the client changed") << QByteArray("to client")
                                                   << QStringLiteral("данные от сервера искажены по дороге");
    QTest::newRow("records to the server changed")
        << QByteArray("to server") << QStringLiteral("сервер получил от клиента искажённые данные");
    QTest::newRow("the network drops") << QByteArray("drop") << QString();
}

void tst_ClientServer::tlsBreakIsToldApartFromADrop()
{
    // Between the client and the server, a relay that can spoil a byte of
    // the next record either way, or drop both connections.
    QFETCH(QByteArray, fault);
    QFETCH(QString, told);
    TlsServer server;
    QVERIFY(server.listening);
    QTcpServer relay;
    QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
    QTcpSocket toServer;
    QTcpSocket *fromClient = nullptr;
    QByteArray spoil;
    const auto spoilt = [&](QByteArray bytes, const QByteArray &way) {
        if (spoil == way && bytes.size() > 20) {
            bytes[bytes.size() - 3] = char(bytes[bytes.size() - 3] ^ 0x20);
            spoil.clear();
        }
        return bytes;
    };
    connect(&relay, &QTcpServer::newConnection, this, [&] {
        fromClient = relay.nextPendingConnection();
        toServer.connectToHost(QHostAddress::LocalHost, server.chat.tlsPort());
        connect(fromClient, &QIODevice::readyRead, this,
                [&] { toServer.write(spoilt(fromClient->readAll(), "to server")); });
        connect(&toServer, &QIODevice::readyRead, this,
                [&] { fromClient->write(spoilt(toServer.readAll(), "to client")); });
    });
    m_sandbox->boxes.answer = true;
    TlsClient ann(QStringLiteral("ann"));
    ann.connectTo(relay.serverPort());
    QTRY_COMPARE(ann.users(), QStringList{"ann"});
    Peer bob("127.0.13.1");
    QVERIFY(bob.join(server.chat.port(), "bob"));
    QTRY_COMPARE(ann.users(), (QStringList{"ann", "bob"}));
    const qsizetype before = ann.lines().size();
    if (fault == "drop") {
        fromClient->abort();
        toServer.abort();
    } else {
        spoil = fault;
        if (fault == "to client")
            bob.say("#Mbob 12:00>;spoilt on its way");
        else
            ann.window.ClientSocket1->send("#Mann 12:00>;spoilt on its way");
    }
    QTRY_VERIFY(ann.lines().join('|').contains(QString::fromUtf16(chat::disconnectedLine)));
    const QString after = ann.lines().mid(0, ann.lines().size() - before).join('|');
    if (told.isEmpty())
        QVERIFY2(!after.contains(QStringLiteral("Шифрованное соединение прервано")), qPrintable(after));
    else
        QVERIFY2(after.contains(QStringLiteral("Шифрованное соединение прервано: ") + told), qPrintable(after));
    // What was changed on the way is no line of ann's.
    if (fault == "to server")
        QVERIFY(!bob.received.join().contains("spoilt"));
}

void tst_ClientServer::yesConnectsThoughTheFirstTryAgainFails()
{
    // The server let the first connection go while the user compared the
    // fingerprint; the moment she says yes, the way to it fails once (a
    // busy machine, the server restarting). Her yes still ends connected,
    // with no error box and no second question.
    server::ChatServer::Options quick;
    quick.nameTimeoutMs = 1000;
    quick.admission.handshakeTimeoutMs = 1000;
    TlsServer server(madeIdentity(), quick);
    QVERIFY(server.listening);
    QTcpServer relay;
    QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
    const quint16 port = relay.serverPort();
    std::vector<std::unique_ptr<QTcpSocket>> upstream;
    connect(&relay, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *fromClient = relay.nextPendingConnection();
        upstream.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *toServer = upstream.back().get();
        toServer->connectToHost(QHostAddress::LocalHost, server.chat.tlsPort());
        connect(fromClient, &QIODevice::readyRead, toServer, [fromClient, toServer] { toServer->write(fromClient->readAll()); });
        connect(toServer, &QIODevice::readyRead, fromClient, [fromClient, toServer] { fromClient->write(toServer->readAll()); });
        connect(toServer, &QAbstractSocket::disconnected, fromClient, &QAbstractSocket::disconnectFromHost);
        connect(fromClient, &QAbstractSocket::disconnected, toServer, &QAbstractSocket::disconnectFromHost);
    });
    SlowUser user;
    user.answer = true;
    int arrived = 0;
    QElapsedTimer sinceLetGo;
    user.until = [&] {
        arrived = std::max(arrived, server.chat.clientCount());
        if (arrived == 0 || server.chat.clientCount() != 0)
            return false;
        if (!sinceLetGo.isValid())
            sinceLetGo.start();
        if (sinceLetGo.elapsed() < 300)
            return false;
        // Closed as she answers, open again a moment later.
        relay.close();
        QTimer::singleShot(250, &relay, [&relay, port] { relay.listen(QHostAddress::LocalHost, port); });
        return true;
    };
    TlsClient ann(QStringLiteral("ann"));
    ann.connectTo(port);
    QTRY_COMPARE(user.texts(platform::BoxKind::Question).size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(ann.users(), QStringList{"ann"}, 10000);
    QCOMPARE(user.shown.size(), 1);
    QCOMPARE(ann.lines().count(QString::fromUtf16(chat::lookupLine)), 1);
    QVERIFY2(!ann.lines().join('|').contains(QStringLiteral("error")), qPrintable(ann.lines().join('|')));
}

QTEST_MAIN(tst_ClientServer)
#include "tst_clientserver.moc"
