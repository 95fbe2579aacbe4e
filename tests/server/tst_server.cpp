#include "server/cluster/chatkey.h"
#include "server/chatserver.h"
#include "server/loop/epolldispatcher.h"
#include "server/stores/mailboxes.h"
#include "server/stores/nickbindings.h"
#include "server/rules/nickrules.h"
#include "server/rules/relay.h"
#include "server/stores/statefolder.h"
#include "wire/codec.h"
#include "wire/framing.h"
#include "wire/tlsidentity.h"

#include <QDir>
#include <QElapsedTimer>
#include <QDateTime>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QFile>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QSignalSpy>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "../support/hubtransport.h"
#include "../support/localstores.h"
#include "../support/rawpeers.h"

// A server program's arguments with a TLS port the system picks and a
// state folder of the test's own, for the key it makes.
QStringList withTlsOfItsOwn(QStringList arguments)
{
    static QTemporaryDir state;
    return arguments << QStringLiteral("--tls-port") << QStringLiteral("0") << QStringLiteral("--state-dir")
                     << state.path();
}

class tst_Server : public QObject
{
    Q_OBJECT
private slots:
    void executableLogsConnections();
    void stopIsToldToSystemdAndClients();
    void sleeperAndFlooderLeaveOthersServed();
    void hostileLines_data();
    void hostileLines();
    void refusedNicks_data();
    void refusedNicks();
    void refusedWithinTheGapIsStillClosed();
    void silentConnectionHearsNothingAndGoes();
    void sameMachineTakesItsNickBack();
    void linesAtOneMomentReachAReaderApart();
    void oversizedLineIsDroppedWhole();
    void seventeenthConnectionFromOneAddressIsRefused();
    void userListsAreCoalesced();
    void readerThatTakesNothingIsDropped();
    void listensOnAnAddressNotYetUp();
    void oneMachineSharesOneBudget();
    void floodedRoomKeepsHonestLines();
    void roomHeldToWhatTheServerCarries();
    void floodFromAnotherServerIsHeldToTheRoom();
    void floodOfPrivateLinesToOnePerson();
    void keyIsBudgetedApartFromItsAddress();
    void tlsAndPlainShareTheChat();
    void everyCipherSuiteCarriesTheChat_data();
    void everyCipherSuiteCarriesTheChat();
    void ourClientFramesItsMessages_data();
    void ourClientFramesItsMessages();
    void wrongOrSilentHandshakesAreClosed();
    void handshakesCountAgainstTheirAddress();
    void crowdOfHandshakesLetsARealUserIn();
    void joinStormOverTheCapGetsIn();
    void tinyRecordsCountAsLinesDo();
    void plainRefusedWhenTlsIsRequired();
    void keysKeptFingerprintedAndReadAgain();
    void commandsFindTheServiceState_data();
    void commandsFindTheServiceState();
    void stateFolderIsPrivateAndOneServers();
    void busyPortIsToldWithItsAddress_data();
    void busyPortIsToldWithItsAddress();
    void nicksBelongToTheirKeys();
    void keyTheServerCannotTakeIsSaid();
    void oddClientCertificatesStillNameTheirKey_data();
    void oddClientCertificatesStillNameTheirKey();
    void tlsReaderThatTakesNothingIsDropped();
    void tlsRecordsInPiecesAndTamperedOnes();
    void keyUpdatesGoBothWays();
    void bindingsAreKeptAndAdministered();
    void bindingsOfEarlierFilesAreKeyedByLooks();
    void bindingsWrittenBackByAnOlderReleaseAreMended();
    void resetAtOnceIsLoggedByItsAddress();
    void bindingsOfANewerReleaseAreRefused();
    void newBindingsAreLimited_data();
    void newBindingsAreLimited();
    void aBindingNeverUsedAgainLapsesSooner();
};

namespace {

// Plain and TLS, each on a port of the system's choosing, with this key.
// What the server in this process writes to stderr while it lives, in a
// file of its own.
struct StderrLog
{
    StderrLog()
    {
        file.open();
        saved = ::dup(STDERR_FILENO);
        ::dup2(file.handle(), STDERR_FILENO);
    }
    ~StderrLog()
    {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    QByteArray text() const
    {
        QFile read(file.fileName());
        return read.open(QIODevice::ReadOnly) ? read.readAll() : QByteArray();
    }
    QTemporaryFile file;
    int saved = -1;
};

bool serveBoth(server::ChatServer &chat, const wire::TlsIdentity &key)
{
    return chat.setTlsIdentity(key.key, key.certificate) && chat.listen(QHostAddress::LocalHost, 0)
           && chat.listenTls(QHostAddress::LocalHost, 0);
}

} // namespace

void tst_Server::executableLogsConnections()
{
    QProcess process;
    process.start(QStringLiteral(VORTENIX_SERVER),
                  withTlsOfItsOwn({QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                   QStringLiteral("0"), QStringLiteral("--per-address"), QStringLiteral("1")}));
    QVERIFY(process.waitForStarted());
    QByteArray log;
    QVERIFY(waitFor([&] {
        log += process.readAllStandardError();
        return log.contains("listening on 127.0.0.1");
    }));
    const quint16 port =
        QRegularExpression(QStringLiteral("listening on 127.0.0.1:(\\d+)")).match(QString::fromLatin1(log)).captured(1).toUShort();
    {
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(raw.waitForConnected());
        QVERIFY(raw.waitForReadyRead());
        QCOMPARE(raw.readAll(), QByteArray("#N"));
        // One connection from an address, as the command line says.
        QTcpSocket second;
        second.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(second.waitForDisconnected());
        QCOMPARE(second.readAll(),
                 server::serverLine(QStringLiteral("Слишком много подключений с адреса 127.0.0.1, не более 1")));
    }
    QVERIFY(waitFor([&] {
        log += process.readAllStandardError();
        return log.contains("connect 127.0.0.1") && log.contains("disconnect 127.0.0.1");
    }));
    process.kill();
    process.waitForFinished();

    // Without --listen: IPv6 and IPv4 alike.
    QProcess everywhere;
    QProcessEnvironment outsideJournal = QProcessEnvironment::systemEnvironment();
    outsideJournal.remove(QStringLiteral("JOURNAL_STREAM"));
    everywhere.setProcessEnvironment(outsideJournal);
    everywhere.start(QStringLiteral(VORTENIX_SERVER), withTlsOfItsOwn({QStringLiteral("--port"), QStringLiteral("0")}));
    QVERIFY(everywhere.waitForStarted());
    QByteArray said;
    QVERIFY(waitFor([&] {
        said += everywhere.readAllStandardError();
        return said.contains("listening on");
    }));
    // It says what it listens on: both kinds of address.
    const QRegularExpressionMatch listening =
        QRegularExpression(QStringLiteral("listening on \\[::\\]:(\\d+), IPv6 and IPv4")).match(QString::fromLatin1(said));
    QVERIFY2(listening.hasMatch(), said.constData());
    const quint16 anyPort = listening.captured(1).toUShort();
    QList<QHostAddress> targets{QHostAddress(QHostAddress::LocalHost)};
    // A machine may run with IPv6 switched off.
    if (QNetworkInterface::allAddresses().contains(QHostAddress(QHostAddress::LocalHostIPv6)))
        targets.append(QHostAddress(QHostAddress::LocalHostIPv6));
    for (const QHostAddress &to : std::as_const(targets)) {
        QTcpSocket knock;
        knock.connectToHost(to, anyPort);
        QVERIFY2(knock.waitForConnected(), qPrintable(to.toString()));
        QVERIFY(knock.waitForReadyRead());
        QCOMPARE(knock.readAll(), QByteArray("#N"));
    }
    // Outside the journal every log line carries the time.
    for (const QByteArray &line : said.trimmed().split('\n'))
        QVERIFY2(QDateTime::fromString(QString::fromLatin1(line.left(23)), Qt::ISODateWithMs).isValid(), line.constData());
    // An IPv4 client is logged (and limited) by its IPv4 address.
    QVERIFY(waitFor([&] {
        said += everywhere.readAllStandardError();
        return said.contains("connect 127.0.0.1:");
    }));
    QVERIFY(!said.contains("::ffff:"));
    everywhere.kill();
    everywhere.waitForFinished();

    QProcess version;
    version.start(QStringLiteral(VORTENIX_SERVER), {QStringLiteral("--version")});
    QVERIFY(version.waitForFinished());
    QCOMPARE(version.exitCode(), 0);
    QCOMPARE(version.readAllStandardOutput().trimmed(), QByteArray("vortenix-server " VORTENIX_VERSION));

    // A mistyped option ends the start at once with what is wrong, rather
    // than leaving a server that tries for ever.
    QTemporaryDir state; // for a mistake found after the state folder is made
    const QString key = state.filePath(QStringLiteral("chat.key"));
    QString problem;
    QVERIFY2(server::cluster::ChatKey::make(key, &problem), qPrintable(problem));
    const QList<std::pair<QStringList, QByteArray>> mistakes{
        {{"--port", "nope"}, "not a port"},
        {{"--nats", "nats//10.0.0.5:4222", "--nats-insecure", "--chat-key", key}, "not a NATS URL"},
        {{"--nats", "http://10.0.0.5", "--nats-insecure", "--chat-key", key}, "not a NATS URL"},
        {{"--nats", "nats://127.0.0.1:4222", "--chat", "a.b", "--nats-insecure", "--chat-key", key}, "not a chat name"},
        {{"--nats", "nats://127.0.0.1:4222", "--nats-creds", "/no/such.creds", "--nats-insecure", "--chat-key", key},
         "no NATS credentials file"},
        {{"--nats", "tls://vx:secret@127.0.0.1:4222"}, "refusing --nats without --chat-key"},
        // Anyone who reaches such a NATS reads the chat and speaks as a server.
        {{"--nats", "nats://127.0.0.1:4222"}, "refusing --nats: NATS asks this server for no credentials and the link is not encrypted"},
        {{"--nats", "nats://vx:secret@127.0.0.1:4222"}, "refusing --nats: the link to NATS is not encrypted"},
        {{"--nats", "tls://127.0.0.1:4222"}, "refusing --nats: NATS asks this server for no credentials:"},
        {{"--tls-cert", "/no/such.pem"}, "--tls-cert and --tls-key go together"},
        {{"--nick-expiry", "0"}, "not a number of days"},
        {{"--port", "99999"}, "not a port"},
        {{"--bogus"}, "Unknown option 'bogus'"},
        {{"5000"}, "unexpected argument: 5000"},
    };
    for (const auto &[arguments, said] : mistakes) {
        QProcess bad;
        bad.start(QStringLiteral(VORTENIX_SERVER), QStringList(arguments) << "--state-dir" << state.path());
        QVERIFY(bad.waitForFinished());
        QCOMPARE(bad.exitCode(), 2);
        QVERIFY2(bad.readAllStandardError().contains(said), qPrintable(arguments.join(' ')));
    }
}

void tst_Server::stopIsToldToSystemdAndClients()
{
    // systemd's side of a notify service: a datagram socket named in
    // $NOTIFY_SOCKET.
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("notify")));
    const int systemd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QVERIFY(::bind(systemd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    QByteArrayList states;
    const auto heard = [&](const QByteArray &state) {
        return waitFor([&] {
            char buffer[256];
            const ssize_t n = ::recv(systemd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                states.append(QByteArray(buffer, n));
            return states.contains(state);
        });
    };

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(path));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(VORTENIX_SERVER), withTlsOfItsOwn({"--listen", "127.0.0.1", "--port", "0"}));
    // Ready once it listens, and not before.
    QVERIFY(heard("READY=1"));
    const QByteArray log = process.readAllStandardError();
    QVERIFY2(log.contains("listening on 127.0.0.1:"), log.constData());
    const quint16 port = log.mid(log.indexOf("listening on 127.0.0.1:") + 23).split('\n').first().toUShort();
    Peer alice("127.0.0.2");
    QVERIFY(alice.join(port, "alice"));

    process.terminate();
    QVERIFY(heard("STOPPING=1"));
    LOOP_VERIFY(alice.lines().contains(server::serverLine(QStringLiteral("Сервер чата перезапускается"))));
    QVERIFY(alice.closed());
    LOOP_COMPARE(process.state(), QProcess::NotRunning);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    ::close(systemd);
}

