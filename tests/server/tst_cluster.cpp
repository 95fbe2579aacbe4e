// Several vortenix-server processes joined through a real nats-server (or a
// cluster of three) on loopback, with raw clients on each.

#include "server/cluster/chatkey.h"
#include "server/cluster/clusterwire.h"
#include "server/rules/keptlines.h"
#include "server/rules/relay.h"
#include "wire/codec.h"
#include "wire/tlsidentity.h"

#include "../support/officeca.h"
#include "../support/rawpeers.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>


#include <csignal>
#include <memory>

namespace {

// A program of the test, with what it has said on standard error.
class Program
{
public:
    ~Program() { stop(); }

    void setEnvironment(const QProcessEnvironment &environment) { m_process.setProcessEnvironment(environment); }
    bool start(const QString &program, const QStringList &arguments)
    {
        m_log.clear();
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(program, arguments);
        return m_process.waitForStarted();
    }
    // Waits until the log holds the text, counting from `from`.
    bool said(const QByteArray &text, int timeoutMs = 10000, qsizetype from = 0)
    {
        return QTest::qWaitFor([&] { return log().indexOf(text, from) >= 0; }, timeoutMs);
    }
    const QByteArray &log()
    {
        m_log += m_process.readAllStandardError() + m_process.readAllStandardOutput();
        return m_log;
    }
    void kill()
    {
        ::kill(pid_t(m_process.processId()), SIGKILL);
        m_process.waitForFinished();
    }
    // SIGSTOP freezes it: its sockets stay open and answer nothing.
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000))
                kill();
        }
    }

private:
    QProcess m_process;
    QByteArray m_log;
};

class Nats : public Program
{
public:
    // A port another node had, to come back on it.
    explicit Nats(quint16 port = 0)
        : m_port(port)
    {
    }
    // One node, on a port of its own choosing the first time and on the
    // same port when it runs again; with `clustering`, one of a cluster.
    bool run(const QStringList &more = {}, bool jetStream = true)
    {
        static int named = 0;
        // JetStream, where the chat keeps its nick bindings.
        QStringList arguments{"-a", "127.0.0.1", "-p", m_port ? QString::number(m_port) : QStringLiteral("-1"),
                              "--server_name", QStringLiteral("n%1").arg(++named)};
        if (jetStream)
            arguments << "-js" << "-sd" << m_store.path();
        if (!start(QStringLiteral("nats-server"), arguments + more) || !said("Server is ready"))
            return false;
        m_port = portAfter("Listening for client connections on 127.0.0.1:");
        return m_port != 0;
    }
    // A node of a cluster named office, routed to `first` (which tells it of
    // the others), or, the first itself, to a port that never answers:
    // JetStream in a cluster wants a route from the start.
    bool runInCluster(const Nats *first, quint16 nobody)
    {
        QStringList clustering{"--cluster_name", "office", "--cluster", "nats://127.0.0.1:-1", "--routes",
                               QStringLiteral("nats://127.0.0.1:%1").arg(first ? first->m_routePort : nobody)};
        if (!run(clustering) || !said("Listening for route connections on 127.0.0.1:"))
            return false;
        m_routePort = portAfter("Listening for route connections on 127.0.0.1:");
        return m_routePort != 0;
    }
    QString url() const { return QStringLiteral("nats://127.0.0.1:%1").arg(m_port); }
    quint16 port() const { return m_port; }

private:
    quint16 portAfter(const QByteArray &text)
    {
        const QByteArray rest = log().mid(log().lastIndexOf(text) + text.size());
        return rest.left(rest.indexOf('\n')).trimmed().toUShort();
    }

    QTemporaryDir m_store;
    quint16 m_port;
    quint16 m_routePort = 0;
};

// The chat key of the test's chats, made once by the server's own command.
QString chatKeyFile()
{
    static QTemporaryDir dir;
    static const QString file = [] {
        const QString path = dir.filePath(QStringLiteral("office.key"));
        QProcess make;
        make.start(QStringLiteral(VORTENIX_SERVER), {"--make-chat-key", path});
        make.waitForFinished();
        return make.exitCode() == 0 ? path : QString();
    }();
    return file;
}

class Node : public Program
{
public:
    // Listening, and joined unless told not to wait for that; what it said
    // otherwise is in its log.
    bool run(const QString &natsUrls, bool untilJoined = true, const QStringList &more = {})
    {
        // The test's NATS is open to this machine alone; one with TLS and a
        // user for the servers needs no leave.
        QStringList open = more.contains(QStringLiteral("--nats-ca")) ? QStringList() : QStringList{"--nats-insecure"};
        if (!more.contains(QStringLiteral("--chat-key")))
            open << "--chat-key" << chatKeyFile();
        if (!start(QStringLiteral(VORTENIX_SERVER),
                   QStringList{"--listen", "127.0.0.1", "--port", "0", "--tls-port", "0", "--state-dir", m_state.path(),
                               "--nats", natsUrls, "--chat", "office"}
                       + open + more)
            || !said("listening on 127.0.0.1:"))
            return false;
        const QByteArray line = log().mid(log().indexOf("listening on 127.0.0.1:"));
        m_port = line.mid(line.indexOf(':') + 1).split('\n').first().trimmed().toUShort();
        if (said("TLS on 127.0.0.1:")) {
            const QByteArray tls = log().mid(log().indexOf("TLS on 127.0.0.1:") + 17);
            m_tlsPort = tls.left(tls.indexOf(',')).toUShort();
        }
        return !untilJoined || said("joined the chat");
    }
    quint16 port() const { return m_port; }
    quint16 tlsPort() const { return m_tlsPort; }

private:
    QTemporaryDir m_state;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
};

// One nats-server and two chat servers joined through it.
struct TwoServers
{
    TwoServers() { up = nats.run() && a.run(nats.url()) && b.run(nats.url()); }
    Nats nats;
    Node a, b;
    bool up = false;
};

