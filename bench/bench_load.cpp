// Load on vortenix-server: N clients on loopback, each posting lines at a
// set rate, each counting what reaches it. Prints delivered of expected,
// lost, duplicated, reads that held more than one message, and the delivery
// latency; then raises the rate until the first merged read or loss.
//
//   bench_load [clients] [seconds] [lines per second] [server gap ms]   default 50 60 1 5
//   bench_load --office | --storm     one server, 1000 clients
//   bench_load [clients] --cluster    two servers joined through nats-server (BENCH_SERVERS=3 for three),
//                                     each server's deliveries and CPU (BENCH_SERVER_ARGS for each server)
//   bench_load --tls                  plain beside TLS and framed TLS: a join storm, then steady chat
//                                     (BENCH_CLIENTS, default 1000; BENCH_SERVER_LOG=prefix)
//   bench_load --peers                the same clients against vortenix-server (plain, TLS, framed),
//                                     inspircd and ngircd where installed, and the one-send floor:
//                                     CPU per delivery at 500 and 1000 clients (BENCH_CLIENTS,
//                                     BENCH_ROUNDS, default 2; BENCH_READERS reader threads, default 3;
//                                     BENCH_PEERS=plain,framed,... only those; BENCH_SERVER_ARGS
//                                     for vortenix-server, e.g. "--framed-wait-ms 80")
//   bench_load --carry                3000 and 5000 clients, plain and framed TLS, the room at its full
//                                     budget (60 lines/s) for 20 s: lost with nobody told, refused and
//                                     told, merged reads, p99, deliveries a second, and the join storm
//                                     (BENCH_CLIENTS; BENCH_WIRES=plain or framed; BENCH_SERVER_ARGS,
//                                     e.g. "--writer-threads 2";
//                                     BENCH_SERVER_CPUS=0,1 runs the server on those cores alone)
//   VORTENIX_SERVER=path              another build of the server, to compare with this one

#include "arguments.h"
#include "child.h"
#include "loadresults.h"
#include "office.h"
#include "procstats.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The server built beside the bench, or another one to compare with it.
QString serverProgram()
{
    // The environment variable is read at run time and wins over the macro of the same name, which
    // is fixed when the bench is built. The fallback applies only when the variable is not set at
    // all.
    return qEnvironmentVariable("VORTENIX_SERVER", QStringLiteral(VORTENIX_SERVER));
}


// One client speaking the protocol on a raw socket: it answers "#N" and
// posts "#M" lines that carry its number, a sequence number and the time
// they were sent.
class LoadClient : public QObject
{
public:
    // The clock, the results and the seen table are kept by reference and shared by all clients of
    // a phase, so they have to outlive the client. phase() ensures this by declaring them before
    // its vector of clients.
    LoadClient(int id, quint16 port, const QElapsedTimer &clock, Results &results, QHash<QByteArray, int> &seen)
        : m_id(id), m_clock(clock), m_results(results), m_seen(seen)
    {
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(&m_socket, &QIODevice::readyRead, this, [this] { onRead(); });
        // Each from a loopback address of its own, as machines on a LAN are,
        // so the server's per-address limit applies as it would there.
        m_socket.bind(QHostAddress(QStringLiteral("127.0.%1.%2").arg(1 + id / 250).arg(1 + id % 250)));
        m_socket.connectToHost(QHostAddress::LocalHost, port);
    }
    // True once the client has answered "#N"; phase() polls this before it starts the traffic.
    bool named() const { return m_named; }
    void post(qint64 sequence)
    {
        const QByteArray key = QByteArray::number(m_id) + ':' + QByteArray::number(sequence);
        m_socket.write("#Mload" + QByteArray::number(m_id) + " 12:00>;" + key + ' '
                       + QByteArray::number(m_clock.nsecsElapsed() / 1000));
        // Hands the line to the kernel now instead of at the next turn of the event loop, so the
        // time written into it stays close to the real moment of sending.
        m_socket.flush();
    }
    // Off while clients join, because the bursts of user lists at that time would otherwise show
    // up as merged reads.
    void count(bool on) { m_counting = on; }

private:
    void onRead()
    {
        // Everything waiting in the socket is taken as one read. That is what makes merging
        // visible: nothing here splits the bytes back into messages.
        const QByteArray read = m_socket.readAll();
        // The name is answered before the counting switch is looked at, since the join happens
        // while counting is still off.
        if (read.startsWith("#N")) {
            m_socket.write("#Nload" + QByteArray::number(m_id));
            m_socket.flush();
            m_named = true;
        }
        // A read holds one message; two run together show a second kind.
        const qsizetype kinds = read.count("#M") + read.count("#U") + read.count("#N") + read.count("#P");
        if (!m_counting)
            return;
        // A merged read still goes on to the lines below, where it adds at most one delivery
        // however many messages it holds.
        if (kinds > 1)
            ++m_results.merged;
        if (!read.startsWith("#M"))
            return;
        // The first semicolon ends the header with name and time. What follows, such as "7:3
        // 1500000", splits into the key and the send time; a line without both fields is not
        // counted as a delivery.
        const qsizetype text = read.indexOf(";");
        const QList<QByteArray> fields = read.mid(text + 1).split(' ');
        if (fields.size() < 2)
            return;
        ++m_results.delivered;
        const QByteArray key = QByteArray::number(m_id) + '/' + fields[0];
        // A missing key starts at 0, so the first copy passes and each further one counts. Three
        // copies of a line give three deliveries and two duplicates.
        if (m_seen[key]++ > 0)
            ++m_results.duplicated;
        // Sender and receiver live in this process and read the same clock, so the difference is
        // the true one-way time through the server, in microseconds, with no clocks to align.
        m_results.latenciesUs.push_back(m_clock.nsecsElapsed() / 1000 - fields[1].toLongLong());
    }

