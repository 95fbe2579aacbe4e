// A hostile LAN against vortenix-server, and what its honest users still get.
//
//   bench_hostile --flood [addresses] [seconds]     default 40 30
//       `addresses` machines with 2 named connections each post one
//       6000-byte line every 100 ms (within every per-connection and
//       per-address budget); two honest readers and an honest sender who
//       posts a line every 2 s, as a person does.
//       Goal: no honest connection dropped, 0 honest lines lost, honest
//       p99 at most 250 ms (with 200 and 400 addresses too).
//       BENCH_FLOOD_BYTES sets the flooding line's size (short lines pass
//       the byte budgets), BENCH_FLOOD_PROCS floods from that many
//       processes, whose reads keep up as several machines' would.
//   bench_hostile --private-flood [addresses] [seconds]   default 40 20
//       `addresses` machines with 2 named connections each write a 40-byte
//       private line to one person every 100 ms (within every budget of
//       their own); another user, there before, writes to that person every
//       2 s. Goal: that user's lines on time (p99 at most 1 s, none lost),
//       and every flooder told.
//   bench_hostile --kept-flood [addresses] [seconds]   default 40 600
//       Private lines of 60 KB to 200 owners bound and away, from
//       `addresses` machines with 2 connections each, one a second each;
//       then an honest sender writes to another owner away. Goal: the state
//       folder under --mailbox-total-mb (BENCH_TOTAL_MB, default 256) all the
//       while, and the honest line kept.
//   bench_hostile --churn [seconds] [tls]           default 120
//       Four threads (BENCH_THREADS) join and leave as fast as the server lets them, each
//       connection from an address of its own (plain, or TLS with "tls"):
//       connect, be named, post a line, close. The server's resident memory
//       every 10 s; BENCH_CROWD users stay meanwhile and read every list.
//       Goal: flat after the first 10 s (at most 5 MB more at the end).
//   bench_hostile --slow-readers [seconds]          default 20
//       1000 named clients that never read, 16 posters at 60 KB/s and two
//       honest readers. Goal: the machine's TCP memory (/proc/net/sockstat)
//       at most 300 MiB, the honest readers unaffected.
//   bench_hostile --tiny-records [seconds]          default 20
//       One TLS client writes one-byte records as fast as it can, connecting
//       again whenever it is closed; an honest sender posts a line every 2 s
//       to two honest readers. Figures: the server's processor, and what
//       the honest readers got (goal: nothing lost, p99 at most 1 s).
//   bench_hostile --silent-handshakes [count] [addresses]   default 8000 1
//       `count` connections to the TLS port, spread over `addresses`
//       machines, each sending a ClientHello and then nothing; meanwhile a
//       real TLS client connects every 200 ms. Goal: the server at most
//       64 MB resident while they are there and 40 MB after they are gone,
//       and every real client through its handshake within 1 s.
//   bench_hostile --slow-bucket [refusing|frozen] [seconds]   default refusing 20
//       A server joined through a NATS that answers no request for the
//       chat's nick bucket (its user may not use JetStream), or that is
//       frozen (SIGSTOP) a few seconds in; an honest sender posts 10 lines a
//       second to two readers while 20 newcomers a second name themselves,
//       and then the same run without newcomers. Goal: 0 honest lines lost
//       and an honest p99 within 50 ms of the run without them.
//
// VORTENIX_SERVER in the environment names another server program to run.
// Every connection comes from a loopback address of its own and is served
// by one thread with poll(), so the figures measure the server.

#include "arguments.h"
#include "child.h"
#include <QByteArray>
#include <QSslSocket>
#include "loopback.h"
#include "procstats.h"
#include "wire/codec.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QProcess>
#include <QTcpServer>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace {

QElapsedTimer startedClock()
{
    QElapsedTimer t;
    t.start();
    return t;
}
const QElapsedTimer clock = startedClock();
qint64 nowUs() { return clock.nsecsElapsed() / 1000; }

struct Connection
{
    int fd = -1;
    QByteArray nick;
    bool reads = true;   // once named; one that never reads stops then
    QByteArray lastServerLine; // the last line "Сервер" told it
    bool named = false;
    bool closed = false; // by the server
    QByteArray unsent;   // what the system did not take of the last post
    qint64 bytesIn = 0;
    int toldOfFlood = 0;
    // Honest lines: their sequence numbers as they came, and the delays.
    std::vector<int> honestSeen;
    std::vector<qint64> honestDelayUs;
};

// "Сервер" in Windows-1251, the sender of the server's own lines.
const QByteArray serverLabel = QByteArray("#M") + "\xd1\xe5\xf0\xe2\xe5\xf0";

// The number a field starts with, whatever follows it in the same read.
qint64 leadingNumber(const QByteArray &field)
{
    qsizetype digits = 0;
    while (digits < field.size() && field[digits] >= '0' && field[digits] <= '9')
        ++digits;
    return field.left(digits).toLongLong();
}

class Crowd
{
public:
    explicit Crowd(quint16 port) : m_port(port) {}
    ~Crowd()
    {
        for (const Connection &c : m_all)
            ::close(c.fd);
    }

    // Connection `index` of the crowd comes from 127.(1 + index / 250).x.y.
    int add(int address, const QByteArray &nick, bool reads)
    {
        Connection c;
        c.fd = bench::connectFrom((127u << 24) | (uint32_t(1 + address / 250) << 16) | (uint32_t(1 + address % 250) << 8) | 1u,
                                  m_port, false);
        c.nick = nick;
        c.reads = reads;
        m_all.push_back(c);
        m_polled.push_back({c.fd, POLLIN, 0});
        return int(m_all.size() - 1);
    }
    Connection &operator[](int i) { return m_all[size_t(i)]; }
    int size() const { return int(m_all.size()); }
    int namedCount() const
    {
        return int(std::count_if(m_all.begin(), m_all.end(), [](const Connection &c) { return c.named; }));
    }