// A client on a raw socket. The wire has no framing, so what arrives is cut
// into messages where one starts: the tests' nicks and texts hold no "#".
class Client
{
public:
    // From a loopback address of its own, as another machine would be.
    Client(quint16 port, const QByteArray &nick, const QString &from = QStringLiteral("127.0.0.1"))
        : m_nick(nick)
    {
        m_socket.bind(QHostAddress(from));
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!m_socket.waitForConnected(5000))
            return;
        if (!QTest::qWaitFor([&] { return messages().contains("#N"); }, 5000))
            return;
        m_socket.write("#N" + nick);
        m_socket.flush();
    }
    QList<QByteArray> messages()
    {
        m_stream += m_socket.readAll();
        QList<QByteArray> cut;
        qsizetype start = 0;
        for (qsizetype i = 1; i + 1 < m_stream.size(); ++i) {
            if (m_stream[i] == '#' && QByteArrayView("NUMP").contains(m_stream[i + 1])) {
                cut.append(m_stream.mid(start, i - start));
                start = i;
            }
        }
        if (start < m_stream.size())
            cut.append(m_stream.mid(start));
        return cut;
    }
    QSet<QByteArray> users()
    {
        const QList<QByteArray> all = messages();
        for (auto it = all.crbegin(); it != all.crend(); ++it) {
            if (it->startsWith("#U")) {
                const QList<QByteArray> names = it->mid(2).split(';');
                return QSet<QByteArray>(names.begin(), names.end() - 1);
            }
        }
        return {};
    }
    bool sees(const QSet<QByteArray> &nicks, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return users() == nicks; }, timeoutMs);
    }
    qsizetype count(const QByteArray &message) { return messages().count(message); }
    bool got(const QByteArray &message, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return count(message) > 0; }, timeoutMs);
    }
    const QByteArray &nick() const { return m_nick; }
    // One message. The wire has no framing, so a public line waits until it
    // comes back, taken by the server as a whole, before anything else is
    // sent; after any other message the test waits for what it does.
    bool send(const QByteArray &message)
    {
        write(message);
        return !message.startsWith("#M") || got(message.startsWith("#M" + m_nick + ' ') ? message : relabelled(message));
    }
    // A line whose arrival the test itself waits for.
    void say(const QByteArray &message) { write(message); }
    bool closed(int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] {
            messages();
            return m_socket.state() == QAbstractSocket::UnconnectedState;
        }, timeoutMs);
    }

private:
    void write(const QByteArray &message)
    {
        m_socket.write(message);
        m_socket.flush();
    }
    // What the server makes of a public line with a label not its sender's.
    QByteArray relabelled(const QByteArray &message) const
    {
        const qsizetype space = message.indexOf(' ');
        return "#M" + m_nick + (space >= 0 ? message.mid(space) : message.mid(2));
    }

    QByteArray m_nick;
    QTcpSocket m_socket;
    QByteArray m_stream;
};

// A NATS client that no vortenix-server wrote, listening on the subjects
// every server of the chat receives, and publishing there as anyone may.
class Eavesdropper
{
public:
    struct Message
    {
        QByteArray subject;
        QByteArray payload;
    };
    Eavesdropper(quint16 natsPort, const QByteArray &subject)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, natsPort);
        if (!m_socket.waitForConnected(5000))
            return;
        m_socket.write("CONNECT {\"verbose\":false,\"pedantic\":false,\"headers\":true}\r\nSUB " + subject
                       + " 1\r\nPING\r\n");
        m_socket.flush();
        // Subscribed once NATS answers the ping; a test that hears
        // nothing then fails on what it expected to hear.
        if (!QTest::qWaitFor([&] { return heard().contains("PONG"); }, 5000))
            return;
    }
    const QByteArray &heard()
    {
        m_heard += m_socket.readAll();
        return m_heard;
    }
    // What it heard, message by message (headers left out).
    QList<Message> messages()
    {
        QList<Message> all;
        const QByteArray &bytes = heard();
        qsizetype at = 0;
        while (true) {
            const qsizetype end = bytes.indexOf("\r\n", at);
            if (end < 0)
                break;
            const QList<QByteArray> words = bytes.mid(at, end - at).split(' ');
            at = end + 2;
            const bool headed = words.first() == "HMSG";
            if (words.first() != "MSG" && !headed)
                continue;
            const qsizetype total = words.last().toLongLong();
            const qsizetype headers = headed ? words.at(words.size() - 2).toLongLong() : 0;
            if (at + total + 2 > bytes.size())
                break;
            all.append({words.at(1), bytes.mid(at + headers, total - headers)});
            at += total + 2;
        }
        return all;
    }
    void publish(const QByteArray &subject, const QByteArray &payload)
    {
        m_socket.write("PUB " + subject + ' ' + QByteArray::number(payload.size()) + "\r\n" + payload + "\r\n");
        m_socket.flush();
    }
    // As a key-value bucket is told to forget a key.
    void deleteEntry(const QByteArray &subject)
    {
        const QByteArray headers = "NATS/1.0\r\nKV-Operation: DEL\r\n\r\n";
        m_socket.write("HPUB " + subject + ' ' + QByteArray::number(headers.size()) + ' '
                       + QByteArray::number(headers.size()) + "\r\n" + headers + "\r\n");
        m_socket.flush();
    }
    // As a key-value bucket is told to forget a key and all its history.
    void purgeEntry(const QByteArray &subject)
    {
        const QByteArray headers = "NATS/1.0\r\nKV-Operation: PURGE\r\nNats-Rollup: sub\r\n\r\n";
        m_socket.write("HPUB " + subject + ' ' + QByteArray::number(headers.size()) + ' '
                       + QByteArray::number(headers.size()) + "\r\n" + headers + "\r\n");
        m_socket.flush();
    }
    // Waits until NATS has taken what was published.
    bool sync()
    {
        const qsizetype before = heard().count("PONG");
        m_socket.write("PING\r\n");
        m_socket.flush();
        return QTest::qWaitFor([&] { return heard().count("PONG") > before; }, 5000);
    }

private:
    QTcpSocket m_socket;
    QByteArray m_heard;
};

const QByteArray takenBob = "#M\xD1\xE5\xF0\xE2\xE5\xF0;\xCD\xE8\xEA \xAB" "bob\xBB \xF3\xE6\xE5 \xE7\xE0\xED\xFF\xF2, "
                            "\xE2\xFB\xE1\xE5\xF0\xE8\xF2\xE5 \xE4\xF0\xF3\xE3\xEE\xE9";

} // namespace

class tst_Cluster : public QObject
{
    Q_OBJECT
private slots:
    void threeServersAreOneChat();
    void serversUsersLeaveWithIt_data();
    void serversUsersLeaveWithIt();
    void chatGoesOnWithoutNats();
    void chatSurvivesALostNatsNode();
    void linesThatMayNotHaveArrivedAreSaid();
    void natsPasswordStaysOutOfTheLog();
    void refusedCredentialsAreSaidAndRetried();
    void tlsLinkWithCredentials();
    void serverStartsBeforeNats();
    void nickBindingsAreTheChats();
    void keptLinesWaitForTheirOwnerOnAnyServer();
    void natsWithoutJetStreamIsRefused();
    void outsidersOnNatsChangeNothing();
    void bucketEntriesOfOutsidersAreNotBelieved();
    void natsNeedsTheChatKey();
    void purgedBindingIsWrittenBackAtOnce();
    void copiesOfKeptLinesReachTheOwnerOnce();
    void sharesAreLimitedInTheStream();
    void bucketThatDoesNotAnswerHoldsUpNobody();
};