    int m_id;
    const QElapsedTimer &m_clock;
    Results &m_results;
    QHash<QByteArray, int> &m_seen;
    QTcpSocket m_socket;
    bool m_named = false;
    bool m_counting = false;
};

// Lets time pass while the event loop keeps running. The sockets of the bench work on this thread,
// so a plain sleep would stop them from connecting, reading and writing.
void wait(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

// One phase: every client posts `rate` lines a second for `seconds`, spread
// evenly and out of step with each other.
Results phase(quint16 port, int clients, int seconds, double rate)
{
    // The clock, results and seen table come before the clients on purpose: locals are destroyed
    // in reverse order, so the clients go first and leave no dangling references.
    QElapsedTimer clock;
    clock.start();
    Results results;
    QHash<QByteArray, int> seen;
    std::vector<std::unique_ptr<LoadClient>> all;
    for (int i = 0; i < clients; ++i)
        all.push_back(std::make_unique<LoadClient>(i, port, clock, results, seen));
    QElapsedTimer join;
    join.start();
    // Waits at most about 10 s for everybody to be named, then goes on regardless. A client that
    // did not get in still counts in the expected total, so its lines appear as lost.
    while (!std::all_of(all.begin(), all.end(), [](const auto &c) { return c->named(); }) && join.elapsed() < 10000)
        wait(10);
    wait(500); // the last user lists go out
    // Counting starts only after the joins have settled and before the first line is posted.
    for (auto &c : all)
        c->count(true);

    // The product is cut to whole lines: 1 line a second for 60 s gives 60, while 0.25 a second
    // for 10 s gives 2, not 2.5.
    const qint64 perClient = qint64(rate * seconds);
    const double periodMs = 1000.0 / rate;
    qint64 posted = 0;
    const qint64 start = clock.elapsed();
    // The running total also says whose turn it is: the quotient by the number of clients is the
    // line number k, the remainder the client i.
    while (posted < perClient * clients) {
        // Client i posts its k-th line at (k + i / clients) periods.
        const qint64 k = posted / clients;
        const int i = int(posted % clients);
        const double due = start + (double(k) + double(i) / clients) * periodMs;
        // Due times are counted from the start, not from the previous line. A late line therefore
        // goes out at once and does not push back the ones after it, which keeps the overall rate.
        while (clock.elapsed() < due)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
        all[size_t(i)]->post(k);
        ++posted;
    }
    wait(2000); // what is still on its way
    // Each line is expected back at every client, its sender included: 50 clients posting 60 lines
    // each make 3000 lines and 150000 expected deliveries.
    results.expected = posted * clients;
    return results;
}

// A join storm: `clients` connect 25 at a time every 20 ms, each answering
// "#N" at once, and each counts the user-list bytes it gets until its list
// holds everybody.
double joinStorm(quint16 port, int clients, qint64 serverPid)
{
    // The read handler keeps a raw pointer to its Joiner, so each one is allocated on its own: the
    // vector may grow and move its pointers, but a Joiner stays where it is.
    struct Joiner
    {
        QTcpSocket socket;
        qint64 listBytes = 0;
        bool complete = false;
        qsizetype mostSeen = 0;
    };
    std::vector<std::unique_ptr<Joiner>> all;
    // The same server may have been through earlier storms, so only the difference from this
    // reading belongs to the present one.
    const double cpuBefore = cpuSeconds(serverPid);
    QElapsedTimer clock;
    clock.start();
    int complete = 0;
    for (int i = 0; i < clients; ++i) {
        all.push_back(std::make_unique<Joiner>());
        Joiner *j = all.back().get();
        j->socket.bind(QHostAddress(QStringLiteral("127.0.%1.%2").arg(1 + i / 250).arg(1 + i % 250)));
        // The socket is also the context object of the connection, so the handler goes away
        // together with the socket it reads from.
        QObject::connect(&j->socket, &QIODevice::readyRead, &j->socket, [j, i, clients, &complete] {
            const QByteArray read = j->socket.readAll();
            if (read.startsWith("#N")) {
                j->socket.write("#Nstorm" + QByteArray::number(i));
                j->socket.flush();
            }
            // A list may come in more than one read; count every byte of it.
            const qsizetype list = read.indexOf("#U");
            // Counting starts at the first "#U" and from then on takes in later reads too. If a
            // read goes on with a list and has no "#U" of its own, the index is -1 and the clamp
            // to 0 counts the whole read.
            if (list >= 0 || j->listBytes > 0)
                j->listBytes += read.size() - qMax<qsizetype>(0, list);
            // A slow reader gets two lists in one read; any of them counts.
            const auto holdsEveryone = [&] {
                // A list carries one semicolon per user, so it is full when their number equals
                // the number of clients. Splitting on '#' takes that sign away, which is why the
                // parts are tested for a leading 'U'. Only the present read is looked at.
                for (const QByteArray &part : read.mid(list).split('#'))
                    if (part.startsWith('U') && part.count(';') == clients)
                        return true;
                return false;
            };
            // Keeps the longest list seen so far even when it is not full, so that a storm that
            // does not complete can report how far its worst client got.
            for (const QByteArray &part : read.split('#'))
                if (part.startsWith('U'))
                    j->mostSeen = std::max(j->mostSeen, part.count(';'));
            // The flag lets a client count once, though later lists may hold everybody as well.
            // The test on the index has to come before the call, which cuts the read at that
            // index.
            if (!j->complete && list >= 0 && holdsEveryone()) {
                j->complete = true;
                ++complete;
            }
        });
        j->socket.connectToHost(QHostAddress::LocalHost, port);
        // The pause after clients 24, 49 and so on runs the event loop, so earlier joiners get
        // their answers out while new ones arrive. For 1000 clients these 40 pauses alone take at
        // least 800 ms of the measured time.
        if (i % 25 == 24)
            wait(20);
    }
    // The limit of 60 s runs from the start of the storm, so the time spent connecting is part of
    // it.
    while (complete < clients && clock.elapsed() < 60000)
        wait(10);
    // Time and processor use are taken before the tallying and printing below, which are not part
    // of the storm.
    const qint64 took = clock.elapsed();
    const double cpu = cpuSeconds(serverPid) - cpuBefore;
    qint64 bytes = 0;
    int dropped = 0;
    // Starts at the full number and can only fall, so the result is the longest list of the client
    // that was served worst.
    qsizetype fewest = clients;
    for (const auto &j : all)
        fewest = std::min(fewest, j->mostSeen);
    if (complete < clients)
        std::printf("  the most users any list showed the worst-served client: %lld\n", qlonglong(fewest));
    for (const auto &j : all) {
        bytes += j->listBytes;
        // A socket that is not connected at this point counts as dropped, whether it was closed or
        // did not get in. The tally has to come before the aborts below, which disconnect them
        // all.
        if (j->socket.state() != QAbstractSocket::ConnectedState)
            ++dropped;
    }
    std::printf("join storm of %d: every list complete after %.2f s (%d of %d complete), %.3f MB of \"#U\" per "
                "client, %d dropped, server %.2f s of processor, peak %.1f MB resident\n",
                clients, took / 1000.0, complete, clients, double(bytes) / clients / 1e6, dropped,
                cpu, peakResidentMb(serverPid));
    // The next storm may use the same server and tests for an exact number of users. Closing at
    // once and then waiting gives the server time to drop these clients, so they do not swell the
    // next lists.
    for (auto &j : all)
        j->socket.abort();
    wait(500);
    return took / 1000.0;
}


// Listening on port 0 makes the system pick a free port. The probe closes when the function
// returns, which it must, as the server started next has to bind that port itself.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Declared ahead because cluster() prints its results before the definition further down.
void print(const char *title, const Results &r);

// Two servers joined through one nats-server, the clients split between
// them: what one server delivers to its half, and the cost of the way
// across.
int cluster(int clients)
{
    // Two servers unless told: BENCH_SERVERS=3 is an office of three.
    const int asked = qEnvironmentVariableIntValue("BENCH_SERVERS");
    const int count = asked > 1 ? std::min(asked, 8) : 2;
    QTemporaryDir logs;
    const quint16 natsPort = freePort();
    bench::Child nats;
    nats.setStandardErrorFile(logs.filePath(QStringLiteral("nats.log")));
    nats.setStandardOutputFile(QProcess::nullDevice());
    nats.start(QStringLiteral("nats-server"),
               {"-a", "127.0.0.1", "-p", QString::number(natsPort), "-js", "-sd", benchState().path() + "/nats"});
    nats.mustRun(QStringLiteral("nats-server"), logs.filePath(QStringLiteral("nats.log")));
    wait(500);
    const QString url = QStringLiteral("nats://127.0.0.1:%1").arg(natsPort);
    const QString chatKey = logs.filePath(QStringLiteral("chat.key"));
    QProcess::execute(serverProgram(), {"--make-chat-key", chatKey});
    std::vector<std::unique_ptr<bench::Child>> servers;
    // A folder each: a state folder is one server's, and a second server
    // on it is refused by its lock.
    std::vector<std::unique_ptr<QTemporaryDir>> states;
    QList<quint16> ports;
    QStringList serverLogs;
    for (int s = 0; s < count; ++s) {
        servers.push_back(std::make_unique<bench::Child>());
        states.push_back(std::make_unique<QTemporaryDir>());
        ports.append(freePort());
        serverLogs.append(logs.filePath(QStringLiteral("server%1.log").arg(s)));
        servers[size_t(s)]->setStandardErrorFile(serverLogs.last());
        servers[size_t(s)]->setStandardOutputFile(QProcess::nullDevice());
        servers[size_t(s)]->start(serverProgram(),
                                  QStringList{"--listen", "127.0.0.1", "--port", QString::number(ports[s]), "--tls-port",
                                              "0", "--state-dir", states[size_t(s)]->path(), "--nats", url, "--chat",
                                              "bench", "--nats-insecure", "--chat-key", chatKey}
                                      + qEnvironmentVariable("BENCH_SERVER_ARGS").split(QLatin1Char(' '), Qt::SkipEmptyParts));
        servers[size_t(s)]->mustRun(QStringLiteral("server %1 of the cluster").arg(s + 1), serverLogs.last());
    }
    wait(1000);
    std::printf("%d servers and one nats-server, %d clients split among them\n", count, clients);
    // Three reader threads for each server unless told: with three for
    // 6000 clients the readers' own turn over their sockets was half the
    // latency measured.
    const int readers = qEnvironmentVariableIntValue("BENCH_READERS") > 0
                            ? Office::defaultReaders()
                            : std::clamp(3 * count, 3, std::max(3, QThread::idealThreadCount() - 2));
    Office office(ports, clients, Office::Wire::Plain, readers);
    // The main thread's part of a line: only the first server's clients
    // post, so its main thread handles lines from here and every other
    // server's handles the same lines from NATS; each delivers them to as
    // many readers. First, while the room is calm.
    {
        const double rate = 20;
        std::vector<double> before;
        for (const auto &server : servers)
            before.push_back(threadCpuSeconds(server->processId(), server->processId()));
        const Results r = office.chat(rate, 10, 0);
        std::printf("only server 1's clients post, %.0f lines/s for 10 s: delivered %lld of %lld\n", rate,
                    static_cast<long long>(r.delivered), static_cast<long long>(r.expected));
        // Per line let into the room: the refused ones cost the first
        // server a little and never reach the others.
        const double posted = r.readers > 0 ? double(r.delivered) / double(r.readers) : rate * 10;
        std::vector<double> perLineUs;
        for (int s = 0; s < count; ++s)
            perLineUs.push_back(1e6 * (threadCpuSeconds(servers[size_t(s)]->processId(), servers[size_t(s)]->processId())
                                       - before[size_t(s)])
                                / posted);
        std::printf("  main thread CPU per line: from its own client %.0f us (server 1)", perLineUs[0]);
        for (int s = 1; s < count; ++s)
            std::printf("; from NATS %.0f us (server %d, %.2fx)", perLineUs[size_t(s)], s + 1,
                        perLineUs[0] > 0 ? perLineUs[size_t(s)] / perLineUs[0] : 0.0);
        std::printf("\n");
    }
    char title[160];
    for (double total : {20.0, 50.0, 100.0, 150.0}) {
        std::vector<qint64> pids;
        for (const auto &server : servers)
            pids.push_back(server->processId());
        pids.push_back(nats.processId());
        std::vector<double> before;
        for (const qint64 pid : pids)
            before.push_back(cpuSeconds(pid));
        QElapsedTimer wall;
        wall.start();
        const Results r = office.chat(total, 10);
        const double seconds = wall.elapsed() / 1000.0;
        std::snprintf(title, sizeof title, "%d clients on %d servers, %.0f lines/s in all for 10 s", clients, count, total);
        print(title, r);
        std::printf("  within one server p50 %.1f / p99 %.1f ms; across p50 %.1f / p99 %.1f ms\n",
                    Results::percentileOf(r.withinUs, 0.5), Results::percentileOf(r.withinUs, 0.99),
                    Results::percentileOf(r.acrossUs, 0.5), Results::percentileOf(r.acrossUs, 0.99));
        std::printf("  refused and told: %lld lines; lost with nobody told: %lld deliveries; "
                    "senders told their lines missed another server: %lld\n",
                    static_cast<long long>(r.refused), static_cast<long long>(r.lostUntold()),
                    static_cast<long long>(r.missedElsewhereTold));
        for (int s = 0; s < count; ++s)
            std::printf("  server %d: delivered %lld, CPU %.0f %% of a core\n", s + 1,
                        size_t(s) < r.byServer.size() ? static_cast<long long>(r.byServer[size_t(s)]) : 0LL,
                        100.0 * (cpuSeconds(pids[size_t(s)]) - before[size_t(s)]) / seconds);
        std::printf("  nats-server: CPU %.0f %% of a core\n", 100.0 * (cpuSeconds(pids.back()) - before.back()) / seconds);
        office.reportReaders();
        // A figure of servers that are no longer there is no figure.
        for (int s = 0; s < count; ++s) {
            if (servers[size_t(s)]->state() != QProcess::Running) {
                std::fprintf(stderr, "server %d of the cluster is not running any more; its log: %s\n", s + 1,
                             qPrintable(serverLogs[s]));
                logs.setAutoRemove(false);
                return 1;
            }
        }
    }
    for (auto &s : servers) {
        s->kill();
        s->waitForFinished();
    }
    nats.kill();
    nats.waitForFinished();
    return 0;
}

// Shared by the modes that print one block per run. The percentile at 1.0 is the maximum.
void print(const char *title, const Results &r)
{
    std::printf("%s\n  delivered %lld of %lld, lost %lld, duplicated %lld, merged reads %lld\n"
                "  latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                title, r.delivered, r.expected, r.lost(), r.duplicated, r.merged, r.percentile(0.5),
                r.percentile(0.99), r.percentile(1.0));
}

} // namespace