    // A post goes out whole or, if the system is full, after what is
    // still unsent; a connection still sending skips this post.
    bool post(int i, const QByteArray &line)
    {
        Connection &c = m_all[size_t(i)];
        if (c.closed || !c.unsent.isEmpty())
            return false;
        const ssize_t n = ::send(c.fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < line.size()) {
            c.unsent = line.mid(qMax<ssize_t>(0, n));
            m_polled[size_t(i)].events |= POLLOUT;
        }
        return true;
    }

    void serve(int ms)
    {
        if (::poll(m_polled.data(), nfds_t(m_polled.size()), ms) <= 0)
            return;
        static char buffer[1 << 20];
        for (size_t i = 0; i < m_polled.size(); ++i) {
            Connection &c = m_all[i];
            const short revents = m_polled[i].revents;
            if (revents & POLLOUT) {
                const ssize_t n = ::send(c.fd, c.unsent.constData(), size_t(c.unsent.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    c.unsent.remove(0, n);
                if (c.unsent.isEmpty())
                    m_polled[i].events &= ~POLLOUT;
            }
            if (!(revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                c.closed = true;
                m_polled[i].events = 0;
                continue;
            }
            c.bytesIn += n;
            onRead(c, QByteArray::fromRawData(buffer, n));
            if (c.named && !c.reads)
                m_polled[i].events &= ~POLLIN;
        }
    }

    void serveFor(int ms)
    {
        const qint64 until = nowUs() + qint64(ms) * 1000;
        while (nowUs() < until)
            serve(int(qMax<qint64>(1, (until - nowUs()) / 1000)));
    }

private:
    void onRead(Connection &c, const QByteArray &read)
    {
        if (read.startsWith("#N") && !c.named) {
            const QByteArray answer = "#N" + c.nick;
            ::send(c.fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
            return;
        }
        if (read.startsWith("#U"))
            c.named = true;
        if (read.startsWith(serverLabel)) {
            ++c.toldOfFlood;
            c.lastServerLine = read;
        }
        // Honest lines are "#Mhonest 12:00>;h<sequence> <microseconds>"
        // (or from "steady", numbered from 10000); one read may hold the
        // tail of one line and the start of the next.
        for (qsizetype at = read.indexOf(";h"); at >= 0; at = read.indexOf(";h", at + 2)) {
            if (at < 13 || (read.mid(at - 13, 13) != "honest 12:00>" && read.mid(at - 13, 13) != "steady 12:00>"))
                continue;
            const QList<QByteArray> fields = read.mid(at + 2, 40).split(' ');
            if (fields.size() < 2)
                continue;
            c.honestSeen.push_back(fields[0].toInt());
            c.honestDelayUs.push_back(nowUs() - leadingNumber(fields[1]));
        }
    }

    quint16 m_port;
    std::vector<Connection> m_all;
    std::vector<pollfd> m_polled;
};

double percentileMs(std::vector<qint64> us, double p)
{
    if (us.empty())
        return 0;
    std::sort(us.begin(), us.end());
    // Nearest rank: with few samples the 99th is the worst.
    const size_t rank = size_t(std::ceil(p * double(us.size())));
    return us[qBound<size_t>(1, rank, us.size()) - 1] / 1000.0;
}

// The memory of every TCP socket of the machine, in MiB.
double tcpMemoryMib()
{
    QFile sockstat(QStringLiteral("/proc/net/sockstat"));
    if (!sockstat.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : sockstat.readAll().split('\n')) {
        if (!line.startsWith("TCP:"))
            continue;
        const QList<QByteArray> f = line.simplified().split(' ');
        const qsizetype mem = f.indexOf("mem");
        if (mem >= 0)
            return f.value(mem + 1).toDouble() * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    }
    return 0;
}

struct Server
{
    bench::Child process;
    quint16 port = 0;
    quint16 tlsPort = 0;
    bool start(const QStringList &more = {})
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        QTcpServer tlsProbe;
        tlsProbe.listen(QHostAddress::LocalHost, 0);
        tlsPort = tlsProbe.serverPort();
        probe.close();
        tlsProbe.close();
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(qEnvironmentVariable("BENCH_SERVER_LOG", QProcess::nullDevice()));
        // Another build may stand in, to compare before and after.
        const QStringList arguments{"--listen",   "127.0.0.1", "--port",      QString::number(port),
                                    "--tls-port", QString::number(tlsPort), "--state-dir", benchState().path()};
        process.start(qEnvironmentVariable("VORTENIX_SERVER", QStringLiteral(VORTENIX_SERVER)), arguments + more);
        process.mustRun(QStringLiteral("the server"), qEnvironmentVariable("BENCH_SERVER_LOG"));
        QThread::msleep(300);
        process.check();
        return true;
    }
    ~Server()
    {
        process.kill();
        process.waitForFinished();
    }
};

bool joinAll(Crowd &crowd)
{
    QElapsedTimer joining;
    joining.start();
    while (crowd.namedCount() < crowd.size() && joining.elapsed() < 60000)
        crowd.serve(10);
    crowd.serveFor(500);
    if (crowd.namedCount() < crowd.size()) {
        std::printf("only %d of %d named\n", crowd.namedCount(), crowd.size());
        return false;
    }
    return true;
}

QByteArray honestLine(int sequence, const QByteArray &nick = "honest")
{
    return "#M" + nick + " 12:00>;h" + QByteArray::number(sequence) + ' ' + QByteArray::number(nowUs());
}

// A second person, who posts less often; its lines are numbered from here.
constexpr int steadyFirst = 10000;

// What each honest reader got of the honest sender's `sent` lines.
// With `steadySent`, the lines of the second person count too.
bool reportHonest(Crowd &crowd, const std::vector<int> &readers, int sent, double goalP99Ms, bool allMustArrive,
                  int steadySent = 0)
{
    bool met = true;
    sent += steadySent;
    for (int r : readers) {
        Connection &c = crowd[r];
        std::vector<int> seen = c.honestSeen;
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        const int lost = sent - int(seen.size());
        const double p99 = percentileMs(c.honestDelayUs, 0.99);
        std::printf("  honest %s: %s, %.1f MB in, %d of %d honest lines, lost %d, p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
                    c.nick.constData(), c.closed ? "DROPPED" : "connected", c.bytesIn / 1e6, int(seen.size()), sent, lost,
                    percentileMs(c.honestDelayUs, 0.5), p99, percentileMs(c.honestDelayUs, 1.0));
        if (qEnvironmentVariableIsSet("BENCH_DETAIL"))
            for (size_t k = 0; k < c.honestSeen.size(); ++k)
                std::printf("    line %d after %.0f ms\n", c.honestSeen[k], c.honestDelayUs[k] / 1000.0);
        met = met && !c.closed && p99 <= goalP99Ms && (!allMustArrive || lost == 0);
    }
    return met;
}

// When each of `count` connections posts next, every `periodUs`, out of
// step with the rest.
class Staggered
{
public:
    Staggered(size_t count, qint64 start, qint64 periodUs) : m_period(periodUs), m_next(count)
    {
        for (size_t i = 0; i < count; ++i)
            m_next[i] = start + qint64(i) * periodUs / qint64(count);
    }
    // Whether connection `i` posts now; if so, its next time is set.
    bool due(size_t i, qint64 now)
    {
        if (m_next[i] > now)
            return false;
        m_next[i] += m_period;
        return true;
    }

private:
    qint64 m_period;
    std::vector<qint64> m_next;
};

// The size of a flooding line: 6000 bytes, or BENCH_FLOOD_BYTES (at least
// 41), since short lines pass the byte budgets that long ones meet.
int floodLineBytes()
{
    return qMax(41, qEnvironmentVariableIsSet("BENCH_FLOOD_BYTES") ? qEnvironmentVariableIntValue("BENCH_FLOOD_BYTES") : 6000);
}

// The flood's own process, for BENCH_FLOOD_PROCS: its share of the
// flooding machines, from `start` on for `seconds`; says what it did.
[[noreturn]] void floodFromChild(quint16 port, int addresses, int procs, int share, int seconds, int ready, int go)
{
    Crowd crowd(port);
    std::vector<int> hostile;
    for (int a = share; a < addresses; a += procs)
        for (int k = 0; k < 2; ++k)
            hostile.push_back(crowd.add(a, "f" + QByteArray::number(a) + "x" + QByteArray::number(k), true));
    const bool joined = joinAll(crowd);
    const char said = joined ? 'y' : 'n';
    [[maybe_unused]] const ssize_t wrote = ::write(ready, &said, 1);
    qint64 start = 0;
    if (::read(go, &start, sizeof start) != sizeof start || !joined)
        ::_exit(1);
    const qint64 end = start + qint64(seconds) * 1000000;
    const QByteArray padding(floodLineBytes() - 40, 'x');
    Staggered posts(hostile.size(), start, 100000);
    qint64 posted = 0;
    while (nowUs() < start)
        crowd.serve(1);
    while (nowUs() < end) {
        const qint64 now = nowUs();
        for (size_t i = 0; i < hostile.size(); ++i)
            if (posts.due(i, now))
                posted += crowd.post(hostile[i], "#M" + crowd[hostile[i]].nick + " 12:00>;" + QByteArray::number(posted)
                                                     + padding);
        crowd.serve(1);
    }
    crowd.serveFor(3000);
    int dropped = 0, told = 0;
    for (int i : hostile) {
        dropped += crowd[i].closed;
        told += crowd[i].toldOfFlood > 0;
    }
    std::printf("  flooding process %d: %lld lines posted, %d of %zu connections dropped, %d told of the flood\n",
                share + 1, posted, dropped, hostile.size(), told);
    std::fflush(stdout);
    ::_exit(0);
}

int flood(int addresses, int seconds)
{
    Server server;
    if (!server.start())
        return 1;
    // Several processes flood as several machines' programs would: their
    // reads keep up with the room, where one process's fall behind, and
    // the server is driven to what it admits.
    const int procs = qMax(1, qEnvironmentVariableIntValue("BENCH_FLOOD_PROCS"));
    std::vector<pid_t> children;
    int ready[2] = {-1, -1};
    std::vector<int> gos;
    if (procs > 1) {
        if (::pipe(ready) != 0)
            return 1;
        for (int p = 0; p < procs; ++p) {
            int go[2];
            if (::pipe(go) != 0)
                return 1;
            const pid_t child = ::fork();
            if (child == 0)
                floodFromChild(server.port, addresses, procs, p, seconds, ready[1], go[0]);
            children.push_back(child);
            gos.push_back(go[1]);
        }
        for (int p = 0; p < procs; ++p) {
            char said = 'n';
            if (::read(ready[0], &said, 1) != 1 || said != 'y') {
                std::printf("a flooding process did not get its connections named\n");
                for (const pid_t child : children)
                    ::kill(child, SIGKILL);
                return 1;
            }
        }
    }
    Crowd crowd(server.port);
    std::vector<int> hostile;
    if (procs == 1)
        for (int a = 0; a < addresses; ++a)
            for (int k = 0; k < 2; ++k)
                hostile.push_back(crowd.add(a, "f" + QByteArray::number(a) + "x" + QByteArray::number(k), true));
    const int sender = crowd.add(addresses, "honest", true);
    const int steady = crowd.add(addresses + 3, "steady", true);
    const std::vector<int> readers = {crowd.add(addresses + 1, "reader1", true), crowd.add(addresses + 2, "reader2", true)};
    if (!joinAll(crowd))
        return 1;

    const QByteArray padding(floodLineBytes() - 40, 'x');
    const qint64 start = nowUs() + (procs > 1 ? 200000 : 0);
    for (const int go : gos)
        [[maybe_unused]] const ssize_t wrote = ::write(go, &start, sizeof start);
    const qint64 end = start + qint64(seconds) * 1000000;
    const double cpuBefore = cpuSeconds(server.process.processId());
    // Each hostile connection posts every 100 ms, out of step with the rest.
    Staggered hostilePosts(hostile.size(), start, 100000);
    qint64 nextHonest = start + 1000000;
    qint64 nextSteady = start + 1500000;
    int honestSent = 0;
    int steadySent = 0;
    qint64 posted = 0;
    while (nowUs() < end) {
        const qint64 now = nowUs();
        for (size_t i = 0; i < hostile.size(); ++i) {
            if (!hostilePosts.due(i, now))
                continue;
            const QByteArray line = "#M" + crowd[hostile[i]].nick + " 12:00>;" + QByteArray::number(posted) + padding;
            posted += crowd.post(hostile[i], line);
        }
        if (nextHonest <= now) {
            nextHonest += 2000000;
            crowd.post(sender, honestLine(honestSent++));
        }
        if (nextSteady <= now) {
            nextSteady += 10000000;
            crowd.post(steady, honestLine(steadyFirst + steadySent++, "steady"));
        }
        crowd.serve(1);
    }
    crowd.serveFor(3000);
    const double cpu = cpuSeconds(server.process.processId()) - cpuBefore;
    for (const pid_t child : children)
        ::waitpid(child, nullptr, 0);

    int hostileDropped = 0, told = 0;
    for (int i : hostile) {
        hostileDropped += crowd[i].closed;
        told += crowd[i].toldOfFlood > 0;
    }
    std::printf("room flood: %d addresses x 2 connections, a %d-byte line each every 100 ms, for %d s, from %d "
                "process%s\n",
                addresses, floodLineBytes(), seconds, procs, procs > 1 ? "es" : "");
    std::printf("  hostile: %lld lines posted, %d of %zu connections dropped, %d told of the flood\n", posted,
                hostileDropped, hostile.size(), told);
    std::vector<int> honest = readers;
    honest.push_back(sender);
    honest.push_back(steady);
    const bool met = reportHonest(crowd, honest, honestSent, 250, true, steadySent);
    std::printf("  the people were told %d and %d times of a full room\n", crowd[sender].toldOfFlood,
                crowd[steady].toldOfFlood);
    std::printf("  server: %.0f %% of a core, peak %.1f MB resident\n", 100.0 * cpu / seconds,
                peakResidentMb(server.process.processId()));
    std::printf("  goal (no honest connection dropped, none of the two people's lines lost, p99 <= 250 ms): %s\n",
                met ? "met" : "NOT met");
    return 0;
}

int slowReaders(int seconds)
{
    Server server;
    if (!server.start())
        return 1;
    Crowd crowd(server.port);
    const double tcpBefore = tcpMemoryMib();
    std::vector<int> sleepers;
    for (int i = 0; i < 1000; ++i) {
        sleepers.push_back(crowd.add(i, "s" + QByteArray::number(i), false));
        if (i % 25 == 24)
            crowd.serve(20);
    }
    std::vector<int> posters;
    for (int i = 0; i < 16; ++i)
        posters.push_back(crowd.add(1000 + i, "p" + QByteArray::number(i), true));
    const int sender = crowd.add(1016, "honest", true);
    const std::vector<int> readers = {crowd.add(1017, "reader1", true), crowd.add(1018, "reader2", true)};
    if (!joinAll(crowd))
        return 1;

    // 60 KB/s each: a 6000-byte line every 100 ms.
    const QByteArray padding(6000 - 40, 'y');
    const qint64 start = nowUs();
    const qint64 end = start + qint64(seconds) * 1000000;
    Staggered posts(posters.size(), start, 100000);
    qint64 nextHonest = start + 1000000, nextSample = start;
    int honestSent = 0;
    double peakTcp = 0;
    while (nowUs() < end) {
        const qint64 now = nowUs();
        for (size_t i = 0; i < posters.size(); ++i)
            if (posts.due(i, now))
                crowd.post(posters[i], "#M" + crowd[posters[i]].nick + " 12:00>;" + padding);
        if (nextHonest <= now) {
            nextHonest += 2000000;
            crowd.post(sender, honestLine(honestSent++));
        }
        if (nextSample <= now) {
            nextSample += 100000;
            peakTcp = qMax(peakTcp, tcpMemoryMib());
        }
        crowd.serve(1);
    }
    crowd.serveFor(3000);
    std::printf("slow readers: 1000 that never read, 16 posters at 60 KB/s for %d s\n", seconds);
    std::printf("  TCP memory of the machine: peak %.0f MiB (%.0f MiB before), goal <= 300 MiB: %s\n", peakTcp,
                tcpBefore, peakTcp <= 300 ? "met" : "NOT met");
    std::printf("  server peak %.1f MB resident\n", peakResidentMb(server.process.processId()));
    std::vector<int> honest = readers;
    honest.push_back(sender);
    const bool met = reportHonest(crowd, honest, honestSent, 1000, true);
    std::printf("  honest readers unaffected (none dropped, none lost, p99 <= 1 s): %s\n", met ? "met" : "NOT met");
    return 0;
}

// The first flight of a TLS client, as OpenSSL writes it.
QByteArray clientHello()
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(context);
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char *data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    const QByteArray hello(data, size);
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

int tinyRecords(int seconds)
{
    Server server;
    if (!server.start())
        return 1;
    Crowd crowd(server.port);
    const int sender = crowd.add(1, "honest", true);
    const std::vector<int> readers = {crowd.add(2, "reader1", true), crowd.add(3, "reader2", true)};
    if (!joinAll(crowd))
        return 1;
    std::atomic<bool> done{false};
    std::atomic<long> records{0};
    std::atomic<int> connections{0};
    // Blocking, on a thread of its own: the crowd's loop serves the honest.
    std::thread flooder([&] {
        SSL_CTX *context = SSL_CTX_new(TLS_client_method());
        while (!done) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(server.tlsPort);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            SSL *ssl = SSL_new(context);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
                SSL_set_fd(ssl, fd);
                if (SSL_connect(ssl) == 1) {
                    ++connections;
                    while (!done && SSL_write(ssl, "x", 1) == 1)
                        ++records;
                }
            }
            SSL_free(ssl);
            ::close(fd);
        }
        SSL_CTX_free(context);
    });
    const qint64 pid = server.process.processId();
    const double cpuBefore = cpuSeconds(pid);
    const qint64 start = nowUs();
    const qint64 end = start + qint64(seconds) * 1000000;
    qint64 nextHonest = start + 1000000;
    int honestSent = 0;
    while (nowUs() < end) {
        if (nextHonest <= nowUs()) {
            nextHonest += 2000000;
            crowd.post(sender, honestLine(honestSent++));
        }
        crowd.serve(1);
    }
    const double cpu = cpuSeconds(pid) - cpuBefore;
    done = true;
    flooder.join();
    crowd.serveFor(3000);
    std::printf("tiny records: one TLS client writing one-byte records for %d s\n", seconds);
    std::printf("  %ld records written in %d connections; server processor %.0f %% of a core\n", records.load(),
                connections.load(), 100.0 * cpu / seconds);
    std::vector<int> honest = readers;
    const bool met = reportHonest(crowd, honest, honestSent, 1000, true);
    std::printf("  honest readers unaffected (none lost, p99 <= 1 s): %s\n", met ? "met" : "NOT met");
    return 0;
}

int silentHandshakes(int count, int addresses)
{
    Server server;
    if (!server.start())
        return 1;
    const qint64 pid = server.process.processId();
    const double before = statusMb(pid, "VmRSS:");
    const QByteArray hello = clientHello();
    std::vector<int> sockets;
    sockets.reserve(count);
    double peak = before;
    std::vector<double> honestMs;
    QElapsedTimer sinceHonest;
    sinceHonest.start();
    const auto honest = [&] {
        QSslSocket real;
        QObject::connect(&real, &QSslSocket::sslErrors, &real, [&] { real.ignoreSslErrors(); });
        QElapsedTimer took;
        took.start();
        real.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.tlsPort);
        const bool through = real.waitForEncrypted(5000);
        honestMs.push_back(through ? double(took.nsecsElapsed()) / 1e6 : 1e9);
        real.abort();
    };
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        const int a = i % addresses;
        from.sin_addr.s_addr = htonl((127u << 24) | (20u << 16) | (quint32(a / 250) << 8) | quint32(a % 250 + 1));
        ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.tlsPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0)
            [[maybe_unused]] const ssize_t sent = ::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL);
        sockets.push_back(fd);
        if (i % 100 == 99)
            peak = std::max(peak, statusMb(pid, "VmRSS:"));
        if (sinceHonest.elapsed() >= 200) {
            honest();
            sinceHonest.restart();
        }
    }
    // Held for a while, real clients coming meanwhile.
    for (int i = 0; i < 10; ++i) {
        QThread::msleep(200);
        peak = std::max(peak, statusMb(pid, "VmRSS:"));
        honest();
    }
    for (const int fd : sockets)
        ::close(fd);
    QThread::msleep(3000);
    const double after = statusMb(pid, "VmRSS:");
    std::sort(honestMs.begin(), honestMs.end());
    const double worst = honestMs.empty() ? 0 : honestMs.back();
    std::printf("silent handshakes: %d from %d address(es)\n", count, addresses);
    std::printf("  server resident: %.1f MB before, peak %.1f MB while they were there (goal <= 64: %s), %.1f MB after "
                "(goal <= 40: %s)\n",
                before, peak, peak <= 64 ? "met" : "NOT met", after, after <= 40 ? "met" : "NOT met");
    std::printf("  %zu real TLS clients meanwhile: median %.1f ms, worst %.1f ms to their handshake (goal <= 1000: %s)\n",
                honestMs.size(), honestMs.empty() ? 0 : honestMs[honestMs.size() / 2], worst,
                worst <= 1000 ? "met" : "NOT met");
    return 0;
}