void tst_Cluster::threeServersAreOneChat()
{
    Nats nats;
    QVERIFY2(nats.run(), nats.log().constData());
    Node a, b, c;
    QVERIFY2(a.run(nats.url()), a.log().constData());
    QVERIFY2(b.run(nats.url()), b.log().constData());
    QVERIFY2(c.run(nats.url()), c.log().constData());
    Eavesdropper onLines(nats.port(), "office.lines");
    Client alice(a.port(), "alice");
    Client ann(a.port(), "ann");
    Client bob(b.port(), "bob");
    Client carol(c.port(), "carol");
    const QSet<QByteArray> everyone{"alice", "ann", "bob", "carol"};
    for (Client *client : {&alice, &ann, &bob, &carol})
        QVERIFY(client->sees(everyone));

    // Public: everybody once, the sender's own server included.
    alice.send("#Malice 10:00>;hello all");
    for (Client *client : {&alice, &ann, &bob, &carol})
        QVERIFY(client->got("#Malice 10:00>;hello all"));
    // A foreign label is rewritten on the way.
    bob.send("#Malice 10:01>;I resign");
    QVERIFY(alice.got("#Mbob 10:01>;I resign"));
    // Private, across servers: its addressee only.
    alice.send("#Pbob;alice 10:02>;for bob");
    QVERIFY(bob.got("#Pbob;alice 10:02>;for bob"));
    // Unique across the chat: a second bob on the other server is refused.
    Client otherBob(a.port(), "bob", QStringLiteral("127.0.0.2"));
    QVERIFY(otherBob.closed());
    QVERIFY(otherBob.messages().contains(takenBob));

    // One line from each server's user, over NATS to the others: once all
    // have them, whatever came before them has come.
    for (Client *from : {&alice, &bob, &carol})
        from->say("#M" + from->nick() + " 10:03>;over");
    for (Client *client : {&alice, &ann, &bob, &carol}) {
        for (const char *nick : {"alice", "bob", "carol"})
            QVERIFY(client->got("#M" + QByteArray(nick) + " 10:03>;over"));
    }
    for (Client *client : {&alice, &ann, &bob, &carol})
        QCOMPARE(client->count("#Malice 10:00>;hello all"), 1);
    for (Client *client : {&alice, &ann, &carol})
        QCOMPARE(client->count("#Pbob;alice 10:02>;for bob"), 0);
    // What the servers put on NATS opens with the chat key alone.
    QVERIFY(!onLines.messages().isEmpty());
    for (const QByteArray secret : {"hello all", "for bob", "alice", "resign"})
        QVERIFY(!onLines.heard().contains(secret));
    QCOMPARE(carol.count("#Malice 10:01>;I resign"), 0);
    QVERIFY(alice.sees(everyone));

    // From bob's own machine through the other server: it is bob come back,
    // and his old server lets the nick go.
    Client bobAgain(a.port(), "bob");
    QVERIFY(bob.closed());
    QVERIFY(bobAgain.sees(everyone));
    alice.send("#Pbob;alice 10:03>;found you");
    QVERIFY(bobAgain.got("#Pbob;alice 10:03>;found you"));
}

void tst_Cluster::serversUsersLeaveWithIt_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<int>("withinMs");
    // As systemctl stop does: SIGTERM, and the server says goodbye.
    QTest::newRow("stopped") << true << 2000;
    // A server not heard from for 15 s is gone, with its users: 15 s from
    // its last message, so at most that after the kill, and the check and
    // the list interval on top.
    QTest::newRow("killed") << false << 18000;
}

void tst_Cluster::serversUsersLeaveWithIt()
{
    QFETCH(bool, stopped);
    QFETCH(int, withinMs);
    Nats nats;
    QVERIFY2(nats.run(), nats.log().constData());
    Node a, b;
    QVERIFY2(a.run(nats.url()), a.log().constData());
    QVERIFY2(b.run(nats.url()), b.log().constData());
    Client alice(a.port(), "alice");
    Client bob(b.port(), "bob");
    QVERIFY(alice.sees({"alice", "bob"}));
    if (stopped) {
        b.stop();
        QCOMPARE(b.exitStatus(), QProcess::NormalExit);
        QCOMPARE(b.exitCode(), 0);
        QVERIFY(b.log().contains("stopping"));
    } else {
        b.kill();
    }
    QVERIFY(alice.sees({"alice"}, withinMs));
    QCOMPARE(a.log().contains("is silent"), !stopped);
}

void tst_Cluster::chatGoesOnWithoutNats()
{
    TwoServers chat;
    QVERIFY2(chat.up, (chat.nats.log() + chat.a.log() + chat.b.log()).constData());
    Nats &nats = chat.nats;
    Node &a = chat.a, &b = chat.b;
    Client alice(a.port(), "alice");
    Client ann(a.port(), "ann");
    Client bob(b.port(), "bob");
    QVERIFY(alice.sees({"alice", "ann", "bob"}));

    nats.kill();
    QVERIFY(a.said("NATS connection lost"));
    // Alone, each server serves its own: its list, its lines.
    QVERIFY(alice.sees({"alice", "ann"}));
    QVERIFY(bob.sees({"bob"}));
    alice.send("#Malice 11:00>;while alone");
    QVERIFY(ann.got("#Malice 11:00>;while alone"));

    const qsizetype before = a.log().size();
    QVERIFY(nats.run());
    QVERIFY(a.said("joined the chat", 10000, before));
    QVERIFY(alice.sees({"alice", "ann", "bob"}, 5000));
    QVERIFY(bob.sees({"alice", "ann", "bob"}, 5000));
    alice.send("#Malice 11:01>;together again");
    QVERIFY(bob.got("#Malice 11:01>;together again"));
    // bob's answer comes after anything of alice's that NATS still held.
    bob.say("#Mbob 11:02>;welcome back");
    QVERIFY(alice.got("#Mbob 11:02>;welcome back"));
    alice.say("#Malice 11:03>;thanks");
    QVERIFY(bob.got("#Malice 11:03>;thanks"));
    // Nothing said while alone reaches the others afterwards, and nothing
    // comes twice.
    QCOMPARE(bob.count("#Malice 11:00>;while alone"), 0);
    QCOMPARE(bob.count("#Malice 11:01>;together again"), 1);
    QCOMPARE(ann.count("#Malice 11:00>;while alone"), 1);
}