// Plain, TLS as a client offering nothing sees it, and TLS framed as the
// chat client has it, each against a server of its own: a join storm of
// 1000, then 1000 clients at 50 lines a second in all.
int tlsBesidePlain()
{
    struct Figures
    {
        double stormS = 0;
        Results chat;
        double usPerDelivery = 0;
        double residentMb = 0;
    };
    Figures figures[3];
    const char *names[3] = {"plain", "TLS", "framed TLS"};
    const int clients = qEnvironmentVariableIntValue("BENCH_CLIENTS") > 0 ? qEnvironmentVariableIntValue("BENCH_CLIENTS") : 1000;
    for (int tls = 0; tls < 3; ++tls) {
        const quint16 port = freePort();
        const quint16 tlsPort = freePort();
        QTemporaryDir state;
        bench::Child server;
        server.setStandardErrorFile(qEnvironmentVariableIsSet("BENCH_SERVER_LOG")
                                        ? qEnvironmentVariable("BENCH_SERVER_LOG") + QLatin1Char('.') + QString::number(tls)
                                        : QProcess::nullDevice());
        server.start(serverProgram(), {"--listen", "127.0.0.1", "--port", QString::number(port),
                                                       "--tls-port", QString::number(tlsPort), "--state-dir",
                                                       state.path()});
        server.mustRun(QStringLiteral("the %1 server").arg(QString::fromLatin1(names[tls])));
        wait(300);
        Figures &f = figures[tls];
        const double stormCpuBefore = cpuSeconds(server.processId());
        const Office::Wire wire = tls == 0 ? Office::Wire::Plain : tls == 1 ? Office::Wire::Tls : Office::Wire::Framed;
        Office office({tls ? tlsPort : port}, clients, wire);
        f.stormS = office.joinedSeconds();
        std::printf("%s: join storm of %d: every list complete after %.2f s (%d of %d complete, the worst list %lld), "
                    "%.3f MB of \"#U\" per client, %d dropped, server %.2f s of processor\n",
                    names[tls], clients, f.stormS, office.complete(), clients,
                    qlonglong(office.fewestListed()), office.listBytesPerClient() / 1e6, office.dropped(),
                    cpuSeconds(server.processId()) - stormCpuBefore);
        const double cpuBefore = cpuSeconds(server.processId());
        f.chat = office.chat(50, 20);
        const double cpu = cpuSeconds(server.processId()) - cpuBefore;
        // After the chat, when every session has written and most have read.
        f.residentMb = currentResidentMb(server.processId());
        f.usPerDelivery = f.chat.delivered ? 1e6 * cpu / double(f.chat.delivered) : 0.0;
        char title[96];
        std::snprintf(title, sizeof title, "%s: %d clients, 50 lines/s in all for 20 s", names[tls], clients);
        print(title, f.chat);
        server.kill();
        server.waitForFinished();
    }
    const Figures &plain = figures[0];
    const Figures &tls = figures[1];
    const Figures &framed = figures[2];
    std::printf("\n%-34s %12s %12s %12s\n", "", "plain", "TLS", "framed TLS");
    std::printf("%-34s %12.2f %12.2f %12.2f   goal TLS <= 3 s\n", "join storm, s", plain.stormS, tls.stormS, framed.stormS);
    std::printf("%-34s %12lld %12lld %12lld   goal 0\n", "lines lost", qlonglong(plain.chat.lost()),
                qlonglong(tls.chat.lost()), qlonglong(framed.chat.lost()));
    std::printf("%-34s %12lld %12lld %12lld   goal 0\n", "merged reads", qlonglong(plain.chat.merged),
                qlonglong(tls.chat.merged), qlonglong(framed.chat.merged));
    std::printf("%-34s %12.1f %12.1f %12.1f   goal TLS <= 50\n", "p99 latency, ms", plain.chat.percentile(0.99),
                tls.chat.percentile(0.99), framed.chat.percentile(0.99));
    std::printf("%-34s %12.1f %12.1f %12.1f   goal TLS <= 1.5 x plain (%.2f x, framed %.2f x)\n",
                "server CPU a delivery, us", plain.usPerDelivery, tls.usPerDelivery, framed.usPerDelivery,
                plain.usPerDelivery > 0 ? tls.usPerDelivery / plain.usPerDelivery : 0.0,
                plain.usPerDelivery > 0 ? framed.usPerDelivery / plain.usPerDelivery : 0.0);
    std::printf("%-34s %12.1f %12.1f %12.1f   goal <= 64 KB a TLS client above plain (%.0f KB)\n",
                "server resident, MB", plain.residentMb, tls.residentMb, framed.residentMb,
                (tls.residentMb - plain.residentMb) * 1024.0 / clients);
    return 0;
}