void tst_Server::sleeperAndFlooderLeaveOthersServed()
{
    // A small limit for a reader that never reads, so the test is quick.
    server::ChatServer::Options options;
    options.outbox.maxQueuedBytes = 1 << 20;
    options.admission.sendBufferBytes = 16 * 1024;
    // Lines are the budget here, not bytes.
    options.lines.byteBurst = options.lines.addressByteBurst = 1 << 30;
    options.lines.bytesPerSecond = options.lines.addressBytesPerSecond = 1 << 30;
    server::ChatServer chat(options);
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    QTcpSocket sleeper, observer, flooder;
    QVERIFY(joinAs(sleeper, chat.port(), "sleeper"));
    // Takes next to nothing off the wire, so the server's queue for it grows.
    sleeper.setReadBufferSize(1);
    sleeper.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    QVERIFY(joinAs(observer, chat.port(), "observer"));
    QByteArray seen;
    connect(&observer, &QIODevice::readyRead, this, [&] { seen += observer.readAll(); });
    QVERIFY(joinAs(flooder, chat.port(), "flooder"));
    connect(&flooder, &QIODevice::readyRead, this, [&] { flooder.readAll(); });
    LOOP_COMPARE(chat.clientCount(), 3);

    // The flooder posts far faster than anyone reads, each message its own
    // read (a read that starts inside one is no message). The server relays
    // only ten lines a second of it, which fills the sleeper's queue but not
    // the observer's.
    flooder.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QByteArray block = "#Mflooder 10:00>;" + QByteArray(32 * 1024, 'f');
    QElapsedTimer flood;
    flood.start();
    while (flood.elapsed() < 6000 && chat.clientCount() == 3) {
        flooder.write(block);
        // Each block whole on the wire before the next, or the server
        // would join two into one line over its size limit.
        QVERIFY(waitFor([&] { return flooder.bytesToWrite() == 0; }));
        runFor(5);
    }
    // The sleeper is dropped once its queue passes the limit; the others go on.
    LOOP_VERIFY_WITH_TIMEOUT(chat.clientCount() == 2, 20000);
    QVERIFY(flooder.state() == QAbstractSocket::ConnectedState);
    observer.write("#Mobserver 10:00>;still here");
    LOOP_VERIFY_WITH_TIMEOUT(seen.contains("#Mobserver 10:00>;still here"), 30000);
}

void tst_Server::hostileLines_data()
{
    QTest::addColumn<QByteArray>("sender"); // alice or eve
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArrayList>("alice");
    QTest::addColumn<QByteArrayList>("bob");
    QTest::addColumn<QByteArrayList>("eve");
    const QByteArrayList none;
    QTest::newRow("a private line reaches only its addressee")
        << QByteArray("alice") << QByteArray("#Pbob;alice 12:01>;my password is hunter2") << none
        << QByteArrayList{"#Pbob;alice 12:01>;my password is hunter2"} << none;
    QTest::newRow("a public line in another's name carries the sender's")
        << QByteArray("eve") << QByteArray("#Malice 12:00>;I resign")
        << QByteArrayList{"#Meve 12:00>;I resign"} << QByteArrayList{"#Meve 12:00>;I resign"}
        << QByteArrayList{"#Meve 12:00>;I resign"};
    QTest::newRow("a private line in another's name carries the sender's")
        << QByteArray("eve") << QByteArray("#Pbob;alice 12:02>;send me the file") << none
        << QByteArrayList{"#Pbob;eve 12:02>;send me the file"} << none;
    QTest::newRow("a label without a time is the sender's nick")
        << QByteArray("eve") << QByteArray("#Malice;hi") << QByteArrayList{"#Meve;hi"}
        << QByteArrayList{"#Meve;hi"} << QByteArrayList{"#Meve;hi"};
    QTest::newRow("a rename mid-session is ignored")
        << QByteArray("eve") << QByteArray("#Nalice") << none << none << none;
    QTest::newRow("a private line to nobody goes nowhere, and its sender is told")
        << QByteArray("eve") << QByteArray("#Pcarol;eve 12:03>;hi") << none << none
        << QByteArrayList{server::serverLine(QStringLiteral("«carol» нет в чате, личное сообщение не доставлено"))};
    QTest::newRow("a line with a message inside is refused, so no split can forge one")
        << QByteArray("eve") << QByteArray("#Meve 12:00>;" + QByteArray(1400, 'x') + "#Mfake;you are banned") << none
        << none
        << QByteArrayList{server::serverLine(QStringLiteral("Сообщение содержит «#M», «#P», «#U» или «#N» и не доставлено: "
                                                           "эти сочетания в тексте не допускаются"))};
    QTest::newRow("a user list from a client is not relayed")
        << QByteArray("eve") << QByteArray("#Ualice;eve;mallory;") << none << none << none;
}

void tst_Server::hostileLines()
{
    QFETCH(QByteArray, sender);
    QFETCH(QByteArray, line);
    QFETCH(QByteArrayList, alice);
    QFETCH(QByteArrayList, bob);
    QFETCH(QByteArrayList, eve);
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Peer a("127.0.0.2"), b("127.0.0.3"), e("127.0.0.4");
    QVERIFY(a.join(chat.port(), "alice"));
    QVERIFY(b.join(chat.port(), "bob"));
    QVERIFY(e.join(chat.port(), "eve"));
    (sender == "alice" ? a : e).say(line);
    runFor(200);
    QCOMPARE(a.lines(), QByteArrayList{"#N"} + alice);
    QCOMPARE(b.lines(), QByteArrayList{"#N"} + bob);
    QCOMPARE(e.lines(), QByteArrayList{"#N"} + eve);
    // Names stay as they were given.
    QCOMPARE(a.received.last(), QByteArray("#Ualice;bob;eve;"));
}

void tst_Server::refusedNicks_data()
{
    QTest::addColumn<QByteArray>("nick");
    QTest::addColumn<QString>("told");
    QTest::newRow("empty") << QByteArray("") << "Пустой ник не допускается, укажите ник в настройках";
    QTest::newRow("only list separators") << QByteArray(";;") << "Пустой ник не допускается, укажите ник в настройках";
    QTest::newRow("longer than 64 bytes") << QByteArray(65, 'x') << "Ник длиннее 64 байт, выберите покороче";
    QTest::newRow("a megabyte") << QByteArray(1 << 20, 'x') << "Ник длиннее 64 байт, выберите покороче";
    QTest::newRow("taken from another machine") << QByteArray("alice") << "Ник «alice» уже занят, выберите другой";
    QTest::newRow("taken in other letters") << QByteArray("ALICE") << "Ник «ALICE» уже занят, выберите другой";
    QTest::newRow("the server's own name")
        << QByteArray("\xD1\xE5\xF0\xE2\xE5\xF0") << "Ник «Сервер» принадлежит серверу, выберите другой";
    QTest::newRow("a label posing as a nick") << QByteArray("alice 12:05>")
                                              << "Ник не может содержать пробел или «>», выберите другой";
    QTest::newRow("a list in the nick") << QByteArray("#Ufake") << "Ник не может содержать «#M», «#P», «#U» или «#N», выберите другой";
}

void tst_Server::refusedNicks()
{
    QFETCH(QByteArray, nick);
    QFETCH(QString, told);
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Peer alice("127.0.0.2"), newcomer("127.0.0.3");
    QVERIFY(alice.join(chat.port(), "alice"));
    newcomer.connectTo(chat.port());
    QVERIFY(newcomer.answer(nick));
    // One line that says why, then the connection is closed.
    QVERIFY(newcomer.closed());
    QCOMPARE(newcomer.received, (QByteArrayList{"#N", server::serverLine(told)}));
    runFor(50);
    QCOMPARE(alice.received.last(), QByteArray("#Ualice;"));
    QCOMPARE(chat.clientCount(), 1);
}

void tst_Server::refusedWithinTheGapIsStillClosed()
{
    // The refusal comes while the gap after "#N" still runs: it waits for
    // the gap, goes out, and then the connection is closed.
    server::ChatServer::Options options;
    options.outbox.gapMs = 300;
    server::ChatServer chat(options);
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Peer server("127.0.0.2");
    server.connectTo(chat.port());
    QVERIFY(server.answer(wire::toWindows1251(u"Сервер")));
    QVERIFY(server.closed());
    QCOMPARE(server.lines().size(), 2);
    QVERIFY(server.lines().last().startsWith("#M" + wire::toWindows1251(u"Сервер;")));
}

void tst_Server::silentConnectionHearsNothingAndGoes()
{
    server::ChatServer::Options options;
    options.nameTimeoutMs = 500;
    server::ChatServer chat(options);
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Peer alice("127.0.0.2"), silent("127.0.0.3");
    QVERIFY(alice.join(chat.port(), "alice"));
    silent.connectTo(chat.port());
    QVERIFY(waitFor([&] { return !silent.received.isEmpty(); }));
    silent.say("#Msilent 12:00>;may I?");
    alice.say("#Malice 12:00>;hello");
    QVERIFY(silent.closed());
    QCOMPARE(silent.received, QByteArrayList{"#N"});
    QCOMPARE(alice.lines(), (QByteArrayList{"#N", "#Malice 12:00>;hello"}));
}

void tst_Server::sameMachineTakesItsNickBack()
{
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Peer bob("127.0.0.3"), stale("127.0.0.2"), again("127.0.0.2");
    QVERIFY(bob.join(chat.port(), "bob"));
    QVERIFY(stale.join(chat.port(), "alice"));
    // The link dropped without a close; the client connects again.
    QVERIFY(again.join(chat.port(), "alice"));
    QVERIFY(stale.closed());
    LOOP_COMPARE(bob.received.last(), QByteArray("#Ubob;alice;"));
    again.say("#Malice 12:00>;back");
    LOOP_COMPARE(bob.lines().last(), QByteArray("#Malice 12:00>;back"));
}

void tst_Server::linesAtOneMomentReachAReaderApart()
{
    // After a quiet while a line goes out at once; those that follow it
    // within the gap wait for it, so each is still a read of its own.
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Peer reader("127.0.0.2"), a("127.0.0.3"), b("127.0.0.4"), c("127.0.0.5");
    QVERIFY(reader.join(chat.port(), "reader"));
    QVERIFY(a.join(chat.port(), "a"));
    QVERIFY(b.join(chat.port(), "b"));
    QVERIFY(c.join(chat.port(), "c"));
    LOOP_VERIFY(reader.received.last().startsWith("#Ureader;a;b;c;"));
    runFor(300);
    reader.received.clear();
    for (int round = 0; round < 3; ++round) {
        for (auto [peer, nick] : {std::pair{&a, "a"}, {&b, "b"}, {&c, "c"}}) {
            peer->socket.write(QByteArray("#M") + nick + " 12:00>;now");
            peer->socket.flush();
        }
        runFor(200);
    }

    LOOP_COMPARE(reader.received.size(), 9);
    for (const QByteArray &m : std::as_const(reader.received))
        QVERIFY2(m == "#Ma 12:00>;now" || m == "#Mb 12:00>;now" || m == "#Mc 12:00>;now", m.constData());
}

void tst_Server::oversizedLineIsDroppedWhole()
{
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Peer alice("127.0.0.2"), bob("127.0.0.3");
    QVERIFY(alice.join(chat.port(), "alice"));
    QVERIFY(bob.join(chat.port(), "bob"));
    // A long line reaches the server in several reads and is relayed whole.
    const QByteArray longest = "#Malice 12:00>;" + QByteArray(60000, 'a');
    alice.say(longest);
    // (It may reach bob in several reads too.)
    LOOP_VERIFY(bob.received.join().contains(longest));
    // One over the limit is not cut at a read boundary: it is dropped, and
    // its sender is told.
    alice.say("#Malice 12:00>;" + QByteArray(70000, 'b'));
    LOOP_COMPARE(alice.lines().last(), server::serverLine(QStringLiteral("Сообщение длиннее 64 КБ не доставлено")));
    runFor(100);
    QVERIFY(!bob.received.join().contains("bbbb"));
}

void tst_Server::seventeenthConnectionFromOneAddressIsRefused()
{
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    std::vector<std::unique_ptr<Peer>> crowd;
    for (int i = 0; i < 16; ++i) {
        crowd.push_back(std::make_unique<Peer>("127.0.0.9"));
        QVERIFY(crowd.back()->join(chat.port(), "user" + QByteArray::number(i)));
    }
    Peer one("127.0.0.9"), other("127.0.0.10");
    one.connectTo(chat.port());
    QVERIFY(one.closed());
    QCOMPARE(one.received,
             QByteArrayList{server::serverLine(QStringLiteral("Слишком много подключений с адреса 127.0.0.9, не более 16"))});
    QVERIFY(other.join(chat.port(), "other"));
}

void tst_Server::userListsAreCoalesced()
{
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Peer watcher("127.0.0.2");
    QVERIFY(watcher.join(chat.port(), "watcher"));
    watcher.received.clear();
    // Fifty join at once: the watcher gets a few whole lists, the last one
    // complete, not fifty.
    std::vector<std::unique_ptr<QTcpSocket>> joiners;
    for (int i = 0; i < 50; ++i) {
        joiners.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *s = joiners.back().get();
        // Each from a machine of its own, as on a LAN.
        s->bind(QHostAddress(QStringLiteral("127.0.1.%1").arg(i + 1)));
        QObject::connect(s, &QIODevice::readyRead, s, [s, i] {
            if (s->readAll().startsWith("#N")) {
                s->write("#Nj" + QByteArray::number(i));
                s->flush();
            }
        });
        s->connectToHost(QHostAddress::LocalHost, chat.port());
    }
    LOOP_VERIFY_WITH_TIMEOUT(!watcher.received.isEmpty() && watcher.received.last().count(';') == 51, 10000);
    runFor(300);
    QVERIFY2(watcher.received.size() <= 10, qPrintable(QString::number(watcher.received.size())));
    for (const QByteArray &m : std::as_const(watcher.received))
        QVERIFY(m.startsWith("#U"));
}