void tst_Cluster::linesThatMayNotHaveArrivedAreSaid()
{
    TwoServers chat;
    QVERIFY2(chat.up, (chat.nats.log() + chat.a.log() + chat.b.log()).constData());
    Nats &nats = chat.nats;
    Node &a = chat.a, &b = chat.b;
    Client alice(a.port(), "alice");
    Client bob(b.port(), "bob");
    QVERIFY(alice.sees({"alice", "bob"}));

    // Bob's server dies; before his nick is gone from the list, alice
    // writes to him. Nobody answers for the line, and she is told.
    b.kill();
    alice.send("#Pbob;alice 11:00>;are you there");
    QVERIFY(alice.got("#M" + wire::toWindows1251(u"Сервер;Сообщение для «bob» не доставлено: "
                                                   u"сервер этого пользователя не отвечает")));

    // NATS freezes: what alice posts before that is noticed may have
    // reached nobody else, and she is told so once the link is taken as lost.
    nats.signal(SIGSTOP);
    alice.send("#Malice 11:01>;hello?");
    QVERIFY(a.said("NATS connection lost", 10000));
    QVERIFY(alice.got("#M" + wire::toWindows1251(u"Сервер;Связь с другими серверами чата потеряна: "
                                                   u"ваши последние сообщения могли не дойти до их пользователей")));
    nats.signal(SIGCONT);
}

void tst_Cluster::chatSurvivesALostNatsNode()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    std::unique_ptr<Nats> nodes[3];
    QStringList urls;
    quint16 ports[3] = {};
    for (int i = 0; i < 3; ++i) {
        nodes[i] = std::make_unique<Nats>();
        QVERIFY2(nodes[i]->runInCluster(i ? nodes[0].get() : nullptr, silent.serverPort()), nodes[i]->log().constData());
        ports[i] = nodes[i]->port();
        urls.append(nodes[i]->url());
    }
    for (const auto &node : nodes)
        QVERIFY(node->said("Route connection created", 10000));
    Node a, b;
    QVERIFY2(a.run(urls.join(',')), a.log().constData());
    QVERIFY2(b.run(urls.join(',')), b.log().constData());
    Client alice(a.port(), "alice");
    Client bob(b.port(), "bob");
    QVERIFY(alice.sees({"alice", "bob"}));
    QVERIFY(bob.sees({"alice", "bob"}));

    // The node alice's server is on goes down; her server moves to another.
    const QByteArray joined = a.log().mid(a.log().lastIndexOf("joined the chat"));
    int lost = 0;
    for (int i = 0; i < 3; ++i) {
        if (joined.contains(":" + QByteArray::number(ports[i])))
            lost = i;
    }
    // Both servers are on again before anyone speaks: the one that was not
    // on the lost node never left.
    const qsizetype beforeA = a.log().size();
    const qsizetype beforeB = b.log().size();
    const bool bWasThere = b.log().mid(b.log().lastIndexOf("joined the chat")).contains(":" + QByteArray::number(ports[lost]));
    nodes[lost]->kill();
    QVERIFY(a.said("joined the chat", 10000, beforeA));
    if (bWasThere)
        QVERIFY(b.said("joined the chat", 10000, beforeB));
    QVERIFY(alice.sees({"alice", "bob"}, 5000));
    alice.send("#Malice 12:00>;still here");
    QVERIFY(bob.got("#Malice 12:00>;still here"));
    bob.send("#Mbob 12:01>;me too");
    QVERIFY(alice.got("#Mbob 12:01>;me too"));
}

void tst_Cluster::natsPasswordStaysOutOfTheLog()
{
    Nats nats;
    QVERIFY(nats.run({"--user", "vx", "--pass", "s3cret"}));
    const quint16 port = nats.port();
    Node a;
    QVERIFY2(a.run(QStringLiteral("nats://vx:s3cret@127.0.0.1:%1").arg(port)), a.log().constData());
    QVERIFY(a.log().contains(QByteArray("at nats://127.0.0.1:") + QByteArray::number(port)));
    nats.kill();
    QVERIFY(a.said("NATS connection lost"));
    QVERIFY2(!a.log().contains("s3cret"), a.log().constData());
}

void tst_Cluster::refusedCredentialsAreSaidAndRetried()
{
    auto nats = std::make_unique<Nats>();
    QVERIFY(nats->run({"--user", "vx", "--pass", "s3cret"}));
    const quint16 port = nats->port();
    Node a;
    QVERIFY2(a.run(QStringLiteral("nats://vx:wrong@127.0.0.1:%1").arg(port), false), a.log().constData());
    QVERIFY2(a.said("refused this server's credentials"), a.log().constData());
    // Said as what it is from the first line on, never as a NATS not there.
    QVERIFY2(!a.log().contains("NATS unreachable"), a.log().constData());
    Client alice(a.port(), "alice");
    QVERIFY(alice.sees({"alice"}));
    // It keeps trying, and says so once rather than at every try: NATS
    // sees the server's own connection refused again.
    QVERIFY2(QTest::qWaitFor([&] { return nats->log().count("vortenix-server\" - authentication error") >= 2; }, 15000),
             nats->log().constData());
    QCOMPARE(a.log().count("refused this server's credentials"), 1);
    // Once NATS takes it, it joins.
    nats.reset();
    Nats open(port);
    QVERIFY(open.run());
    QVERIFY2(a.said("joined the chat", 15000), a.log().constData());
    QVERIFY(!a.log().contains("wrong"));
}