namespace {

// A server to put the same clients against, on a port of its own and with a
// configuration of its own, without flood limits.
struct Peer
{
    // The name does three jobs: startPeer() picks the program by it, BENCH_PEERS selects by it,
    // and the result rows are keyed by it.
    const char *name;
    Office::Wire wire;
};

bool startPeer(bench::Child &process, QTemporaryDir &dir, const QByteArray &name, quint16 port, int clients)
{
    if (name == "floor") {
        process.start(QStringLiteral(FLOOR_SERVER), {QString::number(port), QString::number(clients)});
    } else if (name == "inspircd") {
        const QString conf = dir.filePath(QStringLiteral("inspircd.conf"));
        QFile file(conf);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral(
                       "<server name=\"irc.bench\" description=\"bench\" network=\"bench\">\n"
                       "<admin name=\"a\" nick=\"a\" email=\"a@a\">\n"
                       "<bind address=\"127.0.0.1\" port=\"%1\" type=\"clients\">\n"
                       "<connect allow=\"*\" timeout=\"60\" threshold=\"1000000\" pingfreq=\"600\" "
                       "hardsendq=\"16777216\" softsendq=\"1048576\" recvq=\"65536\" localmax=\"1000000\" "
                       "globalmax=\"1000000\" maxconnwarn=\"no\" commandrate=\"1000000\" fakelag=\"no\" useident=\"no\">\n"
                       "<performance softlimit=\"%2\" somaxconn=\"4096\" nouserdns=\"yes\">\n"
                       "<pid file=\"%3/inspircd.pid\">\n"
                       "<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" level=\"none\" target=\"%3/ircd.log\">\n"
                       "<channels users=\"20\" opers=\"60\">\n"
                       "<security hideserver=\"\" userstats=\"Pu\" customversion=\"\" flatlinks=\"no\" hidesplits=\"no\" "
                       "hideulines=\"no\" hidebans=\"no\" maxtargets=\"20\">\n")
                       .arg(port)
                       .arg(clients + 200)
                       .arg(dir.path())
                       .toUtf8());
        file.close();
        process.start(QStringLiteral("inspircd"), {"--nofork", "--runasroot", "--config", conf});
    } else if (name == "ngircd") {
        const QString conf = dir.filePath(QStringLiteral("ngircd.conf"));
        QFile file(conf);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("[Global]\nName = irc.bench\nListen = 127.0.0.1\nPorts = %1\nPidFile = %2/ngircd.pid\n"
                                  "[Limits]\nMaxConnections = 0\nMaxConnectionsIP = 0\nMaxJoins = 0\nPingTimeout = 600\n"
                                  "PongTimeout = 600\n[Options]\nDNS = no\nIdent = no\nPAM = no\n")
                       .arg(port)
                       .arg(dir.path())
                       .toUtf8());
        file.close();
        process.start(QStringLiteral("ngircd"), {"--nodaemon", "--config", conf});
    } else {
        // vortenix-server, its plain port or its TLS port.
        const quint16 other = freePort();
        const bool tls = name != "plain";
        process.start(serverProgram(),
                      QStringList{"--listen", "127.0.0.1", "--port", QString::number(tls ? other : port), "--tls-port",
                                  QString::number(tls ? port : other), "--per-address", "64", "--state-dir", dir.path()}
                          + qEnvironmentVariable("BENCH_SERVER_ARGS").split(QLatin1Char(' '), Qt::SkipEmptyParts));
    }
    if (!process.waitForStarted(5000))
        return false;
    for (int tries = 0; tries < 100; ++tries) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200)) {
            probe.abort();
            return true;
        }
        wait(100);
    }
    return false;
}