int privateFlood(int addresses, int seconds)
{
    Server server;
    if (!server.start())
        return 1;
    Crowd crowd(server.port);
    const int target = crowd.add(addresses, "target", true);
    const int sender = crowd.add(addresses + 1, "honest", true);
    std::vector<int> hostile;
    for (int a = 0; a < addresses; ++a)
        for (int k = 0; k < 2; ++k)
            hostile.push_back(crowd.add(a, "f" + QByteArray::number(a) + "x" + QByteArray::number(k), true));
    if (!joinAll(crowd))
        return 1;
    const qint64 start = nowUs();
    const qint64 end = start + qint64(seconds) * 1000000;
    Staggered hostilePosts(hostile.size(), start, 100000);
    qint64 nextHonest = start + 1000000;
    int honestSent = 0;
    qint64 posted = 0;
    while (nowUs() < end) {
        const qint64 now = nowUs();
        for (size_t i = 0; i < hostile.size(); ++i)
            if (hostilePosts.due(i, now))
                posted += crowd.post(hostile[i], "#Ptarget;f 12:00>;" + QByteArray::number(posted).rightJustified(22, 'x'));
        if (nextHonest <= now) {
            nextHonest += 2000000;
            crowd.post(sender, "#Ptarget;honest 12:00>;h" + QByteArray::number(honestSent++) + ' ' + QByteArray::number(nowUs()));
        }
        crowd.serve(1);
    }
    crowd.serveFor(5000);
    int told = 0;
    for (int i : hostile)
        told += crowd[i].toldOfFlood > 0;
    std::printf("private flood: %d addresses x 2 connections, a 40-byte private line each to one person every 100 ms, "
                "for %d s\n",
                addresses, seconds);
    std::printf("  hostile: %lld lines posted, %d of %zu connections told\n", posted, told, hostile.size());
    const bool met = reportHonest(crowd, {target}, honestSent, 1000, true);
    std::printf("  the honest sender was told %d times\n", crowd[sender].toldOfFlood);
    std::printf("  goal (the other sender's lines on time, none lost, every flooder told): %s\n",
                met && told == int(hostile.size()) ? "met" : "NOT met");
    return 0;
}