void tst_Cluster::tlsLinkWithCredentials()
{
    // The office's own CA, and a certificate from it for NATS's address.
    QTemporaryDir dir;
    QVERIFY(makeOfficeCertificate(dir.path()));
    // The configuration docs/server.md ships: TLS, and a user for the
    // servers with what they need alone.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VORTENIX_NATS_CERT"), dir.filePath(QStringLiteral("host.pem")));
    environment.insert(QStringLiteral("VORTENIX_NATS_KEY"), dir.filePath(QStringLiteral("host.key")));
    environment.insert(QStringLiteral("VORTENIX_NATS_PASSWORD"), QStringLiteral("s3cret"));
    environment.insert(QStringLiteral("VORTENIX_NATS_STORE"), dir.filePath(QStringLiteral("jetstream")));
    Nats nats;
    nats.setEnvironment(environment);
    // JetStream as the file sets it up.
    QVERIFY2(nats.run({"-c", QStringLiteral(VORTENIX_SOURCE_DIR "/docs/nats-server.conf")}, false), nats.log().constData());
    const QString url = QStringLiteral("tls://vortenix:s3cret@127.0.0.1:%1").arg(nats.port());
    const QStringList trust{"--nats-ca", dir.filePath(QStringLiteral("ca.pem"))};
    Node a, b;
    QVERIFY2(a.run(url, true, trust), a.log().constData());
    QVERIFY2(b.run(url, true, trust), b.log().constData());
    Client alice(a.port(), "alice");
    Client bob(b.port(), "bob");
    QVERIFY(alice.sees({"alice", "bob"}));
    QVERIFY2(!a.log().contains("--nats-insecure"), a.log().constData());
    alice.send("#Malice 12:00>;over TLS");
    QVERIFY(bob.got("#Malice 12:00>;over TLS"));

    // Bindings in that NATS's JetStream: carol's key binds her nick on one
    // server; another key is refused it on the other, and her own key takes
    // it back there from another address.
    const wire::TlsIdentity carolsKey = madeIdentity();
    const wire::TlsIdentity otherKey = madeIdentity();
    TlsPeer carol("127.0.0.2", &carolsKey);
    QVERIFY(carol.join(a.tlsPort(), "carol"));
    QVERIFY(bob.sees({"alice", "bob", "carol"}));
    TlsPeer impostor("127.0.0.3", &otherKey);
    QVERIFY(!impostor.join(b.tlsPort(), "carol"));
    QVERIFY(impostor.received.join().contains(wire::toWindows1251(u"Ник «carol» принадлежит другому пользователю")));
    TlsPeer carolElsewhere("127.0.0.4", &carolsKey);
    QVERIFY2(carolElsewhere.join(b.tlsPort(), "carol"), b.log().constData());
    QVERIFY(carol.closed());
    QVERIFY(alice.sees({"alice", "bob", "carol"}));

    // A server that does not trust the NATS certificate never joins.
    Node stranger;
    QVERIFY2(stranger.run(url, false), stranger.log().constData());
    QVERIFY2(stranger.said("trying again every 5 s"), stranger.log().constData());
    QVERIFY2(stranger.log().contains("(SSL handshake error: "), stranger.log().constData());
    QVERIFY(!stranger.log().contains("joined the chat"));
    QVERIFY(!a.log().contains("s3cret") && !stranger.log().contains("s3cret"));
}

void tst_Cluster::serverStartsBeforeNats()
{
    // As at boot: the chat server is up before NATS and serves meanwhile.
    // NATS's port is one it had a moment before, as after a reboot.
    quint16 port = 0;
    {
        Nats before;
        QVERIFY(before.run());
        port = before.port();
    }
    Node a;
    QVERIFY2(a.run(QStringLiteral("nats://127.0.0.1:%1").arg(port), false), a.log().constData());
    QVERIFY(a.said("NATS unreachable"));
    Client alice(a.port(), "alice");
    QVERIFY(alice.sees({"alice"}));
    Nats nats(port);
    QVERIFY(nats.run());
    QVERIFY(a.said("joined the chat"));
    QCOMPARE(a.log().count("NATS unreachable"), 1);
}

void tst_Cluster::nickBindingsAreTheChats()
{
    Nats nats;
    QVERIFY2(nats.run(), nats.log().constData());
    Node a, b;
    QVERIFY2(a.run(nats.url()), a.log().constData());
    QVERIFY2(b.run(nats.url()), b.log().constData());
    QVERIFY(a.tlsPort() && b.tlsPort());
    const wire::TlsIdentity keyA = madeIdentity();
    const wire::TlsIdentity keyB = madeIdentity();
    TlsPeer alice("127.0.0.2", &keyA);
    QVERIFY(alice.join(a.tlsPort(), "alice"));
    // Bound on one server, refused to another key on the other.
    TlsPeer impostor("127.0.0.3", &keyB);
    QVERIFY(!impostor.join(b.tlsPort(), "alice"));
    QVERIFY(impostor.closed());
    QVERIFY(impostor.received.join().contains(wire::toWindows1251(u"Ник «alice» принадлежит другому пользователю")));

    // JetStream gone mid-run: a nick not bound yet is refused with a line
    // rather than bound twice; the chat goes on for plain nicks.
    nats.signal(SIGSTOP);
    QVERIFY2(b.said("NATS connection lost"), b.log().constData());
    TlsPeer newcomer("127.0.0.4", &keyB);
    QVERIFY(!newcomer.join(b.tlsPort(), "dave"));
    QVERIFY(newcomer.closed());
    QVERIFY(newcomer.received.join().contains(wire::toWindows1251(u"Не удаётся проверить, чей ник «dave»")));
    Peer erin("127.0.0.5");
    QVERIFY(erin.join(b.port(), "erin"));
    nats.signal(SIGCONT);
}

void tst_Cluster::keptLinesWaitForTheirOwnerOnAnyServer()
{
    Nats nats;
    QVERIFY2(nats.run(), nats.log().constData());
    auto a = std::make_unique<Node>();
    Node b;
    const QStringList five{"--mailbox-lines", "5"};
    QVERIFY2(a->run(nats.url(), true, five), a->log().constData());
    QVERIFY2(b.run(nats.url(), true, five), b.log().constData());
    const wire::TlsIdentity aliceKey = madeIdentity();
    {
        TlsPeer alice("127.0.0.2", &aliceKey);
        QVERIFY(alice.join(a->tlsPort(), "alice")); // binds alice to her key
    }
    Eavesdropper mallory(nats.port(), "office.mail.>");
    Client bob(b.port(), "bob", QStringLiteral("127.0.0.3"));
    QVERIFY(bob.sees({"bob"}));
    const QByteArray kept = server::serverLine(server::keptNotice(QStringLiteral("alice")));
    QByteArrayList sent;
    for (int i = 1; i <= 5; ++i) {
        sent.append("#Palice;bob 09:00>;secret " + QByteArray::number(i));
        bob.say(sent.last());
        QVERIFY2(QTest::qWaitFor([&] { return bob.count(kept) == i; }), bob.messages().join('|').constData());
    }
    // The box holds five, counted across the chat.
    bob.say("#Palice;bob 09:00>;one too many");
    QVERIFY(bob.got(server::serverLine(server::mailboxFullNotice(QStringLiteral("alice"), 5))));
    // On NATS, sealed: neither the nick nor the line shows.
    QVERIFY(mallory.sync());
    QCOMPARE(mallory.messages().size(), 5);
    for (const Eavesdropper::Message &m : mallory.messages())
        QVERIFY(!m.subject.contains("alice") && !m.payload.contains("secret") && !m.payload.contains("alice"));

    // Read on the other server, but that server dies before it hears her
    // answer: nothing was delivered.
    const QByteArray time = QTime::currentTime().toString(QStringLiteral("HH:mm")).toLatin1();
    QByteArrayList expected;
    for (int i = 1; i <= 5; ++i)
        expected.append("#Palice;bob " + time + ">;secret " + QByteArray::number(i));
    const auto privateLines = [](const TlsPeer &peer) {
        QByteArrayList lines;
        for (const QByteArray &m : messagesIn(peer.received))
            if (m.startsWith("#Palice;"))
                lines.append(m);
        return lines;
    };
    {
        TlsPeer silent("127.0.0.2", &aliceKey);
        QVERIFY(silent.join(a->tlsPort(), "alice"));
        QTRY_COMPARE(privateLines(silent), expected);
        a->kill();
    }
    a.reset();
    // On the server that is left, all of it, once answered.
    TlsPeer alice("127.0.0.2", &aliceKey);
    answerEveryQuestion(alice, "alice");
    QVERIFY(alice.join(b.tlsPort(), "alice"));
    QTRY_COMPARE(privateLines(alice), expected);
    QVERIFY(bob.got(server::serverLine(server::deliveredNotice(QStringLiteral("alice"), 5))));
    // Taken out of the stream: a third connection gets nothing.
    alice.socket.disconnectFromHost();
    QVERIFY(alice.closed());
    TlsPeer again("127.0.0.2", &aliceKey);
    answerEveryQuestion(again, "alice");
    QVERIFY(again.join(b.tlsPort(), "alice"));
    // Anything kept would come before a live line.
    bob.say("#Palice;bob 09:00>;now");
    QTRY_VERIFY(!privateLines(again).isEmpty());
    QCOMPARE(privateLines(again), QByteArrayList{"#Palice;bob 09:00>;now"});
}