// What one server costs a delivery, beside the others, with the same
// clients: a room of `clients` at 50 lines a second in all for 20 s.
int compareWithPeers()
{
    const Peer peers[] = {{"floor", Office::Wire::Plain},    {"plain", Office::Wire::Plain},
                          {"framed", Office::Wire::Framed},  {"TLS", Office::Wire::Tls},
                          {"inspircd", Office::Wire::Irc},   {"ngircd", Office::Wire::Irc}};
    const int rounds = qEnvironmentVariableIntValue("BENCH_ROUNDS") > 0 ? qEnvironmentVariableIntValue("BENCH_ROUNDS") : 2;
    QList<int> sizes{500, 1000};
    if (qEnvironmentVariableIntValue("BENCH_CLIENTS") > 0)
        sizes = {qEnvironmentVariableIntValue("BENCH_CLIENTS")};
    struct Row
    {
        QList<double> us, rss;
        QList<qint64> lost;
        QList<double> p99;
        bool behind = false;
    };
    QMap<QPair<int, QByteArray>, Row> rows;
    const QStringList only = qEnvironmentVariable("BENCH_PEERS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (int round = 0; round < rounds; ++round) {
        for (const int clients : sizes) {
            for (const Peer &peer : peers) {
                if (!only.isEmpty() && !only.contains(QString::fromLatin1(peer.name)))
                    continue;
                QTemporaryDir dir;
                bench::Child process;
                process.setStandardOutputFile(QProcess::nullDevice());
                process.setStandardErrorFile(qEnvironmentVariableIsSet("BENCH_SERVER_LOG")
                                                 ? qEnvironmentVariable("BENCH_SERVER_LOG") + QLatin1Char('.')
                                                       + QString::fromLatin1(peer.name)
                                                 : QProcess::nullDevice());
                const quint16 port = freePort();
                if (!startPeer(process, dir, peer.name, port, clients)) {
                    if (round == 0)
                        std::printf("%s: not started (not installed?)\n", peer.name);
                    process.kill();
                    process.waitForFinished();
                    continue;
                }
                process.mustRun(QString::fromLatin1(peer.name));
                Office office({port}, clients, peer.wire);
                if (office.complete() < clients) {
                    std::printf("%s, %d clients: only %d lists complete, the worst %lld, %d dropped (%s)\n", peer.name,
                                clients, office.complete(), qlonglong(office.fewestListed()), office.dropped(),
                                office.droppedBecause().c_str());
                    process.kill();
                    process.waitForFinished();
                    continue;
                }
                const double cpuBefore = cpuSeconds(process.processId());
                const Results r = office.chat(50, 20);
                const double cpu = cpuSeconds(process.processId()) - cpuBefore;
                Row &row = rows[{clients, QByteArray(peer.name)}];
                row.us.append(r.delivered ? 1e6 * cpu / double(r.delivered) : 0.0);
                row.rss.append(currentResidentMb(process.processId()));
                row.lost.append(r.lost());
                row.p99.append(r.percentile(0.99));
                row.behind = row.behind || office.readers().fellBehind();
                std::printf("round %d, %s, %d clients: %.2f us a delivery, %.1f MB, lost %lld, p99 %.1f ms\n", round + 1,
                            peer.name, clients, row.us.last(), row.rss.last(), qlonglong(r.lost()), row.p99.last());
                office.reportReaders();
                process.kill();
                process.waitForFinished();
            }
        }
    }
    const auto join = [](const auto &values, const char *format) {
        QStringList parts;
        for (const auto &v : values)
            parts.append(QString::asprintf(format, v));
        return parts.join(QStringLiteral(", "));
    };
    std::printf("\nCPU per delivery (us), resident MB, lost, p99 ms; round by round\n");
    for (const int clients : sizes)
        for (const Peer &peer : peers) {
            const auto found = rows.constFind({clients, QByteArray(peer.name)});
            if (found == rows.constEnd())
                continue;
            std::printf("%5d %-9s us %-14s MB %-14s lost %-10s p99 %-14s%s\n", clients, peer.name,
                        qPrintable(join(found->us, "%.2f")), qPrintable(join(found->rss, "%.0f")),
                        qPrintable(join(found->lost, "%lld")), qPrintable(join(found->p99, "%.1f")),
                        found->behind ? "  (readers fell behind)" : "");
        }
    return 0;
}

