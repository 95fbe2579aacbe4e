// Lines kept for owners who were away, on their way to them: the owners'
// nicks bound to their keys and their boxes filled in the store first, then
// every owner reconnecting, framed over TLS as the chat client does, in a
// storm of 25 every 20 ms. The storm is over once every owner is listed and
// has every line kept for it. Prints how long it took, the lines delivered
// in order, twice or out of order, and the server's peak memory, beside the
// same storm with empty boxes.
//
//   bench_mailboxes [owners] [lines]   default 1000 200
//   BENCH_MODES=one,two                one server (SQLite), two servers through nats-server (JetStream)
//   BENCH_MODES=history                one server, each owner missing that many of the room's lines instead
//   VORTENIX_SERVER=path               another build of the server

#include "arguments.h"
#include "child.h"
#include "office.h"
#include "procstats.h"

#include "server/cluster/chatkey.h"
#include "server/cluster/natstransport.h"
#include "server/rules/nickrules.h"
#include "server/stores/jetstreambindings.h"
#include "server/stores/historystore.h"
#include "server/stores/jetstreammailboxes.h"
#include "server/stores/mailboxes.h"
#include "server/stores/nickbindings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include <cstdio>
#include <thread>

namespace {

QString serverProgram()
{
    return qEnvironmentVariable("VORTENIX_SERVER", QStringLiteral(VORTENIX_SERVER));
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QByteArray ownerNick(int i)
{
    return "o" + QByteArray::number(i);
}

QByteArray keptLine(int owner, int n)
{
    return "#P" + ownerNick(owner) + ";bob 09:00>;a line kept while you were away k" + QByteArray::number(n);
}

// The servers' logs, in files: a pipe nobody reads while the storm runs
// would fill and hold the server up.
QString logOf(const bench::Child *server)
{
    return benchState().filePath(QStringLiteral("server-%1.log").arg(quintptr(server)));
}

void startServer(bench::Child &server, const QStringList &arguments)
{
    QFile::remove(logOf(&server));
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(logOf(&server));
    server.start(serverProgram(), arguments);
    server.mustRun(QStringLiteral("the server"), logOf(&server));
}

QByteArray logText(const bench::Child *server)
{
    QFile file(logOf(server));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Until its log says it listens for TLS.
bool started(bench::Child &server)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000) {
        if (logText(&server).contains("TLS on "))
            return true;
        server.check();
        QThread::msleep(50);
    }
    std::printf("the server did not start:\n%s\n", logText(&server).constData());
    return false;
}

struct Storm
{
    double seconds = 0;
    Office::KeptFigures kept;
    int listed = 0;
    double peakMb = 0;
    std::string dropped;
};

Storm storm(const QList<quint16> &tlsPorts, const QList<bench::Child *> &servers, int owners, int lines)
{
    Storm s;
    {
        Office office(tlsPorts, owners, Office::Wire::Framed, Office::defaultReaders(), lines);
        s.seconds = office.joinedSeconds();
        s.kept = office.keptFigures();
        s.listed = office.complete();
        s.dropped = office.droppedBecause();
        office.reportReaders();
    }
    for (bench::Child *server : servers) {
        server->check();
        s.peakMb = std::max(s.peakMb, peakResidentMb(server->processId()));
        // Why it closed anyone, in its own words.
        int shown = 0;
        for (const QByteArray &line : logText(server).split('\n'))
            if ((qEnvironmentVariableIsSet("BENCH_SERVER_LOG") || line.contains("refusing") || line.contains("dropping")
                 || line.contains("closing") || line.contains("takes")) && shown++ < 40)
                std::printf("  server: %s\n", line.constData());
    }
    return s;
}

void report(const char *title, const Storm &full, const Storm &empty, int owners, int lines)
{
    std::printf("%s\n", title);
    std::printf("  storm of %d owners with %d lines each: %.2f s; lines in order, once: %lld of %lld; twice: %lld; "
                "out of order: %lld; owners with all: %d; listed: %d%s%s\n",
                owners, lines, full.seconds, full.kept.delivered, qint64(owners) * lines, full.kept.duplicated,
                full.kept.outOfOrder, full.kept.complete, full.listed, full.dropped.empty() ? "" : "; dropped: ",
                full.dropped.c_str());
    std::printf("  the same storm, boxes empty: %.2f s\n", empty.seconds);
    std::printf("  server peak resident: %.0f MB, empty boxes %.0f MB: %.0f MB more\n", full.peakMb, empty.peakMb,
                full.peakMb - empty.peakMb);
}

// The storm against one server over the state folder as filled.
Storm stormOnOne(const QString &stateDir, int owners, int lines, const QStringList &extra = {})
{
    bench::Child server;
    const quint16 tlsPort = freePort();
    startServer(server, QStringList{"--listen", "127.0.0.1", "--port", QString::number(freePort()), "--tls-port",
                                    QString::number(tlsPort), "--state-dir", stateDir}
                            + extra);
    if (!started(server))
        std::exit(1);
    const Storm s = storm({tlsPort}, {&server}, owners, lines);
    server.terminate();
    server.waitForFinished();
    return s;
}

// One server: bindings and boxes in its SQLite file, filled before it starts.
Storm oneServer(int owners, int lines)
{
    QTemporaryDir state;
    {
        server::SqliteNickBindings bindings(365);
        server::SqliteMailboxes mailboxes(bindings);
        QString problem;
        const QString file = state.filePath(QStringLiteral("nicks.sqlite"));
        if (!bindings.open(file, &problem) || !mailboxes.prepare(&problem)) {
            std::printf("no store: %s\n", qPrintable(problem));
            std::exit(1);
        }
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < owners; ++i)
            bindings.claim(server::nickKey(ownerNick(i)), {ownerNick(i), Office::keyOf(i), now, now});
        // The boxes in one transaction: keeping each line on its own would
        // wait for the disk two hundred thousand times.
        if (lines > 0) {
            QSqlDatabase fill = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
            fill.setDatabaseName(file);
            fill.open();
            fill.transaction();
            QSqlQuery insert(fill);
            insert.prepare(QStringLiteral("INSERT INTO mailbox (owner, owner_nick, owner_key, sender, line, kept) "
                                          "VALUES (?, ?, ?, ?, ?, ?)"));
            for (int i = 0; i < owners; ++i) {
                const QByteArray key = Office::keyOf(i);
                for (int n = 0; n < lines; ++n) {
                    insert.addBindValue(server::nickKey(ownerNick(i)));
                    insert.addBindValue(ownerNick(i));
                    insert.addBindValue(key);
                    insert.addBindValue(QByteArray("bob"));
                    insert.addBindValue(keptLine(i, n));
                    insert.addBindValue(now);
                    insert.exec();
                }
            }
            fill.commit();
            fill.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    return stormOnOne(state.path(), owners, lines);
}

// One server: the room said `lines` lines since every owner last had one,
// all in its SQLite file before it starts.
Storm oneServerHistory(int owners, int lines)
{
    QTemporaryDir state;
    {
        server::SqliteNickBindings bindings(365);
        server::SqliteHistoryStore history(bindings);
        QString problem;
        if (!bindings.open(state.filePath(QStringLiteral("nicks.sqlite")), &problem) || !history.prepare(&problem)) {
            std::printf("no store: %s\n", qPrintable(problem));
            std::exit(1);
        }
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QHash<QByteArray, qint64> given;
        for (int i = 0; i < owners; ++i) {
            bindings.claim(server::nickKey(ownerNick(i)), {ownerNick(i), Office::keyOf(i), now, now});
            given.insert(Office::keyOf(i), 0);
        }
        QList<server::HistoryStore::Said> said;
        for (int n = 0; n < lines; ++n)
            said.append({n + 1, "bob", "#Mbob 09:00>;a line said while you were away k" + QByteArray::number(n), now});
        if (!history.write(said, given, {std::max(1000, lines), 0})) {
            std::printf("the history could not be written\n");
            std::exit(1);
        }
    }
    return stormOnOne(state.path(), owners, lines, {"--history-replay", QString::number(std::max(1, lines))});
}

// Two servers joined through one nats-server: the boxes in JetStream,
// filled before the servers start, the owners split between them.
Storm twoServers(int owners, int lines)
{
    QTemporaryDir state;
    const quint16 natsPort = freePort();
    bench::Child nats;
    nats.setStandardOutputFile(QProcess::nullDevice());
    nats.setStandardErrorFile(QProcess::nullDevice());
    nats.start(QStringLiteral("nats-server"),
               {"-a", "127.0.0.1", "-p", QString::number(natsPort), "-js", "-sd", state.filePath(QStringLiteral("nats"))});
    nats.mustRun(QStringLiteral("nats-server"));
    QThread::msleep(700);
    nats.check();
    const QString url = QStringLiteral("nats://127.0.0.1:%1").arg(natsPort);
    const QString keyFile = state.filePath(QStringLiteral("chat.key"));
    QProcess::execute(serverProgram(), {"--make-chat-key", keyFile});
    server::NatsTransport::Settings link;
    link.urls = {url};
    link.chat = "bench";
    QString problem;
    link.chatKey = server::cluster::ChatKey::read(keyFile, &problem);
    if (!link.chatKey) {
        std::printf("no chat key: %s\n", qPrintable(problem));
        std::exit(1);
    }
    {
        server::JetStreamNickBindings bindings(link, 365);
        bool noJetStream = false;
        if (!bindings.prepare(&problem, &noJetStream)) {
            std::printf("no bucket: %s\n", qPrintable(problem));
            std::exit(1);
        }
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < owners; ++i)
            bindings.claim(server::nickKey(ownerNick(i)), {ownerNick(i), Office::keyOf(i), now, now});
        // Filled from a few connections at once, each through the store.
        std::vector<std::thread> fillers;
        const int threads = 8;
        for (int t = 0; t < threads; ++t)
            fillers.emplace_back([&, t] {
                server::JetStreamMailboxes mailboxes(link);
                QString why;
                mailboxes.prepare(&why);
                for (int i = t; i < owners; i += threads) {
                    const QByteArray key = Office::keyOf(i);
                    for (int n = 0; n < lines; ++n)
                        mailboxes.keep(server::nickKey(ownerNick(i)), ownerNick(i), key, {0, "bob", keptLine(i, n), now},
                                       lines);
                }
            });
        for (std::thread &t : fillers)
            t.join();
    }
    bench::Child servers[2];
    QList<quint16> tlsPorts;
    for (int s = 0; s < 2; ++s) {
        tlsPorts.append(freePort());
        startServer(servers[s], {"--listen", "127.0.0.1", "--port", QString::number(freePort()), "--tls-port",
                                           QString::number(tlsPorts[s]), "--state-dir",
                                           state.filePath(QStringLiteral("s%1").arg(s)), "--nats", url, "--chat",
                                           "bench", "--nats-insecure", "--chat-key", keyFile});
        if (!started(servers[s]))
            std::exit(1);
    }
    QThread::msleep(1500); // joined
    const Storm s = storm(tlsPorts, {&servers[0], &servers[1]}, owners, lines);
    for (bench::Child &server : servers) {
        server.terminate();
        server.waitForFinished();
    }
    nats.terminate();
    nats.waitForFinished();
    return s;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *usage = "usage: bench_mailboxes [owners] [lines]   (BENCH_MODES=one,two)\n";
    if (const int status = bench::checkArguments(argc, argv, usage, {}); status >= 0)
        return status;
    QCoreApplication app(argc, argv);
    const int owners = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int lines = argc > 2 ? std::atoi(argv[2]) : 200;
    const QStringList modes = qEnvironmentVariable("BENCH_MODES", QStringLiteral("one,two")).split(QLatin1Char(','));
    // The keys first: made once, as users made theirs long ago.
    for (int i = 0; i < owners; ++i)
        Office::keyOf(i);
    if (modes.contains(QStringLiteral("one"))) {
        const Storm full = oneServer(owners, lines);
        const Storm empty = oneServer(owners, 0);
        report("one server, its boxes in SQLite (goal: within 5 s, at most 64 MB more)", full, empty, owners, lines);
    }
    if (modes.contains(QStringLiteral("history"))) {
        const Storm full = oneServerHistory(owners, lines);
        const Storm empty = oneServerHistory(owners, 0);
        report("one server, the room's lines in SQLite (goal: within 5 s, at most 64 MB more)", full, empty, owners,
               lines);
    }
    if (modes.contains(QStringLiteral("two"))) {
        const Storm full = twoServers(owners, lines);
        const Storm empty = twoServers(owners, 0);
        report("two servers through nats-server, the boxes in JetStream (goal: within 8 s, at most 64 MB more)", full,
               empty, owners, lines);
    }
    return 0;
}