// The bytes of every file in a folder.
qint64 folderBytes(const QString &folder)
{
    qint64 bytes = 0;
    for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
        bytes += file.size();
    return bytes;
}

// --kept-flood: owners bound and away, private lines of 60 KB to them from
// `addresses` machines as fast as their budgets let, and at the end an
// honest sender's line to an owner who is away too.
int keptFlood(int addresses, int seconds)
{
    QTemporaryDir state;
    const int owners = 200;
    const qint64 totalMb = qEnvironmentVariableIntValue("BENCH_TOTAL_MB") > 0 ? qEnvironmentVariableIntValue("BENCH_TOTAL_MB")
                                                                              : 256;
    {
        // Bound as a first TLS naming binds them, before the server starts.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("owners"));
        db.setDatabaseName(state.filePath(QStringLiteral("nicks.sqlite")));
        db.open();
        QSqlQuery query(db);
        query.exec(QStringLiteral("CREATE TABLE bindings (folded TEXT PRIMARY KEY, nick BLOB NOT NULL, key BLOB NOT NULL, "
                                  "first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL)"));
        query.exec(QStringLiteral("PRAGMA user_version = 2"));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        db.transaction();
        for (int o = 0; o <= owners; ++o) {
            const QByteArray nick = o == owners ? QByteArray("alice") : "owner" + QByteArray::number(o);
            query.prepare(QStringLiteral("INSERT INTO bindings VALUES (?, ?, ?, ?, ?)"));
            query.addBindValue(QString::fromLatin1(nick));
            query.addBindValue(nick);
            query.addBindValue(QCryptographicHash::hash(nick, QCryptographicHash::Sha256));
            query.addBindValue(now);
            query.addBindValue(now);
            query.exec();
        }
        db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("owners"));
    bench::Child process;
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(qEnvironmentVariable("BENCH_SERVER_LOG", QProcess::nullDevice()));
    process.start(qEnvironmentVariable("VORTENIX_SERVER", QStringLiteral(VORTENIX_SERVER)),
                  {"--listen", "127.0.0.1", "--port", QString::number(port), "--tls-port", "0", "--state-dir",
                   state.path(), "--mailbox-total-mb", QString::number(totalMb)});
    process.mustRun(QStringLiteral("the server"));
    QThread::msleep(500);
    Crowd crowd(port);
    std::vector<int> hostile;
    for (int a = 0; a < addresses; ++a)
        for (int k = 0; k < 2; ++k)
            hostile.push_back(crowd.add(a, "k" + QByteArray::number(a) + "x" + QByteArray::number(k), true));
    const int honest = crowd.add(addresses + 1, "honest", true);
    if (!joinAll(crowd))
        return 1;
    const qint64 start = nowUs();
    const qint64 end = start + qint64(seconds) * 1000000;
    Staggered posts(hostile.size(), start, 1000000);
    const QByteArray padding(60 * 1024, 'k');
    qint64 posted = 0;
    qint64 largest = 0;
    qint64 nextLook = start;
    while (nowUs() < end) {
        const qint64 now = nowUs();
        for (size_t i = 0; i < hostile.size(); ++i)
            if (posts.due(i, now))
                posted += crowd.post(hostile[i], "#Powner" + QByteArray::number((posted + qint64(i)) % owners) + ";k 12:00>;"
                                                     + padding);
        if (now >= nextLook) {
            nextLook += 10000000;
            largest = std::max(largest, folderBytes(state.path()));
            std::printf("  %4lld s: state folder %.1f MB, %lld lines posted\n", (now - start) / 1000000,
                        folderBytes(state.path()) / 1e6, posted);
            std::fflush(stdout);
            process.check();
        }
        crowd.serve(1);
    }
    crowd.serveFor(2000);
    crowd.post(honest, "#Palice;honest 12:00>;are you there?");
    crowd.serveFor(3000);
    largest = std::max(largest, folderBytes(state.path()));
    const bool kept = crowd[honest].lastServerLine.contains(wire::toWindows1251(QStringLiteral("сохранено на сервере")));
    int told = 0;
    for (int i : hostile)
        told += crowd[i].toldOfFlood > 0;
    std::printf("kept-line flood: %d addresses x 2 connections, 60 KB private lines to %d owners away, for %d s\n",
                addresses, owners, seconds);
    std::printf("  %lld lines posted, %d of %zu connections told; the state folder at most %.1f MB (limit %lld MB)\n",
                posted, told, hostile.size(), largest / 1e6, totalMb);
    std::printf("  the honest line to alice: %s\n", kept ? "kept" : "NOT kept");
    std::printf("  goal (the folder under its limit, the honest line kept): %s\n",
                largest < totalMb * 1024 * 1024 && kept ? "met" : "NOT met");
    process.kill();
    process.waitForFinished();
    return 0;
}