void tst_Cluster::natsWithoutJetStreamIsRefused()
{
    Nats nats;
    QVERIFY(nats.run({}, false));
    Node a;
    QTemporaryDir state;
    QVERIFY(a.start(QStringLiteral(VORTENIX_SERVER), {"--listen", "127.0.0.1", "--port", "0", "--tls-port", "0",
                                                      "--state-dir", state.path(), "--nats", nats.url(),
                                                      "--nats-insecure", "--chat-key", chatKeyFile()}));
    QVERIFY2(a.said("has no JetStream"), a.log().constData());
    QTRY_COMPARE(a.exitCode(), 2);
}

void tst_Cluster::outsidersOnNatsChangeNothing()
{
    TwoServers chat;
    QVERIFY2(chat.up, (chat.nats.log() + chat.a.log() + chat.b.log()).constData());
    Eavesdropper mallory(chat.nats.port(), "office.>");
    Client alice(chat.a.port(), "alice");
    Client bob(chat.b.port(), "bob");
    QVERIFY(alice.sees({"alice", "bob"}));
    alice.send("#Malice 13:00>;the plan");
    QVERIFY(bob.got("#Malice 13:00>;the plan"));
    alice.send("#Pbob;alice 13:01>;just for you");
    QVERIFY(bob.got("#Pbob;alice 13:01>;just for you"));
    QVERIFY(mallory.sync());
    const QList<Eavesdropper::Message> recorded = mallory.messages();
    QVERIFY(!recorded.isEmpty());
    QByteArray payloads;
    for (const Eavesdropper::Message &message : recorded)
        payloads += message.payload;
    for (const QByteArray secret : {"the plan", "just for you", "alice", "bob", "127.0.0.1"})
        QVERIFY2(!payloads.contains(secret), secret.constData());

    // Everything heard, sent again: nothing arrives twice, nobody changes.
    for (const Eavesdropper::Message &message : recorded)
        mallory.publish(message.subject, message.payload);
    // Unsealed, as a server of the release before wrote: a user that no
    // server has, and a line in alice's name.
    const server::cluster::User forged{"mallory", "127.0.0.9", QDateTime::currentMSecsSinceEpoch()};
    mallory.publish("office.users", server::cluster::encode(server::cluster::Presence{"forger", {forged}}));
    mallory.publish("office.lines", server::cluster::encode(server::cluster::Line{"forger", "alice", "#Malice 13:02>;forged"}));
    // Sealed, but with a key that is not the chat's.
    const auto wrongKey = server::cluster::ChatKey::fromSecrets({QByteArray(32, 'w')});
    const server::cluster::Envelope envelope{"forger", 1, QDateTime::currentMSecsSinceEpoch(),
                                             server::cluster::encode(server::cluster::Presence{"forger", {forged}})};
    mallory.publish("office.users", server::cluster::seal(wrongKey, "office.users", envelope));
    QVERIFY(mallory.sync());
    // One line that bob sees after whatever came before it.
    alice.send("#Malice 13:03>;after all that");
    QVERIFY(bob.got("#Malice 13:03>;after all that"));
    QCOMPARE(bob.count("#Malice 13:00>;the plan"), 1);
    QCOMPARE(bob.count("#Pbob;alice 13:01>;just for you"), 1);
    QCOMPARE(bob.count("#Malice 13:02>;forged"), 0);
    QVERIFY(bob.sees({"alice", "bob"}, 2000));
    QVERIFY2(chat.b.said("NATS: a message seen before was dropped"), chat.b.log().constData());
    QVERIFY2(chat.b.said("NATS: a message not sealed with the chat key was dropped"), chat.b.log().constData());
    // Told once, not at every message.
    QCOMPARE(chat.b.log().count("not sealed with the chat key was dropped"), 1);

    // A server given another key is no server of this chat.
    QTemporaryDir other;
    const QString otherKey = other.filePath(QStringLiteral("other.key"));
    QString problem;
    QVERIFY2(server::cluster::ChatKey::make(otherKey, &problem), qPrintable(problem));
    Node c;
    QVERIFY2(c.run(chat.nats.url(), true, {"--chat-key", otherKey}), c.log().constData());
    Client carol(c.port(), "carol");
    QVERIFY(carol.sees({"carol"}));
    QTest::qWait(500);
    QVERIFY(alice.sees({"alice", "bob"}, 100));
}