void tst_Server::readerThatTakesNothingIsDropped()
{
    server::ChatServer::Options options;
    options.outbox.stallMs = 1000;
    options.lines.byteBurst = options.lines.addressByteBurst = options.lines.room.byteBurst = 1 << 30;
    options.lines.bytesPerSecond = options.lines.addressBytesPerSecond = options.lines.room.bytesPerSecond = 1 << 30;
    server::ChatServer chat(options);
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    QTcpSocket sleeper;
    QVERIFY(joinAs(sleeper, chat.port(), "sleeper"));
    // Takes next to nothing off the wire.
    sleeper.setReadBufferSize(1);
    sleeper.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    Peer reader("127.0.4.1"), poster("127.0.4.2");
    QVERIFY(reader.join(chat.port(), "reader"));
    QVERIFY(poster.join(chat.port(), "poster"));
    // A few lines, far from the queue's limit, fill what the system holds
    // for the sleeper; then nothing more leaves for it.
    qint64 posted = 0;
    for (int i = 0; i < 8 && chat.clientCount() == 3; ++i) {
        const QByteArray line = "#Mposter 12:00>;" + QByteArray::number(i) + QByteArray(30000, 'p');
        poster.say(line);
        posted += line.size();
        runFor(150);
    }
    LOOP_COMPARE_WITH_TIMEOUT(chat.clientCount(), 2, 10000);
    QVERIFY(posted < options.outbox.maxQueuedBytes / 100);
    // The others are served as before.
    poster.say("#Mposter 12:00>;still here");
    LOOP_VERIFY(reader.received.contains("#Mposter 12:00>;still here"));
}

void tst_Server::listensOnAnAddressNotYetUp()
{
    // An address of the documentation range, on no interface of this machine.
    server::ChatServer early;
    QVERIFY2(early.listen(QHostAddress(QStringLiteral("192.0.2.10")), 0), qPrintable(early.errorString()));
    // A given address that is up works as it always did.
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    Peer ann("127.0.0.2");
    QVERIFY(ann.join(chat.port(), "ann"));
    // And one that is taken is refused with the reason.
    server::ChatServer second;
    QVERIFY(!second.listen(QHostAddress(QStringLiteral("127.0.0.1")), chat.port()));
    QVERIFY(!second.errorString().isEmpty());
}

void tst_Server::oneMachineSharesOneBudget()
{
    server::ChatServer chat;
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Peer observer("127.0.0.8");
    QVERIFY(observer.join(chat.port(), "observer"));
    // Five sockets from one machine, each within its own budget of 20, the
    // machine together well over its 40.
    std::vector<std::unique_ptr<Peer>> crowd;
    for (int i = 0; i < 5; ++i) {
        crowd.push_back(std::make_unique<Peer>("127.0.0.7"));
        QVERIFY(crowd.back()->join(chat.port(), "m" + QByteArray::number(i)));
    }
    for (int line = 0; line < 12; ++line) {
        for (auto &peer : crowd) {
            peer->socket.write("#Mx 12:00>;line " + QByteArray::number(line));
            peer->socket.flush();
        }
        runFor(10);
    }
    runFor(1000);
    const QByteArray told =
        server::serverLine(QStringLiteral("Слишком много сообщений: лишние не доставлены, пишите не чаще 10 раз в секунду"));
    qsizetype relayed = 0;
    for (int i = 0; i < 5; ++i) {
        const QByteArray sender = "#Mm" + QByteArray::number(i) + " ";
        const qsizetype fromIt = std::count_if(observer.received.cbegin(), observer.received.cend(),
                                               [&](const QByteArray &m) { return m.startsWith(sender); });
        relayed += fromIt;
        // A sender whose lines were dropped is told, once; one whose lines
        // all went out is told nothing.
        QCOMPARE(crowd[size_t(i)]->lines().count(told), fromIt < 12 ? 1 : 0);
    }
    // The machine's burst goes out, the rest of its sixty lines do not.
    QVERIFY2(relayed >= 40 && relayed < 60, qPrintable(QString::number(relayed)));
}

namespace {

qsizetype leadingNumber(const QByteArray &text)
{
    qsizetype digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    return text.left(digits).toLongLong();
}

} // namespace

void tst_Server::floodedRoomKeepsHonestLines()
{
    server::ChatServer::Options options;
    options.lines.room.linesPerSecond = 10;
    options.lines.room.lineBurst = 5;
    server::ChatServer chat(options);
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Peer reader("127.0.2.1"), honest("127.0.2.2");
    QVERIFY(reader.join(chat.port(), "reader"));
    QVERIFY(honest.join(chat.port(), "honest"));
    // Eight machines, each within its own budgets, together far over the
    // room's.
    std::vector<std::unique_ptr<Peer>> flood;
    for (int i = 0; i < 8; ++i) {
        flood.push_back(std::make_unique<Peer>(qPrintable(QStringLiteral("127.0.3.%1").arg(i + 1))));
        QVERIFY(flood.back()->join(chat.port(), "f" + QByteArray::number(i)));
    }
    QElapsedTimer clock;
    clock.start();
    int honestSent = 0;
    for (int tick = 0; tick < 24; ++tick) {
        for (auto &peer : flood) {
            peer->socket.write("#Mf 12:00>;flood " + QByteArray::number(tick));
            peer->socket.flush();
        }
        if (tick % 12 == 0) {
            honest.socket.write("#Mhonest 12:00>;honest " + QByteArray::number(honestSent++));
            honest.socket.flush();
        }
        runFor(125);
    }
    runFor(500);
    // The honest sender, within its share, loses nothing.
    for (int i = 0; i < honestSent; ++i)
        QVERIFY(reader.received.contains("#Mhonest 12:00>;honest " + QByteArray::number(i)));
    const QByteArrayList toHonest = honest.lines();
    QVERIFY(std::none_of(toHonest.cbegin(), toHonest.cend(), [](const QByteArray &m) { return m.startsWith("#M\xD1\xE5\xF0\xE2\xE5\xF0;"); }));
    // Every flooder lost lines and was told why once, and then how many
    // more it lost: together, every line it lost.
    const QByteArray overShare =
        server::serverLine(QStringLiteral("Чат перегружен: вы пишете чаще других, лишние сообщения не доставлены"));
    const QByteArray full =
        server::serverLine(QStringLiteral("Чат перегружен: ваше сообщение не доставлено, напишите чуть позже"));
    const QByteArray counted = server::serverLine(QStringLiteral("Чат перегружен: не доставлено ваших сообщений: "));
    for (size_t i = 0; i < flood.size(); ++i) {
        const QByteArray sender = "#Mf" + QByteArray::number(qsizetype(i)) + " ";
        const qsizetype relayed = std::count_if(reader.received.cbegin(), reader.received.cend(),
                                                [&](const QByteArray &m) { return m.startsWith(sender); });
        QVERIFY2(relayed < 24, qPrintable(QString::number(relayed)));
        // Counted in all it read: a busy machine reads two messages at once.
        const auto toldLost = [&] {
            const QByteArray heard = flood[i]->received.join();
            qsizetype lost = heard.count(overShare) + heard.count(full);
            for (qsizetype at = heard.indexOf(counted); at >= 0; at = heard.indexOf(counted, at + 1))
                lost += leadingNumber(heard.mid(at + counted.size()));
            return lost;
        };
        // The last of the run comes a few seconds after the first.
        LOOP_COMPARE_WITH_TIMEOUT(toldLost(), 24 - relayed, 8000);
        const QByteArray heard = flood[i]->received.join();
        QCOMPARE(heard.count(overShare) + heard.count(full), 1);
    }
}

void tst_Server::roomHeldToWhatTheServerCarries()
{
    // A server that carries 40 deliveries a second, with four readers: the
    // room passes about 10 lines a second, whatever its own budget, and
    // each sender whose lines did not pass is told at once.
    server::ChatServer::Options options;
    options.deliveriesPerSecond = 40;
    server::ChatServer chat(options);
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Peer reader("127.0.3.1");
    QVERIFY(reader.join(chat.port(), "reader"));
    std::vector<std::unique_ptr<Peer>> senders;
    for (int i = 0; i < 3; ++i) {
        senders.push_back(std::make_unique<Peer>(qPrintable(QStringLiteral("127.0.3.%1").arg(i + 2))));
        QVERIFY(senders.back()->join(chat.port(), "s" + QByteArray::number(i)));
    }
    LOOP_VERIFY(reader.received.last() == "#Ureader;s0;s1;s2;");
    runFor(300);
    for (int tick = 0; tick < 40; ++tick) {
        for (std::size_t i = 0; i < senders.size(); ++i) {
            senders[i]->socket.write("#Ms" + QByteArray::number(qulonglong(i)) + " 12:00>;line " + QByteArray::number(tick));
            senders[i]->socket.flush();
        }
        runFor(100);
    }
    runFor(500);
    const QByteArrayList lines = reader.lines();
    const auto relayed = std::count_if(lines.cbegin(), lines.cend(), [](const QByteArray &m) { return m.startsWith("#Ms"); });
    // Of 120 lines in 4 s: 10 a second, and a burst of a quarter second (as
    // much again lent under the flood); never the room's own 60 a second.
    QVERIFY2(relayed >= 32 && relayed <= 55, qPrintable(QString::number(relayed)));
    const QByteArray full = wire::toWindows1251(u"Чат перегружен");
    for (std::size_t i = 0; i < senders.size(); ++i) {
        const QByteArray own = "#Ms" + QByteArray::number(qulonglong(i)) + ' ';
        const auto passed = std::count_if(lines.cbegin(), lines.cend(), [&](const QByteArray &m) { return m.startsWith(own); });
        QCOMPARE(senders[i]->received.join().contains(full), passed < 40);
    }
}

void tst_Server::floodFromAnotherServerIsHeldToTheRoom()
{
    // Another server's user (or anything that publishes on NATS as one)
    // floods: its lines pass this server's room budget as a local user's do.
    server::ChatServer::Options options;
    options.lines.room.linesPerSecond = 10;
    options.lines.room.lineBurst = 5;
    server::ChatServer chat(options);
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    testhub::Hub hub;
    testhub::HubTransport mine(hub, "mine"), other(hub, "other");
    hub.members = {&mine, &other};
    chat.joinCluster(&mine);
    mine.setConnected(true);
    other.setConnected(true);
    Peer reader("127.0.0.2");
    QVERIFY(reader.join(chat.port(), "reader"));
    // What mallory's own server hears back for her.
    QList<server::cluster::Receipt> toldBack;
    connect(&other, &server::cluster::Transport::receiptArrived, this,
            [&](const server::cluster::Receipt &receipt) { toldBack.append(receipt); });
    other.publish(server::cluster::Presence{"other", {server::cluster::User{"mallory", "10.0.0.9", 1}}, false});
    LOOP_VERIFY(reader.received.last().contains("mallory;"));
    for (int i = 0; i < 100; ++i)
        other.publish(server::cluster::Line{"other", "mallory", "#Mmallory 12:00>;" + QByteArray::number(i)});
    // The server's own line, queued behind the flood's arrival: once it is
    // read, everything of the flood that was let through has been.
    QMetaObject::invokeMethod(&chat, [&] { chat.sayToEveryone(QStringLiteral("конец")); }, Qt::QueuedConnection);
    LOOP_VERIFY(reader.lines().contains(server::serverLine(QStringLiteral("конец"))));
    const QByteArrayList lines = reader.lines();
    const auto relayed = std::count_if(lines.cbegin(), lines.cend(), [](const QByteArray &m) { return m.startsWith("#Mmallory"); });
    // What the room lets through of a hundred lines in a moment: about its
    // burst of 5, not the flood.
    QVERIFY2(relayed >= 1 && relayed <= 10, qPrintable(QString::number(relayed)));
    // Her lines reached her own server's users and not these: she hears
    // it through her server, once for the run.
    LOOP_VERIFY(!toldBack.isEmpty());
    QCOMPARE(toldBack.size(), 1);
    QCOMPARE(toldBack.first().id, 0u);
    QCOMPARE(toldBack.first().nick, QByteArray("mallory"));
    QVERIFY(QString::fromUtf8(toldBack.first().told).startsWith(QStringLiteral("Чат перегружен")));
}