// One connection of --churn: named, one line, closed; true if named.
bool churnOnce(quint16 port, quint32 address, int serial, SSL_CTX *tls)
{
    bool connected = false;
    const int fd = bench::connectFrom(address, port, true, &connected);
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool named = false;
    SSL *ssl = nullptr;
    if (connected) {
        if (tls) {
            ssl = SSL_new(tls);
            SSL_set_fd(ssl, fd);
        }
        const auto receive = [&](char *buffer, int size) {
            return ssl ? SSL_read(ssl, buffer, size) : int(::recv(fd, buffer, size_t(size), 0));
        };
        const auto sendAll = [&](const QByteArray &bytes) {
            if (ssl)
                SSL_write(ssl, bytes.constData(), int(bytes.size()));
            else
                ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        };
        char buffer[4096];
        if ((!ssl || SSL_connect(ssl) == 1) && receive(buffer, sizeof buffer) >= 2) {
            const QByteArray nick = "c" + QByteArray::number(serial);
            sendAll("#N" + nick);
            QByteArray seen;
            for (int n; !seen.contains("#U") && (n = receive(buffer, sizeof buffer)) > 0;)
                seen.append(buffer, n);
            named = seen.contains("#U");
            if (named) {
                QThread::msleep(10);
                sendAll("#M" + nick + " 12:00>;hello and goodbye");
                QThread::msleep(10);
            }
        }
    }
    if (ssl)
        SSL_free(ssl);
    ::close(fd);
    return named;
}