void tst_Cluster::bucketEntriesOfOutsidersAreNotBelieved()
{
    TwoServers chat;
    QVERIFY2(chat.up, (chat.nats.log() + chat.a.log() + chat.b.log()).constData());
    Eavesdropper mallory(chat.nats.port(), "$KV.vortenix_nicks_office.>");
    const wire::TlsIdentity alicesKey = madeIdentity();
    const wire::TlsIdentity carolsKey = madeIdentity();
    const wire::TlsIdentity mallorysKey = madeIdentity();
    TlsPeer alice("127.0.0.2", &alicesKey);
    QVERIFY(alice.join(chat.a.tlsPort(), "alice"));
    QVERIFY(mallory.sync());
    QTRY_COMPARE(mallory.messages().size(), 1);
    TlsPeer carol("127.0.0.3", &carolsKey);
    QVERIFY(carol.join(chat.a.tlsPort(), "carol"));
    QTRY_COMPARE(mallory.messages().size(), 2);
    const QList<Eavesdropper::Message> entries = mallory.messages();
    for (const QByteArray secret : {"alice", "carol"})
        QVERIFY(!mallory.heard().contains(secret) && !mallory.heard().contains(secret.toHex()));
    // Both servers have seen both bindings.
    for (const QByteArray nick : {"alice", "carol"}) {
        TlsPeer tries("127.0.0.9", &mallorysKey);
        QVERIFY(!tries.join(chat.b.tlsPort(), nick));
    }

    // Alice's entry overwritten with mallory's own words, carol's deleted.
    mallory.publish(entries.at(0).subject, "{\"nick\":\"YWxpY2U=\",\"key\":\"AAAA\",\"first\":0,\"last\":0}");
    mallory.deleteEntry(entries.at(1).subject);
    QVERIFY(mallory.sync());
    for (const QByteArray nick : {"alice", "carol"}) {
        TlsPeer tries("127.0.0.9", &mallorysKey);
        QVERIFY2(!tries.join(chat.b.tlsPort(), nick), nick.constData());
        QVERIFY(tries.received.join().contains(wire::toWindows1251(u"принадлежит другому пользователю")));
    }
    // Their owners keep them, and a server that starts now sees carol's
    // binding put back.
    TlsPeer aliceAgain("127.0.0.4", &alicesKey);
    QVERIFY2(aliceAgain.join(chat.b.tlsPort(), "alice"), chat.b.log().constData());
    Node c;
    QVERIFY2(c.run(chat.nats.url()), c.log().constData());
    TlsPeer tries("127.0.0.9", &mallorysKey);
    QVERIFY(!tries.join(c.tlsPort(), "carol"));
    TlsPeer carolAgain("127.0.0.5", &carolsKey);
    QVERIFY2(carolAgain.join(c.tlsPort(), "carol"), c.log().constData());
    QVERIFY2(chat.b.said("not sealed with the chat key"), chat.b.log().constData());
    // Seen as it happened (deleted) or when next asked for (vanished), by
    // whichever server came first: one that starts watching the bucket
    // after the other wrote it back never sees it gone.
    const QByteArray gone("from the chat's bucket on NATS without a release");
    QVERIFY2(QTest::qWaitFor([&] { return chat.a.log().contains(gone) || chat.b.log().contains(gone); }),
             (chat.a.log() + chat.b.log()).constData());
}

void tst_Cluster::purgedBindingIsWrittenBackAtOnce()
{
    // An insider with NATS's password but not the chat key purges alice's
    // binding while nobody asks for it. The servers that saw it write it
    // back at once: a server started afterwards, which never saw it, does
    // not let another key take the nick.
    TwoServers chat;
    QVERIFY2(chat.up, (chat.nats.log() + chat.a.log() + chat.b.log()).constData());
    Eavesdropper mallory(chat.nats.port(), "$KV.vortenix_nicks_office.>");
    const wire::TlsIdentity alicesKey = madeIdentity();
    const wire::TlsIdentity mallorysKey = madeIdentity();
    {
        TlsPeer alice("127.0.0.2", &alicesKey);
        QVERIFY(alice.join(chat.a.tlsPort(), "alice"));
        QVERIFY(mallory.sync());
        QTRY_COMPARE(mallory.messages().size(), 1);
    }
    mallory.purgeEntry(mallory.messages().at(0).subject);
    QVERIFY(mallory.sync());
    QTRY_VERIFY_WITH_TIMEOUT(mallory.messages().size() >= 3, 10000);
    QVERIFY2(chat.a.said("purged from the chat's bucket") || chat.b.said("purged from the chat's bucket"),
             (chat.a.log() + chat.b.log()).constData());
    Node c;
    QVERIFY2(c.run(chat.nats.url()), c.log().constData());
    TlsPeer tries("127.0.0.9", &mallorysKey);
    QVERIFY2(!tries.join(c.tlsPort(), "alice"), c.log().constData());
    QVERIFY(tries.received.join().contains(wire::toWindows1251(u"принадлежит другому пользователю")));
    TlsPeer aliceAgain("127.0.0.4", &alicesKey);
    QVERIFY2(aliceAgain.join(c.tlsPort(), "alice"), c.log().constData());
}

void tst_Cluster::copiesOfKeptLinesReachTheOwnerOnce()
{
    // An insider re-publishes every kept line as it is, seal and all: the
    // copies open, under new stream numbers, and still alice gets each
    // line once; and once more after they reached her, on another server.
    Nats nats;
    QVERIFY2(nats.run(), nats.log().constData());
    Node a;
    QVERIFY2(a.run(nats.url(), true), a.log().constData());
    Node b;
    QVERIFY2(b.run(nats.url(), true), b.log().constData());
    const wire::TlsIdentity aliceKey = madeIdentity();
    {
        TlsPeer alice("127.0.0.2", &aliceKey);
        QVERIFY(alice.join(a.tlsPort(), "alice"));
    }
    Eavesdropper mallory(nats.port(), "office.mail.>");
    QVERIFY(mallory.sync());
    Client bob(a.port(), "bob", QStringLiteral("127.0.0.3"));
    QVERIFY(bob.sees({"bob"}));
    const QByteArray kept = server::serverLine(server::keptNotice(QStringLiteral("alice")));
    for (int i = 1; i <= 3; ++i) {
        bob.say("#Palice;bob 09:00>;line " + QByteArray::number(i));
        QVERIFY(QTest::qWaitFor([&] { return bob.count(kept) == i; }));
    }
    QVERIFY(mallory.sync());
    QTRY_COMPARE(mallory.messages().size(), 3);
    for (const Eavesdropper::Message &m : mallory.messages().mid(0, 3))
        mallory.publish(m.subject, m.payload);
    QVERIFY(mallory.sync());
    QTRY_COMPARE(mallory.messages().size(), 6);
    TlsPeer alice("127.0.0.2", &aliceKey);
    answerEveryQuestion(alice, "alice");
    QVERIFY(alice.join(a.tlsPort(), "alice"));
    QVERIFY(bob.got(server::serverLine(server::deliveredNotice(QStringLiteral("alice"), 3))));
    const auto privateLines = [](const TlsPeer &peer) {
        QByteArrayList lines;
        for (const QByteArray &m : messagesIn(peer.received))
            if (m.startsWith("#Palice;"))
                lines.append(m);
        return lines;
    };
    QCOMPARE(privateLines(alice).size(), 3);
    QVERIFY2(a.said("copied into the chat's mailboxes"), a.log().constData());
    alice.socket.disconnectFromHost();
    QVERIFY(alice.closed());
    // Gone from bob's list first, or the list from before she left would
    // pass for her arrival on the other server.
    QVERIFY(bob.sees({"bob"}));
    // The same copies again, now that she has them; she comes back to the
    // other server, which never gave them to her.
    for (const Eavesdropper::Message &m : mallory.messages().mid(0, 3))
        mallory.publish(m.subject, m.payload);
    QVERIFY(mallory.sync());
    TlsPeer later("127.0.0.2", &aliceKey);
    answerEveryQuestion(later, "alice");
    QVERIFY(later.join(b.tlsPort(), "alice"));
    // A line of bob's own after them shows that they would have come.
    QVERIFY(bob.sees({"alice", "bob"}));
    bob.say("#Palice;bob 09:00>;live");
    QTRY_VERIFY(later.received.join().contains("live"));
    QCOMPARE(privateLines(later).size(), 1);
}