void tst_Server::floodOfPrivateLinesToOnePerson()
{
    // Eight machines, each within its own budgets, write to alice; bob,
    // who was there before, writes to her as a person does.
    server::ChatServer::Options options;
    options.lines.addressee.linesPerSecond = 10;
    options.lines.addressee.lineBurst = 5;
    server::ChatServer chat(options);
    QVERIFY(chat.listen(QHostAddress::LocalHost, 0));
    Peer alice("127.0.5.1"), bob("127.0.5.2");
    QVERIFY(alice.join(chat.port(), "alice"));
    QVERIFY(bob.join(chat.port(), "bob"));
    std::vector<std::unique_ptr<Peer>> flood;
    for (int i = 0; i < 8; ++i) {
        flood.push_back(std::make_unique<Peer>(qPrintable(QStringLiteral("127.0.6.%1").arg(i + 1))));
        QVERIFY(flood.back()->join(chat.port(), "f" + QByteArray::number(i)));
    }
    int bobSent = 0;
    for (int tick = 0; tick < 24; ++tick) {
        for (auto &peer : flood) {
            peer->socket.write("#Palice;f 12:00>;flood " + QByteArray::number(tick));
            peer->socket.flush();
        }
        if (tick % 8 == 4) {
            bob.socket.write("#Palice;bob 12:00>;from bob " + QByteArray::number(bobSent++));
            bob.socket.flush();
        }
        runFor(125);
    }
    runFor(500);
    for (int i = 0; i < bobSent; ++i)
        QVERIFY2(alice.received.contains("#Palice;bob 12:00>;from bob " + QByteArray::number(i)), qPrintable(QString::number(i)));
    const QByteArrayList toBob = bob.lines();
    QVERIFY(std::none_of(toBob.cbegin(), toBob.cend(), [](const QByteArray &m) { return m.startsWith("#M\xD1\xE5\xF0\xE2\xE5\xF0;"); }));
    // What reached her of the flood is about her budget, and each flooder
    // was told why its lines did not.
    const auto flooded = std::count_if(alice.received.cbegin(), alice.received.cend(),
                                       [](const QByteArray &m) { return m.startsWith("#Palice;f"); });
    QVERIFY2(flooded <= 5 + 10 * 4, qPrintable(QString::number(flooded)));
    const QByteArray told = wire::toWindows1251(u"Сообщения для «alice» идут потоком");
    for (const auto &peer : flood)
        QVERIFY(waitFor([&] { return peer->received.join().contains(told); }));
}

void tst_Server::keyIsBudgetedApartFromItsAddress()
{
    // Colleagues behind one NAT address: one floods the chat from fifteen
    // connections, each within its own budget and together over the
    // address's; the other, with a key of his own, loses nothing.
    const wire::TlsIdentity serverKey = madeIdentity();
    const wire::TlsIdentity personsKey = madeIdentity();
    server::ChatServer::Options options;
    options.lines.room.linesPerSecond = options.lines.room.lineBurst = 1e6;
    // An address that gets one line a second once its burst is gone.
    options.lines.addressPostBurst = 10;
    options.lines.addressPostsPerSecond = 1;
    server::ChatServer chat(options);
    QVERIFY(serveBoth(chat, serverKey));
    Peer reader("127.0.7.9");
    QVERIFY(reader.join(chat.port(), "reader"));
    TlsPeer person("127.0.7.1", &personsKey);
    QVERIFY(person.join(chat.tlsPort(), "person"));
    std::vector<std::unique_ptr<Peer>> colleague;
    for (int i = 0; i < 15; ++i) {
        colleague.push_back(std::make_unique<Peer>("127.0.7.1"));
        QVERIFY(colleague.back()->join(chat.port(), "c" + QByteArray::number(i)));
    }
    for (int tick = 0; tick < 16; ++tick) {
        for (auto &peer : colleague) {
            peer->socket.write("#Mc 12:00>;busy " + QByteArray::number(tick));
            peer->socket.flush();
        }
        // Right after the colleague's lines, when the address has none left.
        if (tick == 14) {
            runFor(10);
            person.socket.write("#Mperson 12:00>;my only line");
            person.socket.flush();
        }
        runFor(100);
    }
    LOOP_VERIFY(reader.received.contains("#Mperson 12:00>;my only line"));
    // The colleague's address was over its budget meanwhile.
    const QByteArray told = wire::toWindows1251(u"Слишком много сообщений");
    QVERIFY(std::any_of(colleague.cbegin(), colleague.cend(), [&](const auto &peer) { return peer->received.join().contains(told); }));
    QVERIFY(!person.received.join().contains(told));
}

namespace {

// A TLS client that offers framed messages, as the chat client does.
struct FramedPeer
{
    explicit FramedPeer(const char *address)
    {
        socket.bind(QHostAddress(QString::fromLatin1(address)));
        QSslConfiguration configuration = socket.sslConfiguration();
        configuration.setAllowedNextProtocols({wire::framedProtocol.toByteArray()});
        socket.setSslConfiguration(configuration);
        QObject::connect(&socket, &QSslSocket::sslErrors, &socket, [this] { socket.ignoreSslErrors(); });
        QObject::connect(&socket, &QIODevice::readyRead, &socket, [this] {
            for (const wire::FrameReader::Piece &piece : frames.add(socket.readAll()))
                received.append(piece.bytes);
        });
    }
    bool join(quint16 port, const QByteArray &nick)
    {
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        if (!waitFor([&] { return received.contains("#N"); }))
            return false;
        socket.write(wire::frame("#N" + nick));
        return waitFor([&] {
            return std::any_of(received.cbegin(), received.cend(), [&](const QByteArray &m) { return m.startsWith("#U") && m.contains(nick); });
        });
    }
    QSslSocket socket;
    wire::FrameReader frames{1 << 20};
    QByteArrayList received;
};

} // namespace

void tst_Server::ourClientFramesItsMessages_data()
{
    QTest::addColumn<int>("waitMs");
    QTest::newRow("each turn's at its end") << 0;
    // An administrator's choice: a busy room's lines leave together.
    QTest::newRow("waiting after each write") << 150;
}

void tst_Server::ourClientFramesItsMessages()
{
    QFETCH(int, waitMs);
    const wire::TlsIdentity identity = madeIdentity();
    server::ChatServer::Options options;
    options.outbox.framedWaitMs = waitMs;
    server::ChatServer chat(options);
    QVERIFY(serveBoth(chat, identity));
    FramedPeer alice("127.0.8.1");
    QVERIFY(alice.join(chat.tlsPort(), "alice"));
    QCOMPARE(alice.socket.sslConfiguration().nextNegotiatedProtocol(), wire::framedProtocol.toByteArray());
    TlsPeer bob("127.0.8.2"); // offers nothing: the plain port's bytes
    QVERIFY(bob.join(chat.tlsPort(), "bob"));
    QVERIFY(bob.socket.sslConfiguration().nextNegotiatedProtocol().isEmpty());
    // Three messages in one write, one of them too long: framed, none is
    // joined to another, and the long one is dropped whole and told.
    QByteArray three = wire::frame("#Malice 12:00>;one");
    wire::appendFrame(three, "#Malice 12:00>;" + QByteArray(70 * 1024, 'x'));
    wire::appendFrame(three, "#Malice 12:00>;two #Mnot a message start, framed");
    alice.socket.write(three);
    LOOP_VERIFY(bob.received.contains("#Malice 12:00>;one"));
    LOOP_VERIFY(alice.received.contains(server::serverLine(QStringLiteral("Сообщение длиннее 64 КБ не доставлено"))));
    // What a framed line holds is still refused where a split would make
    // a message of it for an unframed reader.
    QVERIFY(!bob.received.join().contains("not a message start"));
    // Lines to the framed client come as frames, one message each.
    bob.socket.write("#Mbob 12:01>;hello alice");
    LOOP_VERIFY(alice.received.contains("#Mbob 12:01>;hello alice"));
    QVERIFY(alice.received.contains("#Malice 12:00>;one"));
    // A burst, each line its own message for the unframed sender: all of
    // it, in order, whether it left at once or waited.
    QByteArrayList burst;
    for (int i = 0; i < 5; ++i) {
        burst.append("#Mbob 12:02>;burst " + QByteArray::number(i));
        bob.socket.write(burst.last());
        runFor(20);
    }
    const auto burstSeen = [&] {
        QByteArrayList seen;
        for (const QByteArray &m : alice.received)
            if (m.startsWith("#Mbob 12:02>;burst"))
                seen.append(m);
        return seen;
    };
    LOOP_COMPARE(burstSeen(), burst);
    QVERIFY(!alice.frames.midFrame());
}

void tst_Server::tlsAndPlainShareTheChat()
{
    const wire::TlsIdentity identity = madeIdentity();
    server::ChatServer chat;
    QVERIFY(serveBoth(chat, identity));
    QVERIFY(chat.tlsPort() != 0 && chat.tlsPort() != chat.port());

    TlsPeer alice("127.0.0.2");
    QVERIFY(alice.join(chat.tlsPort(), "alice"));
    QVERIFY(alice.socket.isEncrypted());
    QCOMPARE(alice.socket.sessionProtocol(), QSsl::TlsV1_3);
    // TLS 1.2 would show both certificates, and so the client's key, on
    // the wire: refused.
    QSslSocket old;
    QSignalSpy failed(&old, &QAbstractSocket::errorOccurred);
    QObject::connect(&old, &QSslSocket::sslErrors, &old, [&] { old.ignoreSslErrors(); });
    old.setProtocol(QSsl::TlsV1_2);
    old.connectToHostEncrypted(QStringLiteral("127.0.0.1"), chat.tlsPort());
    LOOP_VERIFY(!failed.isEmpty());
    QVERIFY(!old.isEncrypted());
    QCOMPARE(wire::publicKeyDigest(alice.socket.peerCertificate()), wire::publicKeyDigest(identity.certificate));
    Peer bob("127.0.0.3");
    QVERIFY(bob.join(chat.port(), "bob"));
    // Inside TLS the bytes are the protocol's, both ways.
    alice.socket.write("#Malice 12:00>;привет");
    LOOP_VERIFY(bob.lines().contains("#Malice 12:00>;привет"));
    bob.say("#Palice;bob 12:01>;only you");
    LOOP_VERIFY(alice.received.contains("#Palice;bob 12:01>;only you"));
}

void tst_Server::everyCipherSuiteCarriesTheChat_data()
{
    QTest::addColumn<QString>("suite");
    QTest::newRow("AES-128-GCM") << QStringLiteral("TLS_AES_128_GCM_SHA256");
    QTest::newRow("AES-256-GCM") << QStringLiteral("TLS_AES_256_GCM_SHA384");
    QTest::newRow("ChaCha20-Poly1305") << QStringLiteral("TLS_CHACHA20_POLY1305_SHA256");
}

void tst_Server::everyCipherSuiteCarriesTheChat()
{
    // After the handshake the server seals its records itself: each suite
    // a client may choose must open them, the first ones, a long message in
    // several, and the alert that ends the session.
    QFETCH(QString, suite);
    server::ChatServer chat;
    QVERIFY(serveBoth(chat, madeIdentity()));
    TlsPeer alice("127.0.0.2");
    QSslConfiguration only = alice.socket.sslConfiguration();
    only.setCiphers({QSslCipher(suite)});
    alice.socket.setSslConfiguration(only);
    QVERIFY(alice.join(chat.tlsPort(), "alice"));
    QCOMPARE(alice.socket.sessionCipher().name(), suite);
    TlsPeer bob("127.0.0.3");
    bob.socket.setSslConfiguration(only);
    QVERIFY(bob.join(chat.tlsPort(), "bob"));
    // And one that reads frames, each sealed with its header where they lie.
    FramedPeer carol("127.0.0.5");
    QSslConfiguration framedOnly = carol.socket.sslConfiguration();
    framedOnly.setCiphers({QSslCipher(suite)});
    carol.socket.setSslConfiguration(framedOnly);
    QVERIFY(carol.join(chat.tlsPort(), "carol"));
    for (int i = 0; i < 5; ++i) {
        alice.socket.write("#Malice 12:00>;line " + QByteArray::number(i));
        LOOP_VERIFY(bob.received.contains("#Malice 12:00>;line " + QByteArray::number(i)));
        LOOP_VERIFY(carol.received.contains("#Malice 12:00>;line " + QByteArray::number(i)));
    }
    // A line longer than a record goes out as several.
    const QByteArray longLine = "#Malice 12:00>;" + QByteArray(10000, 'x');
    alice.socket.write(longLine);
    LOOP_VERIFY(bob.received.join().contains(longLine));
    LOOP_VERIFY(carol.received.contains(longLine));
    QVERIFY(!carol.frames.midFrame());
    // The server ends one, named as the server: why, then a clean close,
    // not a cut one.
    TlsPeer again("127.0.0.4");
    again.socket.setSslConfiguration(only);
    QSignalSpy failed(&again.socket, &QAbstractSocket::errorOccurred);
    QVERIFY(!again.join(chat.tlsPort(), "\xd1\xe5\xf0\xe2\xe5\xf0"));
    // One alert: after a second one the client would wait on.
    QVERIFY(again.closed());
    QVERIFY(again.received.join().contains("#M"));
    QCOMPARE(failed.value(0).value(0).value<QAbstractSocket::SocketError>(), QAbstractSocket::RemoteHostClosedError);
}