int churn(int seconds, bool tls)
{
    Server server;
    if (!server.start())
        return 1;
    const qint64 pid = server.process.processId();
    // Those who stay meanwhile, and hear every list the churn makes.
    Crowd crowd(server.port);
    const int staying = qEnvironmentVariableIntValue("BENCH_CROWD");
    for (int i = 0; i < staying; ++i)
        crowd.add(2000 + i, "s" + QByteArray::number(i), true);
    if (staying > 0 && !joinAll(crowd))
        return 1;
    std::atomic<bool> done{false};
    std::atomic<int> cycles{0}, named{0};
    std::vector<std::thread> threads;
    const int threadCount =
        qEnvironmentVariableIsSet("BENCH_THREADS") ? qBound(1, qEnvironmentVariableIntValue("BENCH_THREADS"), 64) : 4;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            SSL_CTX *context = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
            for (int i = 0; !done; ++i) {
                const int serial = t * 1000000 + i;
                // 127.30-33.x.y: a new address each time, over 64000 of them.
                const quint32 address = (127u << 24) | (quint32(30 + t) << 16) | quint32(1 + i % 64000);
                named += churnOnce(tls ? server.tlsPort : server.port, address, serial, context);
                ++cycles;
            }
            if (context)
                SSL_CTX_free(context);
        });
    }
    std::printf("churn: %d threads joining and leaving over %s for %d s\n", threadCount, tls ? "TLS" : "plain", seconds);
    const double before = statusMb(pid, "VmRSS:");
    std::printf("  %5d s: %.1f MB resident\n", 0, before);
    double last = before;
    double settled = 0;
    for (int s = 10; s <= seconds; s += 10) {
        crowd.serveFor(10000);
        last = statusMb(pid, "VmRSS:");
        if (s == 10)
            settled = last;
        std::printf("  %5d s: %.1f MB resident, %d connections so far, %d named\n", s, last, cycles.load(), named.load());
        std::fflush(stdout);
    }
    done = true;
    for (std::thread &thread : threads)
        thread.join();
    crowd.serveFor(3000);
    const double after = statusMb(pid, "VmRSS:");
    std::printf("  3 s after the last: %.1f MB resident, %d staying; %.1f MB more than at 10 s (goal <= 5: %s)\n", after,
                staying, after - settled, after - settled <= 5 ? "met" : "NOT met");
    return 0;
}