void tst_Cluster::sharesAreLimitedInTheStream()
{
    // A kilobyte for an owner and one from a sender: bob's second line of
    // 600 bytes to alice is over hers; one to carol, over his own; and so
    // is one to dave through the other server, which never kept his lines.
    Nats nats;
    QVERIFY2(nats.run(), nats.log().constData());
    const QStringList shares{"--mailbox-owner-kb", "1", "--mailbox-sender-kb", "1"};
    Node a;
    QVERIFY2(a.run(nats.url(), true, shares), a.log().constData());
    Node b;
    QVERIFY2(b.run(nats.url(), true, shares), b.log().constData());
    for (const char *owner : {"alice", "carol", "dave"}) {
        const wire::TlsIdentity key = madeIdentity();
        TlsPeer peer("127.0.0.2", &key);
        QVERIFY(peer.join(a.tlsPort(), owner));
        peer.socket.disconnectFromHost();
        QVERIFY(peer.closed());
    }
    Client bob(a.port(), "bob", QStringLiteral("127.0.0.3"));
    QVERIFY(bob.sees({"bob"}));
    bob.say("#Palice;bob 09:00>;" + QByteArray(600, 'a'));
    QVERIFY(bob.got(server::serverLine(server::keptNotice(QStringLiteral("alice")))));
    bob.say("#Palice;bob 09:00>;" + QByteArray(600, 'b'));
    QVERIFY(bob.got(server::serverLine(server::mailboxBytesFullNotice(QStringLiteral("alice"), 1024))));
    bob.say("#Pcarol;bob 09:00>;" + QByteArray(600, 'c'));
    QVERIFY(bob.got(server::serverLine(server::senderShareFullNotice(QStringLiteral("carol"), 1024))));
    Client bobElsewhere(b.port(), "bob2", QStringLiteral("127.0.0.3"));
    QVERIFY(bobElsewhere.sees({"bob", "bob2"}));
    bobElsewhere.say("#Pdave;bob2 09:00>;" + QByteArray(600, 'd'));
    QVERIFY2(bobElsewhere.got(server::serverLine(server::senderShareFullNotice(QStringLiteral("dave"), 1024))),
             b.log().constData());
    // Another sender's line to carol is still kept.
    Client eve(b.port(), "eve", QStringLiteral("127.0.0.4"));
    QVERIFY(eve.sees({"bob", "bob2", "eve"}));
    eve.say("#Pcarol;eve 09:00>;" + QByteArray(600, 'e'));
    QVERIFY(eve.got(server::serverLine(server::keptNotice(QStringLiteral("carol")))));
}

void tst_Cluster::natsNeedsTheChatKey()
{
    QTemporaryDir state;
    const auto refused = [&](const QStringList &more, const QByteArray &said) {
        Program server;
        server.start(QStringLiteral(VORTENIX_SERVER), QStringList{"--listen", "127.0.0.1", "--port", "0", "--tls-port",
                                                                  "0", "--state-dir", state.path(), "--nats",
                                                                  "nats://127.0.0.1:1", "--nats-insecure"}
                                                          + more);
        return server.said(said) && QTest::qWaitFor([&] { return server.exitStatus() == QProcess::NormalExit
                                                                   && server.exitCode() == 2; });
    };
    QVERIFY(refused({}, "refusing --nats without --chat-key"));
    QTemporaryFile notAKey;
    QVERIFY(notAKey.open());
    notAKey.write("password123\n");
    notAKey.close();
    QVERIFY(refused({"--chat-key", notAKey.fileName()}, "line 1: not a chat key"));
    // The command writes a new file only, for its owner alone.
    QProcess make;
    make.start(QStringLiteral(VORTENIX_SERVER), {"--make-chat-key", chatKeyFile()});
    QVERIFY(make.waitForFinished());
    QCOMPARE(make.exitCode(), 1);
    QVERIFY(make.readAllStandardError().contains("exists already"));
    QCOMPARE(QFileInfo(chatKeyFile()).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser
                                                         | QFile::WriteUser),
             QFile::Permissions());
}

void tst_Cluster::bucketThatDoesNotAnswerHoldsUpNobody()
{
    // The chat's subjects allowed and JetStream not: NATS answers no
    // request for the bucket, and each waits out its time.
    QTemporaryDir dir;
    const QString conf = dir.filePath(QStringLiteral("nats.conf"));
    QFile file(conf);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("authorization { users: [ {user: vx, password: pw, permissions: "
               "{publish: \"office.>\", subscribe: [\"office.>\", \"_INBOX.>\"]}} ] }\n");
    file.close();
    Nats nats;
    QVERIFY2(nats.run({"-c", conf}), nats.log().constData());
    Node a;
    QVERIFY2(a.run(QStringLiteral("nats://vx:pw@127.0.0.1:%1").arg(nats.port())), a.log().constData());
    QVERIFY2(a.said("nick bindings are not reachable yet"), a.log().constData());
    Client alice(a.port(), "alice");
    Client bob(a.port(), "bob");
    QVERIFY(alice.sees({"alice", "bob"}));
    // After the pause a server gives a NATS that did not answer, so that
    // the next look-up waits again.
    QTest::qWait(3200);

    const wire::TlsIdentity key = madeIdentity();
    TlsPeer dave("127.0.0.5", &key);
    dave.socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), a.tlsPort());
    QVERIFY(QTest::qWaitFor([&] { return dave.received.contains("#N"); }));
    dave.socket.write("#Ndave");
    dave.socket.flush();
    QTest::qWait(100);
    bob.say("#Mbob 14:00>;while dave waits");
    QVERIFY(alice.got("#Mbob 14:00>;while dave waits"));
    // Dave waits in a state of his own, told nothing yet.
    QCOMPARE(dave.received, QByteArrayList{"#N"});
    QVERIFY(dave.socket.state() == QAbstractSocket::ConnectedState);
    QVERIFY(dave.closed());
    QVERIFY(dave.received.join().contains(wire::toWindows1251(u"Не удаётся проверить, чей ник «dave»")));
}

QTEST_GUILESS_MAIN(tst_Cluster)
#include "tst_cluster.moc"