void tst_Server::wrongOrSilentHandshakesAreClosed()
{
    const wire::TlsIdentity identity = madeIdentity();
    server::ChatServer::Options options;
    options.admission.handshakeTimeoutMs = 300;
    server::ChatServer chat(options);
    QVERIFY(serveBoth(chat, identity));

    // A plain client on the TLS port hears nothing of the chat.
    Peer plain("127.0.0.2");
    plain.connectTo(chat.tlsPort());
    plain.socket.write("#Nmallory");
    QVERIFY(plain.closed());
    QVERIFY(!plain.received.join().contains("#"));
    // One that says nothing is closed once the handshake's time is up.
    Peer silent("127.0.0.3");
    silent.connectTo(chat.tlsPort());
    QVERIFY(silent.socket.waitForConnected());
    QVERIFY(silent.closed());
    // A TLS client on the plain port: no handshake, no chat.
    QSslSocket wrongPort;
    QSignalSpy failed(&wrongPort, &QAbstractSocket::errorOccurred);
    wrongPort.connectToHostEncrypted(QStringLiteral("127.0.0.1"), chat.port());
    LOOP_VERIFY(!failed.isEmpty());
    QVERIFY(!wrongPort.isEncrypted());
    // Clients that leave in the middle of their handshake, many while the
    // server works on their hello away from its loop.
    std::vector<std::unique_ptr<QSslSocket>> leaving;
    for (int i = 0; i < 30; ++i) {
        leaving.push_back(std::make_unique<QSslSocket>());
        leaving.back()->setPeerVerifyMode(QSslSocket::VerifyNone);
        leaving.back()->connectToHostEncrypted(QStringLiteral("127.0.0.1"), chat.tlsPort());
    }
    for (auto &socket : leaving) {
        QVERIFY(socket->waitForConnected());
        LOOP_VERIFY(socket->bytesToWrite() == 0); // its hello is out
    }
    for (int i = 0; i < 30; ++i) {
        if (i % 3 == 0)
            runFor(1);
        leaving[size_t(i)]->abort();
    }
    // None of them ever counted as a user.
    TlsPeer alice;
    QVERIFY(alice.join(chat.tlsPort(), "alice"));
    LOOP_COMPARE(chat.clientCount(), 1);
}

void tst_Server::handshakesCountAgainstTheirAddress()
{
    // Counted when accepted, whatever the port: sockets that never finish a
    // handshake hold their address's places as a named user does.
    const wire::TlsIdentity identity = madeIdentity();
    server::ChatServer::Options options;
    options.admission.connectionsPerAddress = 2;
    // Only the limit can close them while the test looks.
    options.admission.handshakeTimeoutMs = 600000;
    server::ChatServer chat(options);
    QVERIFY(serveBoth(chat, identity));
    std::vector<std::unique_ptr<Peer>> silent;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(std::make_unique<Peer>("127.0.7.1"));
        silent.back()->connectTo(chat.tlsPort());
    }
    const auto open = [&] {
        return std::count_if(silent.cbegin(), silent.cend(), [](const auto &p) {
            return p->socket.state() == QAbstractSocket::ConnectedState;
        });
    };
    // Three go at once.
    LOOP_COMPARE(open(), 2);
    // The address is full on the plain port too, and says so.
    Peer plain("127.0.7.1");
    plain.connectTo(chat.port());
    QVERIFY(plain.closed());
    QVERIFY2(plain.received.join().contains("\xD1\xEB\xE8\xF8\xEA\xEE\xEC"), plain.received.join().constData());
    // When they go, the places are free again.
    silent.clear();
    LOOP_COMPARE(chat.connectionsFrom(QHostAddress(QStringLiteral("127.0.7.1"))), 0);
    Peer later("127.0.7.1");
    QVERIFY(later.join(chat.port(), "later"));
}

void tst_Server::crowdOfHandshakesLetsARealUserIn()
{
    // Silent handshakes from as many addresses as the attacker likes: the
    // crowd is capped, the oldest goes first, and a real user gets in.
    const wire::TlsIdentity identity = madeIdentity();
    server::ChatServer::Options options;
    options.admission.maxHandshakes = 4;
    options.admission.handshakeTimeoutMs = 600000;
    server::ChatServer chat(options);
    QVERIFY(serveBoth(chat, identity));
    std::vector<std::unique_ptr<Peer>> crowd;
    for (int i = 0; i < 8; ++i) {
        crowd.push_back(std::make_unique<Peer>(QStringLiteral("127.0.8.%1").arg(i + 1).toLatin1().constData()));
        crowd.back()->connectTo(chat.tlsPort());
        // Accepted in the order they came.
        QVERIFY(crowd.back()->socket.waitForConnected());
    }
    for (int i = 0; i < 4; ++i)
        QVERIFY2(crowd[i]->closed(), qPrintable(QString::number(i)));
    for (int i = 4; i < 8; ++i)
        QCOMPARE(crowd[i]->socket.state(), QAbstractSocket::ConnectedState);
    TlsPeer alice("127.0.8.100");
    QVERIFY(alice.join(chat.tlsPort(), "alice"));
}

void tst_Server::joinStormOverTheCapGetsIn()
{
    // Real users three times as many as the handshakes allowed at once, all
    // at the same moment, as after a restart: each waits its turn, none is
    // given up.
    const wire::TlsIdentity identity = madeIdentity();
    server::ChatServer::Options options;
    options.admission.maxHandshakes = 4;
    server::ChatServer chat(options);
    QVERIFY(serveBoth(chat, identity));
    std::vector<std::unique_ptr<TlsPeer>> storm;
    for (int i = 0; i < 12; ++i) {
        storm.push_back(std::make_unique<TlsPeer>(QStringLiteral("127.0.12.%1").arg(i + 1).toLatin1().constData()));
        storm.back()->socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), chat.tlsPort());
    }
    for (size_t i = 0; i < storm.size(); ++i) {
        QVERIFY2(waitFor([&] { return storm[i]->received.contains("#N"); }), qPrintable(QString::number(i)));
        QCOMPARE(storm[i]->socket.state(), QAbstractSocket::ConnectedState);
    }
}

void tst_Server::tinyRecordsCountAsLinesDo()
{
    // One byte a record: each costs the server what a line does.
    const wire::TlsIdentity identity = madeIdentity();
    server::ChatServer chat;
    QVERIFY(serveBoth(chat, identity));
    TlsPeer mallory("127.0.10.1");
    QVERIFY(mallory.join(chat.tlsPort(), "mallory"));
    TlsPeer alice("127.0.10.2");
    QVERIFY(alice.join(chat.tlsPort(), "alice"));
    // A line in a record of its own passes as always.
    alice.socket.write("#Malice 12:00>;one record");
    LOOP_VERIFY(mallory.received.contains("#Malice 12:00>;one record"));
    for (int i = 0; i < 1000 && mallory.socket.state() == QAbstractSocket::ConnectedState; ++i) {
        mallory.socket.write("x", 1);
        mallory.socket.flush();
        // The server runs on this thread.
        if (i % 50 == 49)
            QCoreApplication::processEvents();
    }
    QVERIFY(mallory.closed());
    QVERIFY(mallory.received.contains(server::serverLine(QStringLiteral(
        "Соединение закрыто: клиент присылает больше шифрованных записей, чем сообщений, не более 100 в секунду"))));
    LOOP_COMPARE(chat.clientCount(), 1);
}

void tst_Server::plainRefusedWhenTlsIsRequired()
{
    const wire::TlsIdentity identity = madeIdentity();
    server::ChatServer::Options options;
    options.requireTls = true;
    server::ChatServer chat(options);
    QVERIFY(serveBoth(chat, identity));
    Peer plain("127.0.0.2");
    plain.connectTo(chat.port());
    QVERIFY(plain.closed());
    QCOMPARE(plain.received, (QByteArrayList{server::serverLine(QStringLiteral(
                                 "Этот сервер принимает только шифрованные подключения: включите «Шифрование (TLS)» в "
                                 "настройках сервера"))}));
    TlsPeer alice("127.0.0.3");
    QVERIFY(alice.join(chat.tlsPort(), "alice"));
}

void tst_Server::keysKeptFingerprintedAndReadAgain()
{
    QTemporaryDir parent;
    QTemporaryDir state;
    const auto command = [&](const QStringList &arguments, QByteArray *said = nullptr) {
        QProcess program;
        program.start(QStringLiteral(VORTENIX_SERVER), arguments);
        program.waitForFinished();
        if (said)
            *said = program.readAllStandardError();
        return program.exitCode() == 0 ? QString::fromLatin1(program.readAllStandardOutput()).trimmed() : QString();
    };
    const auto fingerprint = [&](const QStringList &more) {
        return command(QStringList{"--fingerprint", "--state-dir", state.path()} + more);
    };
    // Asked before the server ever ran: nothing there, said where, and
    // nothing made, since a key or a database made now would not be the
    // service's.
    const QString never = parent.filePath(QStringLiteral("never-started"));
    for (const QStringList &asked : {QStringList{"--fingerprint"}, QStringList{"--list-nicks"},
                                     QStringList{"--release-nick", "alice"}}) {
        QByteArray said;
        QCOMPARE(command(asked + QStringList{"--state-dir", never}, &said), QString());
        QVERIFY2(said.contains(never.toUtf8()), said.constData());
        QVERIFY(!QFileInfo::exists(never));
    }
    QVERIFY(fingerprint({}).isEmpty());
    QVERIFY(QDir(state.path()).isEmpty());

    // Made at the first start, kept for the next, the key for its owner only;
    // the command prints what the log printed.
    {
        QProcess first;
        first.start(QStringLiteral(VORTENIX_SERVER), QStringList{"--listen", "127.0.0.1", "--port", "0", "--tls-port",
                                                                "0", "--state-dir", state.path()});
        QByteArray log;
        QVERIFY(waitFor([&] {
            log += first.readAllStandardError();
            return log.contains("TLS on 127.0.0.1:");
        }));
        const QString logged = QRegularExpression(QStringLiteral("key (SHA256:\\S+)")).match(QString::fromLatin1(log)).captured(1);
        first.terminate();
        first.waitForFinished();
        QVERIFY2(logged.startsWith(QLatin1String("SHA256:")), log.constData());
        QCOMPARE(fingerprint({}), logged);
        QCOMPARE(fingerprint({}), logged);
    }
    QCOMPARE(QFileInfo(state.filePath(QStringLiteral("tls-key.pem"))).permissions() & 0x0077, QFileDevice::Permissions());

    // An office's own files; SIGHUP reads them again.
    QTemporaryDir office;
    const auto writeIdentity = [&](const wire::TlsIdentity &identity) {
        QFile key(office.filePath(QStringLiteral("key.pem")));
        QFile certificate(office.filePath(QStringLiteral("cert.pem")));
        QVERIFY(key.open(QIODevice::WriteOnly) && certificate.open(QIODevice::WriteOnly));
        key.write(identity.key.toPem());
        certificate.write(identity.certificate.toPem());
    };
    const wire::TlsIdentity first = madeIdentity();
    const wire::TlsIdentity second = madeIdentity();
    writeIdentity(first);
    const QStringList given{"--tls-cert", office.filePath(QStringLiteral("cert.pem")), "--tls-key",
                            office.filePath(QStringLiteral("key.pem"))};
    QCOMPARE(fingerprint(given), wire::fingerprintText(wire::publicKeyDigest(first.certificate)));
    // The same files passed by systemd's LoadCredential=, for a key only
    // root may read.
    {
        QTemporaryDir credentials;
        QVERIFY(QFile::copy(office.filePath(QStringLiteral("cert.pem")), credentials.filePath(QStringLiteral("tls-cert"))));
        QVERIFY(QFile::copy(office.filePath(QStringLiteral("key.pem")), credentials.filePath(QStringLiteral("tls-key"))));
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CREDENTIALS_DIRECTORY"), credentials.path());
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(VORTENIX_SERVER), QStringList{"--fingerprint", "--state-dir", state.path()});
        QVERIFY(program.waitForFinished());
        QCOMPARE(QString::fromLatin1(program.readAllStandardOutput()).trimmed(),
                 wire::fingerprintText(wire::publicKeyDigest(first.certificate)));
    }

    QProcess process;
    process.start(QStringLiteral(VORTENIX_SERVER),
                  QStringList{"--listen", "127.0.0.1", "--port", "0", "--tls-port", "0", "--state-dir", state.path()} + given);
    QByteArray log;
    const auto logged = [&](const QByteArray &text) {
        return waitFor([&] {
            log += process.readAllStandardError();
            return log.contains(text);
        });
    };
    QVERIFY(logged("TLS on 127.0.0.1:"));
    QVERIFY2(log.contains(wire::fingerprintText(wire::publicKeyDigest(first.certificate)).toLatin1()), log.constData());
    const quint16 tlsPort =
        QRegularExpression(QStringLiteral("TLS on 127.0.0.1:(\\d+)")).match(QString::fromLatin1(log)).captured(1).toUShort();
    const auto servedDigest = [&] {
        TlsPeer peer;
        peer.join(tlsPort, "probe");
        return wire::publicKeyDigest(peer.socket.peerCertificate());
    };
    QCOMPARE(servedDigest(), wire::publicKeyDigest(first.certificate));
    // The administrator's command, given none of the files the service
    // was given (they were in the defaults file, or came as credentials):
    // the key served, not the self-made one beside it in the folder.
    QCOMPARE(fingerprint({}), wire::fingerprintText(wire::publicKeyDigest(first.certificate)));
    writeIdentity(second);
    ::kill(pid_t(process.processId()), SIGHUP);
    QVERIFY(logged("TLS key read again"));
    QCOMPARE(servedDigest(), wire::publicKeyDigest(second.certificate));
    QCOMPARE(fingerprint({}), wire::fingerprintText(wire::publicKeyDigest(second.certificate)));
    // A broken file on reload: said, and the key in use stays.
    QFile broken(office.filePath(QStringLiteral("key.pem")));
    QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("-----BEGIN PRIVATE KEY-----\ntruncated");
    broken.close();
    ::kill(pid_t(process.processId()), SIGHUP);
    QVERIFY(logged("keeping the TLS key in use"));
    QCOMPARE(servedDigest(), wire::publicKeyDigest(second.certificate));
    process.terminate();
    process.waitForFinished();
}