struct BucketRun
{
    int lost[2] = {};
    double p99[2] = {};
    int namedOf = 0;
    int named = 0;
};

// One run of --slow-bucket: NATS as `how` says, newcomers or not.
bool slowBucketRun(const QString &how, int seconds, bool newcomers, BucketRun *run)
{
    QTemporaryDir dir;
    const QString conf = dir.filePath(QStringLiteral("nats.conf"));
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("authorization { users: [ {user: vx, password: pw, permissions: "
               "{publish: \"office.>\", subscribe: [\"office.>\", \"_INBOX.>\"]}} ] }\n");
    file.close();
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 natsPort = probe.serverPort();
    probe.close();
    bench::Child nats;
    nats.setStandardOutputFile(QProcess::nullDevice());
    nats.setStandardErrorFile(QProcess::nullDevice());
    QStringList natsArguments{"-a", "127.0.0.1", "-p", QString::number(natsPort)};
    if (how == QLatin1String("refusing"))
        natsArguments << "-c" << conf;
    else
        natsArguments << "-js" << "-sd" << dir.filePath(QStringLiteral("js"));
    nats.start(QStringLiteral("nats-server"), natsArguments);
    nats.mustRun(QStringLiteral("nats-server"));
    QThread::msleep(500);
    nats.check();
    const QString key = dir.filePath(QStringLiteral("chat.key"));
    QProcess make;
    make.setStandardOutputFile(QProcess::nullDevice());
    make.start(qEnvironmentVariable("VORTENIX_SERVER", QStringLiteral(VORTENIX_SERVER)), {"--make-chat-key", key});
    make.waitForFinished();
    const QString url = how == QLatin1String("refusing") ? QStringLiteral("nats://vx:pw@127.0.0.1:%1").arg(natsPort)
                                                         : QStringLiteral("nats://127.0.0.1:%1").arg(natsPort);
    Server server;
    if (!server.start({"--nats", url, "--chat", "office", "--chat-key", key, "--nats-insecure"}))
        return false;
    // Past the start's own look at the bucket, and the pause after it.
    QThread::msleep(4000);
    Crowd crowd(server.port);
    const int sender = crowd.add(1, "honest", true);
    const std::vector<int> readers = {crowd.add(2, "reader1", true), crowd.add(3, "reader2", true)};
    if (!joinAll(crowd))
        return false;
    const qint64 start = nowUs();
    const qint64 end = start + qint64(seconds) * 1000000;
    qint64 nextHonest = start;
    qint64 nextNewcomer = start;
    int honestSent = 0;
    std::vector<int> arrivals;
    bool frozen = false;
    while (nowUs() < end) {
        if (how == QLatin1String("frozen") && !frozen && nowUs() - start > 3000000) {
            ::kill(pid_t(nats.processId()), SIGSTOP);
            frozen = true;
        }
        if (nextHonest <= nowUs()) {
            nextHonest += 100000;
            crowd.post(sender, honestLine(honestSent++));
        }
        if (newcomers && nextNewcomer <= nowUs()) {
            nextNewcomer += 50000;
            arrivals.push_back(crowd.add(10 + int(arrivals.size()), "n" + QByteArray::number(arrivals.size()), true));
        }
        crowd.serve(1);
    }
    crowd.serveFor(3000);
    server.process.check();
    if (frozen)
        ::kill(pid_t(nats.processId()), SIGCONT);
    nats.kill();
    nats.waitForFinished();
    for (size_t r = 0; r < readers.size(); ++r) {
        Connection &c = crowd[readers[r]];
        std::vector<int> seen = c.honestSeen;
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        run->lost[r] = honestSent - int(seen.size());
        run->p99[r] = percentileMs(c.honestDelayUs, 0.99);
    }
    run->namedOf = int(arrivals.size());
    run->named = int(std::count_if(arrivals.begin(), arrivals.end(), [&](int i) { return crowd[i].named; }));
    return true;
}