// A room at its full budget: whether the server carries every line it
// admits, and refuses and tells what it cannot carry.
int carryWhatIsAdmitted()
{
    QList<int> sizes{3000, 5000};
    if (qEnvironmentVariableIntValue("BENCH_CLIENTS") > 0)
        sizes = {qEnvironmentVariableIntValue("BENCH_CLIENTS")};
    const QStringList extra = qEnvironmentVariable("BENCH_SERVER_ARGS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString cpus = qEnvironmentVariable("BENCH_SERVER_CPUS");
    constexpr double roomRate = 60;
    constexpr int seconds = 20;
    std::printf("%-7s %-7s %8s %10s %10s %8s %9s %12s %9s %7s\n", "clients", "wire", "storm s", "untold", "refused",
                "merged", "p99 ms", "deliveries/s", "us each", "MB");
    for (const int clients : sizes) {
        for (const bool framed : {false, true}) {
            const QString wires = qEnvironmentVariable("BENCH_WIRES");
            if (!wires.isEmpty() && !wires.contains(framed ? QStringLiteral("framed") : QStringLiteral("plain")))
                continue;
            QTemporaryDir dir;
            const quint16 port = freePort();
            const quint16 other = freePort();
            QStringList arguments{"--listen", "127.0.0.1", "--port", QString::number(framed ? other : port), "--tls-port",
                                  QString::number(framed ? port : other), "--per-address", "64", "--state-dir", dir.path()};
            arguments += extra;
            bench::Child server;
            server.setStandardOutputFile(QProcess::nullDevice());
            server.setStandardErrorFile(qEnvironmentVariableIsSet("BENCH_SERVER_LOG")
                                            ? qEnvironmentVariable("BENCH_SERVER_LOG") + QLatin1Char('.') + QString::number(clients)
                                                  + (framed ? QStringLiteral(".framed") : QStringLiteral(".plain"))
                                            : QProcess::nullDevice());
            if (cpus.isEmpty())
                server.start(serverProgram(), arguments);
            else
                server.start(QStringLiteral("taskset"), QStringList{"-c", cpus, serverProgram()} + arguments);
            server.mustRun(QStringLiteral("the server of %1 clients").arg(clients));
            wait(500);
            Office office({port}, clients, framed ? Office::Wire::Framed : Office::Wire::Plain);
            const double storm = office.joinedSeconds();
            if (office.complete() < clients) {
                std::printf("%d %s: only %d of %d joined (%s)\n", clients, framed ? "framed" : "plain", office.complete(),
                            clients, office.droppedBecause().c_str());
                server.kill();
                server.waitForFinished();
                continue;
            }
            wait(1000);
            const double cpuBefore = cpuSeconds(server.processId());
            const Results r = office.chat(roomRate, seconds);
            const double cpu = cpuSeconds(server.processId()) - cpuBefore;
            std::printf("%-7d %-7s %8.2f %10lld %10lld %8lld %9.1f %12.0f %9.2f %7.0f\n", clients, framed ? "framed" : "plain",
                        storm, qlonglong(r.lostUntold()), qlonglong(r.refused), qlonglong(r.merged), r.percentile(0.99),
                        double(r.delivered - r.duplicated) / seconds, r.delivered ? 1e6 * cpu / double(r.delivered) : 0.0,
                        currentResidentMb(server.processId()));
            office.reportReaders();
            server.kill();
            server.waitForFinished();
        }
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    constexpr char usage[] = "usage: bench_load [clients [seconds [lines a second each [gap ms]]]]\n"
                             "       bench_load --office | --cluster | --tls | --storm | --peers | --carry\n";
    if (const int status =
            bench::checkArguments(argc, argv, usage, {"--office", "--cluster", "--tls", "--storm", "--peers", "--carry"});
        status >= 0)
        return status;
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // OpenSSL writes with write(): a client the server closed is a figure,
    // not the end of the bench.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Thousands of clients, and the servers started beside them.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (args.contains(QStringLiteral("--peers")))
        return compareWithPeers();
    if (args.contains(QStringLiteral("--carry")))
        return carryWhatIsAdmitted();
    const int clients = args.value(1, QStringLiteral("50")).toInt();
    const int seconds = args.value(2, QStringLiteral("60")).toInt();
    const double rate = args.value(3, QStringLiteral("1")).toDouble();
    const QString gap = args.value(4, QStringLiteral("5"));

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    bench::Child server;
    server.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(serverProgram(), {"--listen", "127.0.0.1", "--port", QString::number(port), "--gap", gap,
                                                   "--tls-port", "0", "--state-dir", benchState().path()});
    server.mustRun(QStringLiteral("the server"));
    wait(300);

    char title[128];
    if (args.contains(QStringLiteral("--office"))) {
        // Goal on this machine: 50 lines a second in all to 1000 users with
        // nothing lost or merged, p99 at most 50 ms, the server at most half
        // a core.
        Office office({port}, 1000);
        for (double total : {20.0, 50.0, 100.0}) {
            const double cpuBefore = cpuSeconds(server.processId());
            const double kernelBefore = cpuSeconds(server.processId(), true);
            QElapsedTimer wall;
            wall.start();
            const Results r = office.chat(total, 10);
            const double cpu = cpuSeconds(server.processId()) - cpuBefore;
            const double kernel = cpuSeconds(server.processId(), true) - kernelBefore;
            std::snprintf(title, sizeof title, "1000 clients, %.0f lines/s in all for 10 s", total);
            print(title, r);
            const double perDelivery = r.delivered ? 1e6 / double(r.delivered) : 0.0;
            std::printf("  server: %.0f %% of a core, %.1f us a delivery, %.1f us of it in the kernel\n",
                        100.0 * cpu / (wall.elapsed() / 1000.0), cpu * perDelivery, kernel * perDelivery);
        }
        server.kill();
        server.waitForFinished();
        return 0;
    }
    if (args.contains(QStringLiteral("--tls"))) {
        server.kill();
        server.waitForFinished();
        return tlsBesidePlain();
    }
    if (args.contains(QStringLiteral("--cluster"))) {
        server.kill();
        server.waitForFinished();
        return cluster(clients > 0 ? clients : 1000);
    }
    if (args.contains(QStringLiteral("--storm"))) {
        // Goal on this machine: 1000 complete within 2 s with at most
        // 0.1 MB of lists per client and nobody dropped.
        for (int n : {100, 300, 1000})
            joinStorm(port, n, server.processId());
        server.kill();
        server.waitForFinished();
        return 0;
    }

    std::snprintf(title, sizeof title, "%d clients x %.2f lines/s for %d s", clients, rate, seconds);
    const double cpuBefore = cpuSeconds(server.processId());
    QElapsedTimer wall;
    wall.start();
    const Results main = phase(port, clients, seconds, rate);
    const double cpu = cpuSeconds(server.processId()) - cpuBefore;
    print(title, main);
    std::printf("  server: %.2f s of processor in %.1f s (%.0f %% of a core), %.1f us a delivery\n", cpu,
                wall.elapsed() / 1000.0, 100.0 * cpu / (wall.elapsed() / 1000.0),
                main.delivered ? 1e6 * cpu / double(main.delivered) : 0.0);
    std::printf("  goals: 0 lost, 0 duplicated, 0 merged, p99 < 100 ms: %s\n",
                main.lost() == 0 && main.duplicated == 0 && main.merged == 0 && main.percentile(0.99) < 100
                    ? "met" : "NOT met");

    // The capacity of the pacing: double the rate until a read merges or a
    // line is lost.
    double capacity = 0;
    for (double r = rate * 2; r <= 64; r *= 2) {
        const Results ramp = phase(port, clients, 10, r);
        std::snprintf(title, sizeof title, "%d clients x %.1f lines/s for 10 s", clients, r);
        print(title, ramp);
        if (ramp.merged > 0 || ramp.lost() > 0) {
            capacity = r;
            break;
        }
    }
    if (capacity > 0)
        std::printf("first merged read or loss at %.1f lines/s per client (%.0f messages/s to each client)\n",
                    capacity, capacity * clients);
    else
        std::printf("no merged read or loss up to 64 lines/s per client\n");
    server.kill();
    server.waitForFinished();
    return 0;
}