void tst_Server::commandsFindTheServiceState_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("systemd");
    QTest::addColumn<bool>("root");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("serving");
    QTest::addColumn<QString>("command");
    const QString user = QStringLiteral("/home/ann/.local/state/vortenix-server");
    const QString service = QString::fromLatin1(server::serviceStateFolder);
    QTest::newRow("root on the packaged machine administers the service") << "" << "" << true << true << user << service;
    QTest::newRow("root without the package has a folder of its own") << "" << "" << true << false << user << user;
    QTest::newRow("a user administers a server of their own") << "" << "" << false << true << user << user;
    QTest::newRow("the folder given wins") << "/srv/chat" << "" << true << true << "/srv/chat" << "/srv/chat";
    QTest::newRow("systemd's folder, for the service itself")
        << "" << "/var/lib/vortenix-server" << true << true << "/var/lib/vortenix-server" << "/var/lib/vortenix-server";
}

void tst_Server::commandsFindTheServiceState()
{
    QFETCH(QString, given);
    QFETCH(QString, systemd);
    QFETCH(bool, root);
    QFETCH(bool, installed);
    QFETCH(QString, serving);
    QFETCH(QString, command);
    const server::StateFolderFacts facts{given, systemd, root, installed,
                                         QStringLiteral("/home/ann/.local/state/vortenix-server")};
    QCOMPARE(server::servingStateFolder(facts), serving);
    QCOMPARE(server::commandStateFolder(facts), command);
}

void tst_Server::stateFolderIsPrivateAndOneServers()
{
    // Made by hand, open to everyone, with a file of the same kind.
    QTemporaryDir parent;
    const QString state = parent.filePath(QStringLiteral("state"));
    QVERIFY(QDir().mkpath(state));
    QFile::setPermissions(state, QFileDevice::Permissions(0x7755)); // rwxr-xr-x
    QFile stray(QDir(state).filePath(QStringLiteral("notes")));
    QVERIFY(stray.open(QIODevice::WriteOnly));
    stray.close();
    QFile::setPermissions(stray.fileName(), QFileDevice::Permissions(0x6644)); // rw-r--r--
    const QTemporaryDir office;
    const wire::TlsIdentity identity = madeIdentity();
    QFile key(office.filePath(QStringLiteral("key.pem")));
    QFile certificate(office.filePath(QStringLiteral("cert.pem")));
    QVERIFY(key.open(QIODevice::WriteOnly) && certificate.open(QIODevice::WriteOnly));
    key.write(identity.key.toPem());
    certificate.write(identity.certificate.toPem());
    key.close();
    certificate.close();
    const QStringList arguments{"--listen", "127.0.0.1", "--port", "0", "--tls-port", "0", "--state-dir", state,
                                "--tls-cert", certificate.fileName(), "--tls-key", key.fileName()};
    QProcess first;
    first.start(QStringLiteral(VORTENIX_SERVER), arguments);
    QByteArray log;
    QVERIFY(waitFor([&] {
        log += first.readAllStandardError();
        return log.contains("TLS on 127.0.0.1:");
    }));
    QCOMPARE(QFileInfo(state).permissions() & 0x0077, QFileDevice::Permissions());
    const QFileInfoList files = QDir(state).entryInfoList(QDir::Files | QDir::Hidden);
    QVERIFY(files.size() >= 3); // notes, the lock, nicks.sqlite and its log
    for (const QFileInfo &file : files)
        QVERIFY2((file.permissions() & 0x0077) == 0, qPrintable(file.fileName()));

    // A second server on the same folder would share its database.
    QProcess second;
    second.start(QStringLiteral(VORTENIX_SERVER), arguments);
    QVERIFY(second.waitForFinished());
    QCOMPARE(second.exitCode(), 1);
    const QByteArray refused = second.readAllStandardError();
    QVERIFY2(refused.contains("is in use by another vortenix-server (process " + QByteArray::number(first.processId())),
             refused.constData());
    first.terminate();
    QVERIFY(first.waitForFinished());

    // A folder the server may not write is said as such, not as a database
    // it cannot read. Root writes anywhere, so the server runs as nobody.
    QFile::setPermissions(parent.path(), QFileDevice::Permissions(0x7755));
    QFile::setPermissions(state, QFileDevice::Permissions(0x7755));
    QProcess readOnly;
    QStringList command{QStringLiteral(VORTENIX_SERVER)};
    if (::geteuid() == 0)
        command = QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"} + command;
    else
        QFile::setPermissions(state, QFileDevice::Permissions(0x5555));
    readOnly.start(command.takeFirst(), command + QStringList{"--listen", "127.0.0.1", "--port", "0", "--tls-port", "0",
                                                             "--state-dir", state});
    QVERIFY(readOnly.waitForFinished());
    QCOMPARE(readOnly.exitCode(), 1);
    const QByteArray said = readOnly.readAllStandardError();
    QVERIFY2(said.contains("the state folder " + state.toUtf8() + " cannot be written"), said.constData());
}

void tst_Server::busyPortIsToldWithItsAddress_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain, one address") << "127.0.0.1" << false;
    QTest::newRow("TLS, one address") << "127.0.0.1" << true;
    QTest::newRow("TLS, every address of both kinds") << "" << true;
}

void tst_Server::busyPortIsToldWithItsAddress()
{
    QFETCH(QString, listen);
    QFETCH(bool, tls);
    QTcpServer holder;
    QVERIFY(holder.listen(listen.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(listen), 0));
    const QString busy = QString::number(holder.serverPort());
    QTemporaryDir state;
    QStringList arguments{"--port", tls ? QStringLiteral("0") : busy, "--tls-port", tls ? busy : QStringLiteral("0"),
                          "--state-dir", state.path()};
    if (!listen.isEmpty())
        arguments << "--listen" << listen;
    QProcess program;
    program.start(QStringLiteral(VORTENIX_SERVER), arguments);
    QVERIFY(program.waitForFinished());
    QCOMPARE(program.exitCode(), 1);
    const QString place = listen.isEmpty() ? QStringLiteral("[::]:") + busy : listen + QLatin1Char(':') + busy;
    const QString expected = QStringLiteral("cannot listen%1 on %2: address already in use")
                                 .arg(tls ? QStringLiteral(" for TLS") : QString(), place);
    const QString log = QString::fromUtf8(program.readAllStandardError());
    QVERIFY2(log.contains(expected), qPrintable(log));
}