int slowBucket(const QString &how, int seconds)
{
    BucketRun with, without;
    if (!slowBucketRun(how, seconds, true, &with) || !slowBucketRun(how, seconds, false, &without)) {
        std::printf("the run did not start\n");
        return 1;
    }
    std::printf("slow bucket: NATS %s, 10 honest lines a second for %d s\n", qPrintable(how), seconds);
    std::printf("  with 20 newcomers a second (%d of %d named): honest lost %d and %d, p99 %.1f and %.1f ms\n",
                with.named, with.namedOf, with.lost[0], with.lost[1], with.p99[0], with.p99[1]);
    std::printf("  without them: honest lost %d and %d, p99 %.1f and %.1f ms\n", without.lost[0], without.lost[1],
                without.p99[0], without.p99[1]);
    const bool met = with.lost[0] == 0 && with.lost[1] == 0 && with.p99[0] <= without.p99[0] + 50
                     && with.p99[1] <= without.p99[1] + 50;
    std::printf("  goal (0 lost, p99 within 50 ms of the run without them): %s\n", met ? "met" : "NOT met");
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    constexpr char usage[] = "usage: bench_hostile --flood [addresses] [seconds] | --slow-readers [seconds]\n"
                             "       bench_hostile --silent-handshakes [count] [addresses] | --tiny-records [seconds]\n"
                             "       bench_hostile --slow-bucket [refusing|frozen] [seconds]\n"
                             "       bench_hostile --private-flood [addresses] [seconds]\n"
                             "       bench_hostile --kept-flood [addresses] [seconds]\n"
                             "       bench_hostile --churn [seconds] [tls]\n";
    if (const int status = bench::checkArguments(argc, argv, usage,
                                                 {"--flood", "--slow-readers", "--silent-handshakes", "--tiny-records",
                                                  "--slow-bucket", "refusing", "frozen", "--private-flood", "--kept-flood", "--churn",
                                                  "tls"});
        status >= 0)
        return status;
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // A connection is a descriptor here and one in the server.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    if (args.value(1) == QLatin1String("--flood"))
        return flood(args.value(2, QStringLiteral("40")).toInt(), args.value(3, QStringLiteral("30")).toInt());
    if (args.value(1) == QLatin1String("--tiny-records"))
        return tinyRecords(args.value(2, QStringLiteral("20")).toInt());
    if (args.value(1) == QLatin1String("--silent-handshakes"))
        return silentHandshakes(args.value(2, QStringLiteral("8000")).toInt(),
                                std::max(1, args.value(3, QStringLiteral("1")).toInt()));
    if (args.value(1) == QLatin1String("--churn"))
        return churn(args.value(2, QStringLiteral("120")).toInt(), args.contains(QStringLiteral("tls")));
    if (args.value(1) == QLatin1String("--kept-flood"))
        return keptFlood(args.value(2, QStringLiteral("40")).toInt(), args.value(3, QStringLiteral("600")).toInt());
    if (args.value(1) == QLatin1String("--private-flood"))
        return privateFlood(args.value(2, QStringLiteral("40")).toInt(), args.value(3, QStringLiteral("20")).toInt());
    if (args.value(1) == QLatin1String("--slow-bucket"))
        return slowBucket(args.value(2, QStringLiteral("refusing")), args.value(3, QStringLiteral("20")).toInt());
    if (args.value(1) == QLatin1String("--slow-readers"))
        return slowReaders(args.value(2, QStringLiteral("20")).toInt());
    std::fputs(usage, stdout);
    return 2;
}