void tst_Server::keyTheServerCannotTakeIsSaid()
{
    // A key on a curve TLS 1.3 does not sign with: the client's TLS then
    // shows none, and the user must not think the nick is theirs.
    QTemporaryDir dir;
    QProcess openssl;
    openssl.setWorkingDirectory(dir.path());
    openssl.start(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp256k1",
                                              "-nodes", "-days", "2", "-subj", "/CN=k1", "-keyout", "k1.key", "-out", "k1.pem"});
    QVERIFY(openssl.waitForFinished() && openssl.exitCode() == 0);
    const auto read = [&](const char *name) {
        QFile f(dir.filePath(QLatin1String(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    QString problem;
    const std::optional<wire::TlsIdentity> k1 = wire::identityFromPem(read("k1.key"), read("k1.pem"), &problem);
    QVERIFY2(k1, qPrintable(problem));
    server::SqliteNickBindings bindings(365);
    QVERIFY2(bindings.open(dir.filePath(QStringLiteral("nicks.sqlite")), &problem), qPrintable(problem));
    server::ChatServer chat;
    // On the bindings' own thread, as the server asks them.
    chat.setNickBindings(&bindings, true);
    QVERIFY(serveBoth(chat, madeIdentity()));
    TlsPeer carol("127.0.11.1", &*k1);
    QVERIFY(carol.join(chat.tlsPort(), "carol"));
    LOOP_VERIFY(carol.received.contains(server::serverLine(
        QStringLiteral("Подключение зашифровано, но ключа клиента сервер не получил: ник «carol» не закреплён за вами"))));
    QVERIFY(bindings.all().isEmpty());
    // With a key it can take, nothing of the kind is said.
    const wire::TlsIdentity p256 = madeIdentity();
    TlsPeer dave("127.0.11.2", &p256);
    QVERIFY(dave.join(chat.tlsPort(), "dave"));
    QCOMPARE(bindings.all().size(), 1);
    QVERIFY(!dave.received.join().contains("\xEF\xEE\xEB\xF3\xF7\xE8\xEB"));
}

void tst_Server::nicksBelongToTheirKeys()
{
    const wire::TlsIdentity serverKey = madeIdentity();
    const wire::TlsIdentity keyA = madeIdentity();
    const wire::TlsIdentity keyB = madeIdentity();
    QTemporaryDir state;
    const QString file = state.filePath(QStringLiteral("nicks.sqlite"));
    const QByteArray owned = server::serverLine(QStringLiteral("Ник «alice» принадлежит другому пользователю"));
    auto bindings = std::make_unique<server::SqliteNickBindings>(365);
    QString problem;
    QVERIFY2(bindings->open(file, &problem), qPrintable(problem));
    auto chat = std::make_unique<server::ChatServer>();
    const auto serve = [&] {
        chat->setNickBindings(bindings.get());
        return serveBoth(*chat, serverKey);
    };
    QVERIFY(serve());
    const auto refusedWith = [&](auto &peer, const QByteArray &line) {
        return peer.closed() && std::any_of(peer.received.cbegin(), peer.received.cend(),
                                            [&](const QByteArray &m) { return m == line; });
    };

    // Key A binds alice the first time.
    auto alice = std::make_unique<TlsPeer>("127.0.0.2", &keyA);
    QVERIFY(alice->join(chat->tlsPort(), "alice"));
    // Another key, a plain connection, another address without a key: refused.
    TlsPeer impostor("127.0.0.3", &keyB);
    QVERIFY(!impostor.join(chat->tlsPort(), "Alice"));
    QVERIFY(refusedWith(impostor, server::serverLine(QStringLiteral("Ник «Alice» принадлежит другому пользователю"))));
    Peer plain("127.0.0.2"); // even from alice's own address
    plain.connectTo(chat->port());
    QVERIFY(plain.answer("alice"));
    QVERIFY(plain.closed());
    QVERIFY(plain.received.contains(owned));
    TlsPeer keyless("127.0.0.4");
    QVERIFY(!keyless.join(chat->tlsPort(), "alice"));
    QVERIFY(refusedWith(keyless, owned));
    // Key A from another address takes alice back at once.
    TlsPeer again("127.0.0.5", &keyA);
    QVERIFY(again.join(chat->tlsPort(), "alice"));
    QVERIFY(alice->closed());

    // A restart keeps the binding.
    chat.reset();
    bindings = std::make_unique<server::SqliteNickBindings>(365);
    QVERIFY2(bindings->open(file, &problem), qPrintable(problem));
    chat = std::make_unique<server::ChatServer>();
    QVERIFY(serve());
    TlsPeer afterRestart("127.0.0.3", &keyB);
    QVERIFY(!afterRestart.join(chat->tlsPort(), "alice"));
    QVERIFY(refusedWith(afterRestart, owned));
    // Released, it is free for the next key that names it.
    QVERIFY(bindings->release(server::nickKey("alice")));
    TlsPeer newOwner("127.0.0.3", &keyB);
    QVERIFY(newOwner.join(chat->tlsPort(), "alice"));
    bool unavailable = false;
    QCOMPARE(bindings->find(server::nickKey("alice"), &unavailable)->key, wire::publicKeyDigest(keyB.certificate));
    // Plain nicks that nobody bound keep the address rules.
    Peer carol("127.0.0.6");
    QVERIFY(carol.join(chat->port(), "carol"));
}

namespace {

// A certificate for the identity's key that no careful client would make:
// valid only in the past, or with its self-signature spoilt.
QSslCertificate oddCertificate(const wire::TlsIdentity &identity, bool expired, bool spoilt)
{
    const QByteArray keyPem = identity.key.toPem();
    BIO *keyBio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    X509 *certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("odd"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    const long day = 24 * 3600;
    X509_gmtime_adj(X509_getm_notBefore(certificate), expired ? -30 * day : -day);
    X509_gmtime_adj(X509_getm_notAfter(certificate), expired ? -day : 30 * day);
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());
    if (spoilt) {
        const ASN1_BIT_STRING *signature = nullptr;
        X509_get0_signature(&signature, nullptr, certificate);
        const_cast<unsigned char *>(ASN1_STRING_get0_data(signature))[10] ^= 0x5a;
    }
    // Nothing is made unless the signature is as asked.
    if ((X509_verify(certificate, key) == 1) == spoilt) {
        X509_free(certificate);
        EVP_PKEY_free(key);
        return QSslCertificate();
    }
    unsigned char *der = nullptr;
    const int size = i2d_X509(certificate, &der);
    const QSslCertificate made(QByteArray(reinterpret_cast<const char *>(der), size), QSsl::Der);
    OPENSSL_free(der);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return made;
}

} // namespace

void tst_Server::oddClientCertificatesStillNameTheirKey_data()
{
    QTest::addColumn<bool>("expired");
    QTest::addColumn<bool>("spoilt");
    QTest::newRow("expired") << true << false;
    QTest::newRow("its signature spoilt") << false << true;
}

void tst_Server::oddClientCertificatesStillNameTheirKey()
{
    // The handshake proves that the client holds the key; the certificate
    // around it vouches for nothing, as nobody checks a self-made one. So
    // its dates and signature change nothing: the key keeps its nick, and
    // no other key gains one.
    QFETCH(bool, expired);
    QFETCH(bool, spoilt);
    const wire::TlsIdentity serverKey = madeIdentity();
    const wire::TlsIdentity keyA = madeIdentity();
    wire::TlsIdentity oddA{keyA.key, oddCertificate(keyA, expired, spoilt)};
    QVERIFY(!oddA.certificate.isNull());
    QCOMPARE(wire::publicKeyDigest(oddA.certificate), wire::publicKeyDigest(keyA.certificate));
    const wire::TlsIdentity keyB = madeIdentity();
    const wire::TlsIdentity oddB{keyB.key, oddCertificate(keyB, expired, spoilt)};
    QTemporaryDir state;
    server::SqliteNickBindings bindings(365);
    QString problem;
    QVERIFY2(bindings.open(state.filePath(QStringLiteral("nicks.sqlite")), &problem), qPrintable(problem));
    server::ChatServer chat;
    chat.setNickBindings(&bindings);
    QVERIFY(serveBoth(chat, serverKey));

    TlsPeer alice("127.0.0.2", &keyA);
    QVERIFY(alice.join(chat.tlsPort(), "alice"));
    TlsPeer aliceOdd("127.0.0.3", &oddA);
    QVERIFY(aliceOdd.join(chat.tlsPort(), "alice"));
    QVERIFY(alice.closed());
    TlsPeer other("127.0.0.4", &oddB);
    QVERIFY(!other.join(chat.tlsPort(), "alice"));
    QVERIFY(other.closed());
    TlsPeer bob("127.0.0.4", &oddB);
    QVERIFY(bob.join(chat.tlsPort(), "bob"));
    bool unavailable = false;
    QCOMPARE(bindings.find(server::nickKey("alice"), &unavailable)->key, wire::publicKeyDigest(keyA.certificate));
    QCOMPARE(bindings.find(server::nickKey("bob"), &unavailable)->key, wire::publicKeyDigest(keyB.certificate));
}

void tst_Server::bindingsOfEarlierFilesAreKeyedByLooks()
{
    // A file of the release before: keyed by letter case alone, so the
    // Latin "TOM" and the Cyrillic "ТОМ" were two nicks of two keys.
    QTemporaryDir state;
    const QString file = state.filePath(QStringLiteral("nicks.sqlite"));
    const QByteArray keyA(32, 'a'), keyB(32, 'b'), keyC(32, 'c');
    const QByteArray cyrillicTom = wire::toWindows1251(u"ТОМ");
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("earlier"));
        db.setDatabaseName(file);
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE bindings (folded TEXT PRIMARY KEY, nick BLOB NOT NULL, "
                                          "key BLOB NOT NULL, first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL)")));
        const auto row = [&](const QByteArray &nick, const QByteArray &key, qint64 first) {
            query.prepare(QStringLiteral("INSERT INTO bindings VALUES (?, ?, ?, ?, ?)"));
            query.addBindValue(wire::fromWindows1251(nick).toCaseFolded());
            query.addBindValue(nick);
            query.addBindValue(key);
            query.addBindValue(first);
            query.addBindValue(now);
            return query.exec();
        };
        QVERIFY(row(cyrillicTom, keyB, now - 5000));
        QVERIFY(row("TOM", keyA, now - 9000));
        QVERIFY(row("alice", keyC, now));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("earlier"));

    server::SqliteNickBindings bindings(30);
    QString problem;
    QVERIFY2(bindings.open(file, &problem), qPrintable(problem));
    bool unavailable = false;
    // The one bound first keeps it, under either spelling; the other's
    // binding is gone; the rest are found as before.
    QCOMPARE(bindings.find(server::nickKey(cyrillicTom), &unavailable)->key, keyA);
    QCOMPARE(bindings.find(server::nickKey("tom"), &unavailable)->nick, QByteArray("TOM"));
    QCOMPARE(bindings.find(server::nickKey("ALICE"), &unavailable)->key, keyC);
    QCOMPARE(bindings.all().size(), 2);
    QCOMPARE(bindings.claim(server::nickKey(wire::toWindows1251(u"Том")), {wire::toWindows1251(u"Том"), keyB, now, now}),
             server::NickBindings::Claim::Taken);
    // Once keyed anew, opening it again changes nothing.
    server::SqliteNickBindings again(30);
    QVERIFY2(again.open(state.filePath(QStringLiteral("nicks.sqlite")), &problem), qPrintable(problem));
    QCOMPARE(again.all().size(), 2);
}

void tst_Server::bindingsWrittenBackByAnOlderReleaseAreMended()
{
    // A file of today's version whose rows an older release keyed by its
    // own rule (ё apart from е) after a downgrade: Пётр's binding sat under
    // a key nobody asks for, so Петр was free for anyone, and the line kept
    // for Пётр waited under a box nobody opened.
    QTemporaryDir state;
    const QString file = state.filePath(QStringLiteral("nicks.sqlite"));
    const QByteArray keyA(32, 'a'), keyB(32, 'b');
    const QByteArray pyotr = wire::toWindows1251(u"Пётр");
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        // Made by this release first.
        const LocalStores stores(file, 30);
        QVERIFY2(stores.opened, qPrintable(stores.problem));
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("older"));
        db.setDatabaseName(file);
        QVERIFY(db.open());
        QSqlQuery query(db);
        query.prepare(QStringLiteral("INSERT INTO bindings VALUES (?, ?, ?, ?, ?)"));
        query.addBindValue(u"пётр"_qs);
        query.addBindValue(pyotr);
        query.addBindValue(keyA);
        query.addBindValue(now);
        query.addBindValue(now);
        QVERIFY(query.exec());
        query.prepare(QStringLiteral("INSERT INTO mailbox (owner, owner_nick, owner_key, sender, line, kept) "
                                     "VALUES (?, ?, ?, ?, ?, ?)"));
        query.addBindValue(u"пётр"_qs);
        query.addBindValue(pyotr);
        query.addBindValue(keyA);
        query.addBindValue(QByteArray("bob"));
        query.addBindValue(QByteArray("#P") + pyotr + ";bob>;hi");
        query.addBindValue(now);
        QVERIFY(query.exec());
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("older"));

    LocalStores stores(file, 30);
    QVERIFY2(stores.opened, qPrintable(stores.problem));
    server::SqliteNickBindings &bindings = stores.bindings;
    server::SqliteMailboxes &mailboxes = stores.mailboxes;
    const QByteArray typedPlain = wire::toWindows1251(u"Петр");
    bool unavailable = false;
    QCOMPARE(bindings.find(server::nickKey(typedPlain), &unavailable)->key, keyA);
    QCOMPARE(bindings.claim(server::nickKey(typedPlain), {typedPlain, keyB, now, now}),
             server::NickBindings::Claim::Taken);
    QCOMPARE(mailboxes.waiting(server::nickKey(pyotr), keyA)->size(), 1);
    // And the administrator frees the row that is the nick's.
    QVERIFY(bindings.release(server::nickKey(typedPlain)));
    QVERIFY(bindings.all().isEmpty());
}

void tst_Server::resetAtOnceIsLoggedByItsAddress()
{
    // Connections that reset the moment they are made, on both ports, and
    // TLS ones right after their handshake: each is logged from where it
    // came, or as reset before the system could say, never as ":0", and
    // none as a server out of handles.
    const wire::TlsIdentity serverKey = madeIdentity();
    server::ChatServer chat;
    QVERIFY(serveBoth(chat, serverKey));
    StderrLog logged;
    const auto resetAtOnce = [](quint16 port, const char *from) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
        const linger abortive{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(s);
    };
    for (int i = 0; i < 20; ++i) {
        resetAtOnce(chat.port(), "127.0.42.1");
        resetAtOnce(chat.tlsPort(), "127.0.42.2");
        TlsPeer shaken("127.0.42.3");
        shaken.socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), chat.tlsPort());
        LOOP_VERIFY(shaken.socket.isEncrypted());
        const linger abortive{1, 0};
        ::setsockopt(int(shaken.socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        shaken.socket.abort();
        runFor(5);
    }
    LOOP_COMPARE(chat.clientCount(), 0);
    // A connection after them: once its own line is logged, theirs are.
    Peer later("127.0.42.9");
    QVERIFY(later.join(chat.port(), "later"));
    LOOP_VERIFY(logged.text().contains("connect 127.0.42.9:"));
    const QByteArray log = logged.text();
    QVERIFY2(!log.contains(":0\n") && !log.contains(":0:") && !log.contains(" :0"), log.constData());
    QVERIFY2(!log.contains("no handle left"), log.constData());
    QVERIFY2(!log.contains("from  "), log.constData());
}

void tst_Server::newBindingsAreLimited_data()
{
    // Newcomers named over TLS in turn, each a new nick: from one address
    // or several, with one key or a key each.
    QTest::addColumn<bool>("oneAddress");
    QTest::addColumn<bool>("oneKey");
    QTest::addColumn<int>("mostPerKey");
    QTest::addColumn<int>("bound");     // how many are bound before the refusal
    QTest::addColumn<QString>("told");  // what the first one refused reads
    QTest::newRow("one machine, a key each") << true << false << 100 << 5 << u"с вашего компьютера"_qs;
    QTest::newRow("one key, from many machines") << false << true << 100 << 3 << u"ваш ключ только что"_qs;
    QTest::newRow("one key holds its most") << false << true << 2 << 2 << u"за вашим ключом уже 2 ников"_qs;
}

void tst_Server::newBindingsAreLimited()
{
    QFETCH(bool, oneAddress);
    QFETCH(bool, oneKey);
    QFETCH(int, mostPerKey);
    QFETCH(int, bound);
    QFETCH(QString, told);
    const wire::TlsIdentity serverKey = madeIdentity();
    const wire::TlsIdentity shared = madeIdentity();
    QTemporaryDir state;
    server::SqliteNickBindings bindings(365);
    QString problem;
    QVERIFY2(bindings.open(state.filePath(QStringLiteral("nicks.sqlite")), &problem), qPrintable(problem));
    server::ChatServer::Options options;
    options.bindingLimits.mostPerKey = mostPerKey;
    server::ChatServer chat(options);
    chat.setNickBindings(&bindings);
    QVERIFY(serveBoth(chat, serverKey));
    std::vector<wire::TlsIdentity> keys;
    for (int i = 0; i <= bound; ++i)
        keys.push_back(oneKey ? shared : madeIdentity());
    for (int i = 0; i <= bound; ++i) {
        const QByteArray address = oneAddress ? "127.0.52.1" : "127.0.53." + QByteArray::number(i + 1);
        TlsPeer newcomer(address.constData(), &keys[size_t(i)]);
        const bool joined = newcomer.join(chat.tlsPort(), "newcomer" + QByteArray::number(i));
        if (i < bound) {
            QVERIFY2(joined, qPrintable(QString::number(i)));
            continue;
        }
        QVERIFY(!joined);
        QVERIFY(newcomer.closed());
        const QString said = wire::fromWindows1251(newcomer.received.join());
        QVERIFY2(said.contains(told), qPrintable(said));
    }
    QCOMPARE(bindings.all().size(), bound);
    // A nick already bound is its key's as before: no new binding.
    TlsPeer back(oneAddress ? "127.0.52.1" : "127.0.53.1", &keys[0]);
    QVERIFY(back.join(chat.tlsPort(), "newcomer0"));
}

void tst_Server::aBindingNeverUsedAgainLapsesSooner()
{
    // Bound and never used after that day: free after two weeks. Used
    // again on another day: kept for the whole expiry.
    QTemporaryDir state;
    server::SqliteNickBindings bindings(365);
    QString problem;
    QVERIFY2(bindings.open(state.filePath(QStringLiteral("nicks.sqlite")), &problem), qPrintable(problem));
    const qint64 day = 24 * 3600 * 1000;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QByteArray keyA(32, 'a'), keyB(32, 'b');
    using Claim = server::NickBindings::Claim;
    QCOMPARE(bindings.claim(server::nickKey("tried"), {"tried", keyA, now - 15 * day, now - 15 * day}), Claim::Bound);
    QCOMPARE(bindings.claim(server::nickKey("used"), {"used", keyA, now - 40 * day, now - 15 * day}), Claim::Bound);
    QCOMPARE(bindings.claim(server::nickKey("recent"), {"recent", keyA, now - 13 * day, now - 13 * day}), Claim::Bound);
    bool unavailable = false;
    QVERIFY(!bindings.find(server::nickKey("tried"), &unavailable));
    QVERIFY(bindings.find(server::nickKey("used"), &unavailable));
    QVERIFY(bindings.find(server::nickKey("recent"), &unavailable));
    QCOMPARE(bindings.heldBy(keyA), 2);
    QCOMPARE(bindings.claim(server::nickKey("tried"), {"tried", keyB, now, now}), Claim::Bound);
    QCOMPARE(bindings.claim(server::nickKey("used"), {"used", keyB, now, now}), Claim::Taken);
}

void tst_Server::bindingsOfANewerReleaseAreRefused()
{
    // This release would read its rows by another rule and give nicks to
    // other keys: the server does not start on it, and says why.
    QTemporaryDir state;
    const QString file = state.filePath(QStringLiteral("nicks.sqlite"));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("newer"));
        db.setDatabaseName(file);
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("PRAGMA user_version = 99")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("newer"));
    server::SqliteNickBindings bindings(30);
    QString problem;
    QVERIFY(!bindings.open(file, &problem));
    QVERIFY2(problem.contains(QLatin1String("newer release")), qPrintable(problem));
}

void tst_Server::bindingsAreKeptAndAdministered()
{
    QTemporaryDir state;
    const QString file = state.filePath(QStringLiteral("nicks.sqlite"));
    const QByteArray keyA = QByteArray(32, 'a');
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        server::SqliteNickBindings bindings(30);
        QString problem;
        QVERIFY2(bindings.open(file, &problem), qPrintable(problem));
        QCOMPARE(bindings.claim(server::nickKey("alice"), {"alice", keyA, now, now}), server::NickBindings::Claim::Bound);
        QCOMPARE(bindings.claim(server::nickKey("ALICE"), {"ALICE", QByteArray(32, 'b'), now, now}),
                 server::NickBindings::Claim::Taken);
        QCOMPARE(bindings.claim(server::nickKey("alice"), {"alice", keyA, now, now}), server::NickBindings::Claim::Bound);
        // Unused for longer than the expiry: lapsed, and another may take it.
        const qint64 old = now - 31LL * 24 * 3600 * 1000;
        QCOMPARE(bindings.claim(server::nickKey("bob"), {"bob", keyA, old, old}), server::NickBindings::Claim::Bound);
        bool unavailable = false;
        QVERIFY(!bindings.find(server::nickKey("bob"), &unavailable) && !unavailable);
        QCOMPARE(bindings.claim(server::nickKey("bob"), {"bob", QByteArray(32, 'b'), now, now}),
                 server::NickBindings::Claim::Bound);
        // Seen again: recorded once the record is an hour old, not at every
        // connection.
        for (const qint64 before : {now - 2 * 3600 * 1000, now - 10 * 60 * 1000}) {
            QCOMPARE(bindings.claim(server::nickKey("carol"), {"carol", keyA, before, before}),
                     server::NickBindings::Claim::Bound);
            const auto bound = bindings.find(server::nickKey("carol"), &unavailable);
            QVERIFY(!server::keepBinding(bindings, "carol", keyA, bound, now));
            QCOMPARE(bindings.find(server::nickKey("carol"), &unavailable)->lastSeenMs,
                     before < now - 3600 * 1000 ? now : before);
            QVERIFY(bindings.release(server::nickKey("carol")));
        }
    }
    const auto run = [&](const QStringList &arguments, QByteArray *out = nullptr) {
        QProcess program;
        program.start(QStringLiteral(VORTENIX_SERVER), QStringList{"--state-dir", state.path(), "--tls-port", "0",
                                                                  "--listen", "127.0.0.1", "--port", "0"}
                                                           + arguments);
        if (!program.waitForFinished(5000)) {
            program.kill();
            program.waitForFinished();
            return -1;
        }
        if (out)
            *out = program.readAllStandardOutput() + program.readAllStandardError();
        return program.exitCode();
    };
    QByteArray said;
    QCOMPARE(run({"--list-nicks"}, &said), 0);
    QVERIFY2(said.startsWith("alice\t" + wire::fingerprintText(keyA).toLatin1() + '\t'), said.constData());
    QVERIFY(said.contains("\nbob\t"));
    QCOMPARE(run({"--release-nick", "Alice"}, &said), 0);
    QCOMPARE(run({"--release-nick", "alice"}, &said), 1);
    QVERIFY(said.contains("no key holds the nick alice"));
    QCOMPARE(run({"--list-nicks"}, &said), 0);
    QVERIFY(!said.contains("alice"));

    // Locked by another program, or damaged: the server says so and does
    // not start, rather than forgetting every binding.
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
        holder.setDatabaseName(file);
        QVERIFY(holder.open());
        QSqlQuery(holder).exec(QStringLiteral("BEGIN EXCLUSIVE"));
        QCOMPARE(run({}, &said), 1);
        QVERIFY2(said.contains("locked"), said.constData());
        holder.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    QFile damaged(file);
    QVERIFY(damaged.open(QIODevice::ReadWrite));
    damaged.seek(100);
    damaged.write(QByteArray(2000, '\xff'));
    damaged.close();
    QCOMPARE(run({}, &said), 1);
    QVERIFY2(said.contains("does not start"), said.constData());
}

void tst_Server::tlsReaderThatTakesNothingIsDropped()
{
    // Over TLS what piles up is sealed records, in the socket's buffer.
    const wire::TlsIdentity identity = madeIdentity();
    server::ChatServer::Options options;
    options.outbox.stallMs = 1000;
    options.lines.byteBurst = options.lines.addressByteBurst = options.lines.room.byteBurst = 1 << 30;
    options.lines.bytesPerSecond = options.lines.addressBytesPerSecond = options.lines.room.bytesPerSecond = 1 << 30;
    server::ChatServer chat(options);
    QVERIFY(serveBoth(chat, identity));
    TlsPeer sleeper("127.0.4.3");
    QVERIFY(sleeper.join(chat.tlsPort(), "sleeper"));
    sleeper.socket.setReadBufferSize(1);
    sleeper.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    QObject::disconnect(&sleeper.socket, &QIODevice::readyRead, nullptr, nullptr);
    Peer reader("127.0.4.1"), poster("127.0.4.2");
    QVERIFY(reader.join(chat.port(), "reader"));
    QVERIFY(poster.join(chat.port(), "poster"));
    for (int i = 0; i < 8 && chat.clientCount() == 3; ++i) {
        poster.say("#Mposter 12:00>;" + QByteArray::number(i) + QByteArray(30000, 'p'));
        runFor(150);
    }
    LOOP_COMPARE_WITH_TIMEOUT(chat.clientCount(), 2, 10000);
    poster.say("#Mposter 12:00>;still here");
    LOOP_VERIFY(reader.received.contains("#Mposter 12:00>;still here"));
}

void tst_Server::tlsRecordsInPiecesAndTamperedOnes()
{
    // Between a TLS client and the server, a relay that hands on what the
    // client sends one byte at a time, and on demand spoils a byte.
    const wire::TlsIdentity serverKey = madeIdentity();
    const wire::TlsIdentity keyA = madeIdentity();
    server::ChatServer chat;
    QVERIFY(serveBoth(chat, serverKey));
    QTcpServer relay;
    QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
    QTcpSocket toServer;
    QTcpSocket *fromClient = nullptr;
    bool spoil = false;
    connect(&relay, &QTcpServer::newConnection, this, [&] {
        fromClient = relay.nextPendingConnection();
        toServer.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        toServer.connectToHost(QHostAddress::LocalHost, chat.tlsPort());
        connect(fromClient, &QIODevice::readyRead, this, [&] {
            QByteArray bytes = fromClient->readAll();
            if (spoil && bytes.size() > 10) {
                bytes[bytes.size() - 3] = char(bytes[bytes.size() - 3] ^ 0x20);
                spoil = false;
            }
            // A segment each, which the server may well read one by one.
            for (const char c : std::as_const(bytes)) {
                toServer.write(&c, 1);
                toServer.flush();
            }
        });
        connect(&toServer, &QIODevice::readyRead, this, [&] { fromClient->write(toServer.readAll()); });
        connect(&toServer, &QAbstractSocket::disconnected, fromClient, &QAbstractSocket::disconnectFromHost);
    });
    Peer reader("127.0.5.1");
    QVERIFY(reader.join(chat.port(), "reader"));
    TlsPeer alice("127.0.0.1", &keyA);
    QVERIFY(alice.join(relay.serverPort(), "alice"));
    alice.socket.write("#Malice 12:00>;in pieces");
    LOOP_VERIFY(reader.received.contains("#Malice 12:00>;in pieces"));
    // A record changed on the way: the connection is closed, and the line
    // is not relayed; the log says why.
    StderrLog logged;
    spoil = true;
    alice.socket.write("#Malice 12:00>;spoilt");
    QVERIFY(alice.closed());
    LOOP_COMPARE(chat.clientCount(), 1);
    QVERIFY(!reader.received.join().contains("spoilt"));
    const auto log = [&] { return logged.text(); };
    LOOP_VERIFY(log().contains("TLS: "));
    QVERIFY2(log().contains("a record that does not open"), log().constData());
}

void tst_Server::keyUpdatesGoBothWays()
{
    // A client may update its keys at any time, and ask for the server's:
    // the server reads on under the client's next key, and before its next
    // line it sends a key update of its own, which OpenSSL's client reads.
    server::ChatServer chat;
    QVERIFY(serveBoth(chat, madeIdentity()));
    Peer reader("127.0.6.1");
    QVERIFY(reader.join(chat.port(), "reader"));

    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL *ssl = SSL_new(context);
    int updatesHeard = 0;
    SSL_set_msg_callback(ssl, [](int written, int, int type, const void *bytes, size_t size, SSL *, void *heard) {
        if (!written && type == SSL3_RT_HANDSHAKE && size > 0
            && static_cast<const unsigned char *>(bytes)[0] == SSL3_MT_KEY_UPDATE)
            ++*static_cast<int *>(heard);
    });
    SSL_set_msg_callback_arg(ssl, &updatesHeard);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto release = qScopeGuard([&] {
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(fd);
    });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(chat.tlsPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl, fd);
    LOOP_VERIFY(SSL_connect(ssl) == 1);
    QByteArray got;
    const auto read = [&] {
        char buffer[4096];
        for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
            got.append(buffer, n);
        return got;
    };
    const auto write = [&](const QByteArray &message) {
        return SSL_write(ssl, message.constData(), int(message.size())) == int(message.size());
    };
    LOOP_VERIFY(read().contains("#N"));
    QVERIFY(write("#Nzed"));
    LOOP_VERIFY(read().contains("#U"));

    QCOMPARE(SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED), 1);
    QVERIFY(write("#Mzed 12:00>;after the update")); // the update goes first
    LOOP_VERIFY(reader.received.contains("#Mzed 12:00>;after the update"));
    reader.say("#Mreader 12:00>;and back");
    LOOP_VERIFY(read().contains("#Mreader 12:00>;and back"));
    QCOMPARE(updatesHeard, 1);
    // The client's own update alone: nothing to answer, and the chat goes on.
    QCOMPARE(SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    QVERIFY(write("#Mzed 12:00>;quietly"));
    LOOP_VERIFY(reader.received.contains("#Mzed 12:00>;quietly"));
    reader.say("#Mreader 12:00>;still here");
    LOOP_VERIFY(read().contains("#Mreader 12:00>;still here"));
    QCOMPARE(updatesHeard, 1);
    QCOMPARE(chat.clientCount(), 2);
}

// On the server's own loop, as the program runs: the clients too.
int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new server::EpollDispatcher);
    QCoreApplication app(argc, argv);
    tst_Server test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_server.moc"
