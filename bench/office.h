#pragma once

// An office of raw clients, shared among a few reader threads, each with an
// epoll of its own, so that what the figures show is the server rather than
// the readers; each thread says how busy it was, and the office says when
// its readers fell behind. Each client connects from its own loopback
// address, as machines on a LAN do, and counts what reaches it. It speaks
// the chat's protocol (answering "#N"), plain or over TLS, where each has a
// key of its own and presents it as the real client does, so that the server
// binds every nick; or IRC, to put a daemon of another chat beside it.

#include "loadresults.h"
#include "loopback.h"

#include "wire/codec.h"
#include "wire/framing.h"
#include "wire/tlsidentity.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class Office
{
public:
    // Framed: TLS offering "vortenix/2", as the chat client does. Irc: one
    // channel, "#room", as an IRC client would join it.
    enum class Wire { Plain, Tls, Framed, Irc };

    // What the readers themselves did in the last phase.
    struct Readers
    {
        int threads = 0;
        // The busiest thread's share of a core while it ran.
        double busiest = 0;
        // The latest a line was sent after it was due.
        double latestSendMs = 0;
        bool fellBehind() const { return busiest > 0.7 || latestSendMs > 20; }
    };

    // BENCH_READERS threads (default 3), as the same clients for every
    // server compared.
    static int defaultReaders()
    {
        const int set = qEnvironmentVariableIntValue("BENCH_READERS");
        return set > 0 ? set : 3;
    }

    // With several ports, client i is a client of server i % ports.
    // `kept`: lines the server kept for each client while it was away, "#P"
    // lines whose text ends in " k<n>", n from 0: the storm is over once
    // every client has them all too.
    Office(const QList<quint16> &ports, int clients, Wire wire = Wire::Plain, int readers = defaultReaders(),
           int kept = 0)
        : m_ports(ports), m_wire(wire), m_clients(size_t(clients)),
          m_crowds(size_t(std::clamp(readers, 1, std::max(1, clients)))), m_kept(kept)
    {
        if (wire == Wire::Tls || wire == Wire::Framed)
            m_tls = makeContext();
        if (wire == Wire::Framed) {
            static const unsigned char offered[] = {10, 'v', 'o', 'r', 't', 'e', 'n', 'i', 'x', '/', '2'};
            SSL_CTX_set_alpn_protos(m_tls, offered, sizeof offered);
        }
        // Keys are made before the clock starts: the user made theirs long ago.
        std::vector<Identity> identities;
        if (m_tls)
            for (int i = 0; i < clients; ++i)
                identities.push_back(makeIdentity(i));
        for (size_t i = 0; i < m_clients.size(); ++i) {
            Client &c = m_clients[i];
            c.index = i;
            if (m_tls) {
                c.ssl = SSL_new(m_tls);
                SSL_use_certificate(c.ssl, identities[i].certificate);
                SSL_use_PrivateKey(c.ssl, identities[i].key);
                if (wire == Wire::Framed)
                    c.frames = std::make_shared<wire::FrameReader>(1 << 20);
            }
            m_crowds[i % m_crowds.size()].members.push_back(i);
        }
        for (Identity &identity : identities) {
            X509_free(identity.certificate);
            EVP_PKEY_free(identity.key);
        }
        for (Crowd &crowd : m_crowds)
            crowd.epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (kept == 0)
            m_keptComplete = clients;
        const qint64 start = now();
        runCrowds([this, start](Crowd &crowd) { join(crowd, start); });
        // Never complete: the whole of the time it was given.
        const qint64 everyone = m_everyoneAt.load();
        m_joinedS = double((everyone ? everyone : now()) - start) / 1e9;
    }
    ~Office()
    {
        for (Client &c : m_clients) {
            SSL_free(c.ssl);
            if (c.fd >= 0)
                ::close(c.fd);
        }
        for (Crowd &crowd : m_crowds)
            ::close(crowd.epoll);
        SSL_CTX_free(m_tls);
    }
    Office(const Office &) = delete;
    Office &operator=(const Office &) = delete;

    // How long until every client's user list held everybody (for IRC: until
    // everybody had joined the channel), and had every line kept for it.
    double joinedSeconds() const { return m_joinedS; }
    // The key client i presents over TLS (the SHA-256 of its public key):
    // the same for the same i throughout the process.
    static QByteArray keyOf(int i)
    {
        Identity identity = makeIdentity(i);
        unsigned char *der = nullptr;
        const int size = i2d_X509(identity.certificate, &der);
        const QSslCertificate certificate(QByteArray(reinterpret_cast<const char *>(der), size), QSsl::Der);
        OPENSSL_free(der);
        X509_free(identity.certificate);
        EVP_PKEY_free(identity.key);
        return wire::publicKeyDigest(certificate);
    }
    struct KeptFigures
    {
        qint64 delivered = 0; // in order, once
        qint64 duplicated = 0;
        qint64 outOfOrder = 0;
        int complete = 0; // clients that had all theirs
    };
    KeptFigures keptFigures() const
    {
        KeptFigures f;
        for (const Client &c : m_clients) {
            f.delivered += c.keptNext;
            f.duplicated += c.keptAgain;
            f.outOfOrder += c.keptOutOfOrder;
            f.complete += c.keptNext == m_kept ? 1 : 0;
        }
        return f;
    }
    int complete() const
    {
        return int(std::count_if(m_clients.begin(), m_clients.end(), [](const Client &c) { return c.listComplete; }));
    }
    // The fewest users the best list of any client showed.
    qsizetype fewestListed() const
    {
        qsizetype fewest = qsizetype(m_clients.size());
        for (const Client &c : m_clients)
            fewest = std::min(fewest, c.mostListed);
        return fewest;
    }
    double listBytesPerClient() const
    {
        qint64 bytes = 0;
        for (const Client &c : m_clients)
            bytes += c.listBytes;
        return double(bytes) / double(m_clients.size());
    }
    // Why clients were closed, and how many for each reason.
    std::string droppedBecause() const
    {
        std::map<std::string, int> reasons;
        for (const Client &c : m_clients)
            if (c.closedBecause)
                ++reasons[c.closedBecause];
        std::string text;
        for (const auto &[why, count] : reasons)
            text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + why;
        return text;
    }
    int dropped() const
    {
        return int(std::count_if(m_clients.begin(), m_clients.end(), [](const Client &c) { return c.closed; }));
    }
    const Readers &readers() const { return m_readers; }

    // The room posts `linesPerSecond` lines in all, client after client;
    // with `onlyServer`, only the clients of that server (an index into
    // the ports) post.
    Results chat(double linesPerSecond, int seconds, int onlyServer = -1)
    {
        m_onlyServer = onlyServer;
        const qint64 lines = qint64(linesPerSecond * seconds);
        const double periodNs = 1e9 / linesPerSecond;
        const qint64 start = now();
        for (Crowd &crowd : m_crowds)
            crowd.results = Results{};
        m_counting = true;
        runCrowds([&](Crowd &crowd) { talk(crowd, start, lines, periodNs); });
        m_counting = false;
        Results all;
        for (Crowd &crowd : m_crowds) {
            all.delivered += crowd.results.delivered;
            all.duplicated += crowd.results.duplicated;
            all.merged += crowd.results.merged;
            all.refused += crowd.results.refused;
            all.missedElsewhereTold += crowd.results.missedElsewhereTold;
            all.byServer.resize(std::max(all.byServer.size(), crowd.results.byServer.size()));
            for (size_t s = 0; s < crowd.results.byServer.size(); ++s)
                all.byServer[s] += crowd.results.byServer[s];
            for (auto *into : {&all.latenciesUs, &all.withinUs, &all.acrossUs}) {
                const auto &from = into == &all.latenciesUs ? crowd.results.latenciesUs
                                   : into == &all.withinUs  ? crowd.results.withinUs
                                                            : crowd.results.acrossUs;
                into->insert(into->end(), from.begin(), from.end());
            }
        }
        // IRC does not echo a line to its sender.
        all.readers = qint64(m_wire == Wire::Irc ? m_clients.size() - 1 : m_clients.size());
        all.expected = lines * all.readers;
        return all;
    }

    void reportReaders() const
    {
        std::printf("  readers: %d threads, the busiest at %.0f %% of a core, a line sent at most %.1f ms late%s\n",
                    m_readers.threads, 100.0 * m_readers.busiest, m_readers.latestSendMs,
                    m_readers.fellBehind() ? "; THE READERS FELL BEHIND: these figures are theirs, not the server's"
                                           : "");
    }

private:
    struct Client
    {
        size_t index = 0;
        int fd = -1;
        SSL *ssl = nullptr;
        // Framed: each message read whole by its length.
        std::shared_ptr<wire::FrameReader> frames;
        // IRC's lines, until their "\r\n".
        std::string pending;
        bool connecting = false;
        bool handshaking = false;
        bool closed = false;
        const char *closedBecause = nullptr;
        bool listComplete = false;
        // The user list being read: it may come in more than one read.
        bool inList = false;
        qsizetype listed = 0;
        qsizetype mostListed = 0;
        qint64 listBytes = 0;
        // The lines kept for it: the next one due, and what came otherwise.
        int keptNext = 0;
        int keptAgain = 0;
        int keptOutOfOrder = 0;
        // Framed: what it answers to one read, sent in one record after it.
        QByteArray answers;
    };
    struct Crowd
    {
        std::vector<size_t> members;
        int epoll = -1;
        Results results;
        qint64 busyNs = 0;
        qint64 latestSendNs = 0;
    };
    struct Identity
    {
        EVP_PKEY *key = nullptr;
        X509 *certificate = nullptr;
    };

    inline static const QByteArray serverName = wire::toWindows1251(u"Сервер");

    static qint64 now()
    {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    static qint64 threadCpuNs()
    {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    // Each crowd on a thread of its own; how busy each was is kept.
    template<typename Phase>
    void runCrowds(Phase phase)
    {
        std::vector<std::thread> threads;
        const qint64 began = now();
        for (Crowd &crowd : m_crowds) {
            crowd.busyNs = 0;
            crowd.latestSendNs = 0;
            threads.emplace_back([&crowd, &phase] {
                const qint64 cpu = threadCpuNs();
                phase(crowd);
                crowd.busyNs = threadCpuNs() - cpu;
            });
        }
        for (std::thread &t : threads)
            t.join();
        const double wall = double(std::max<qint64>(1, now() - began));
        m_readers = Readers{int(m_crowds.size())};
        for (const Crowd &crowd : m_crowds) {
            m_readers.busiest = std::max(m_readers.busiest, double(crowd.busyNs) / wall);
            m_readers.latestSendMs = std::max(m_readers.latestSendMs, double(crowd.latestSendNs) / 1e6);
        }
    }

    static SSL_CTX *makeContext()
    {
        SSL_CTX *context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        // The server's self-made certificate: trust is not what is measured.
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return context;
    }
    // Made once for each i, so that a client that comes again is the same.
    static Identity makeIdentity(int i)
    {
        static std::mutex lock;
        static std::map<int, std::pair<QByteArray, QByteArray>> made;
        std::unique_lock<std::mutex> held(lock);
        auto known = made.find(i);
        if (known == made.end()) {
            QString problem;
            const auto identity = wire::makeSelfSignedIdentity(QStringLiteral("o%1").arg(i), &problem);
            if (!identity) {
                std::fprintf(stderr, "no key: %s\n", qPrintable(problem));
                std::exit(1);
            }
            known = made.emplace(i, std::make_pair(identity->key.toPem(), identity->certificate.toPem())).first;
        }
        const QByteArray keyPem = known->second.first;
        const QByteArray certificatePem = known->second.second;
        held.unlock();
        Identity identity;
        BIO *keyBio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
        identity.key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        BIO_free(keyBio);
        BIO *certificateBio = BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size()));
        identity.certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
        BIO_free(certificateBio);
        return identity;
    }

    // A join storm: 25 clients every 20 ms in all, each thread opening its
    // own when their turn comes, until every list is complete.
    void join(Crowd &crowd, qint64 start)
    {
        const qint64 deadline = start + 60000000000LL;
        for (size_t i : crowd.members) {
            const qint64 due = start + qint64(i / 25) * 20000000;
            while (now() < due)
                serve(crowd, due);
            open(crowd, m_clients[i]);
        }
        while ((m_complete.load() < int(m_clients.size()) || m_keptComplete.load() < int(m_clients.size()))
               && now() < deadline)
            serve(crowd, now() + 10000000);
        // The last lists go out.
        const qint64 settled = now() + 500000000;
        while (now() < settled)
            serve(crowd, settled);
    }

    void talk(Crowd &crowd, qint64 start, qint64 lines, double periodNs)
    {
        const size_t n = m_clients.size();
        const size_t threads = m_crowds.size();
        const qint64 servers = m_ports.size();
        for (qint64 k = 0; k < lines; ++k) {
            const size_t i = m_onlyServer < 0 ? size_t(k % qint64(n))
                                              : size_t((k * servers + m_onlyServer) % qint64(n));
            if (i % threads != crowd.members.front() % threads)
                continue;
            const qint64 due = start + qint64(double(k) * periodNs);
            while (now() < due)
                serve(crowd, due);
            crowd.latestSendNs = std::max(crowd.latestSendNs, now() - due);
            const QByteArray text = QByteArray::number(k) + ' ' + QByteArray::number(now() / 1000);
            if (m_wire == Wire::Irc)
                send(crowd, m_clients[i], "PRIVMSG #room :" + text + "\r\n");
            else
                send(crowd, m_clients[i], "#Mo" + QByteArray::number(qulonglong(i)) + " 12:00>;" + text);
        }
        // Every crowd reads until the round's last line has had its time,
        // whether or not it sent any: one that posts none is done at once.
        const qint64 end = std::max(now(), start + qint64(double(lines) * periodNs)) + 2000000000LL;
        while (now() < end)
            serve(crowd, end);
    }

    void open(Crowd &crowd, Client &c)
    {
        const quint16 port = m_ports[qsizetype(c.index % size_t(m_ports.size()))];
        c.fd = bench::connectFrom(bench::loopbackClient(quint32(c.index)), port, false);
        c.connecting = true;
        if (c.ssl) {
            SSL_set_fd(c.ssl, c.fd);
            SSL_set_connect_state(c.ssl);
            c.handshaking = true;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.u64 = c.index;
        ::epoll_ctl(crowd.epoll, EPOLL_CTL_ADD, c.fd, &event);
    }

    void watch(Crowd &crowd, Client &c, uint32_t events)
    {
        epoll_event event{};
        event.events = events;
        event.data.u64 = c.index;
        ::epoll_ctl(crowd.epoll, EPOLL_CTL_MOD, c.fd, &event);
    }

    void send(Crowd &crowd, Client &c, const QByteArray &bytes)
    {
        if (c.closed || c.handshaking || c.fd < 0)
            return;
        if (!c.ssl) {
            ::send(c.fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
            return;
        }
        sendWhole(crowd, c, c.frames ? wire::frame(bytes) : bytes);
    }

    void sendWhole(Crowd &crowd, Client &c, const QByteArray &written)
    {
        // On loopback a short record fits at once; should it not, wait for room.
        for (int tries = 0; tries < 100; ++tries) {
            const int n = SSL_write(c.ssl, written.constData(), int(written.size()));
            if (n > 0)
                return;
            const int error = SSL_get_error(c.ssl, n);
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
                close(crowd, c, "could not write");
                return;
            }
            pollfd one{c.fd, short(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            ::poll(&one, 1, 10);
        }
    }

    // Until `until` at most, one wait and what it brought.
    void serve(Crowd &crowd, qint64 until)
    {
        epoll_event events[256];
        const int ms = int(std::max<qint64>(0, (until - now() + 999999) / 1000000));
        const int ready = ::epoll_wait(crowd.epoll, events, 256, std::min(ms, 50));
        for (int e = 0; e < ready; ++e) {
            Client &c = m_clients[size_t(events[e].data.u64)];
            if (!c.closed)
                serveOne(crowd, c);
        }
    }

    void serveOne(Crowd &crowd, Client &c)
    {
        if (c.connecting) {
            c.connecting = false;
            if (m_wire == Wire::Irc) {
                const QByteArray nick = "o" + QByteArray::number(qulonglong(c.index));
                send(crowd, c, "NICK " + nick + "\r\nUSER " + nick + " 0 * :" + nick + "\r\n");
            }
            if (!c.ssl)
                watch(crowd, c, EPOLLIN);
        }
        if (c.handshaking) {
            const int done = SSL_do_handshake(c.ssl);
            if (done != 1) {
                const int error = SSL_get_error(c.ssl, done);
                if (error == SSL_ERROR_WANT_READ)
                    watch(crowd, c, EPOLLIN);
                else if (error == SSL_ERROR_WANT_WRITE)
                    watch(crowd, c, EPOLLIN | EPOLLOUT);
                else
                    close(crowd, c, error == SSL_ERROR_SYSCALL ? "handshake: connection failed" : "handshake refused");
                return;
            }
            c.handshaking = false;
            watch(crowd, c, EPOLLIN);
        }
        char buffer[65536];
        // Over TLS each record is one read: the server writes a message as one.
        for (;;) {
            ssize_t n;
            if (c.ssl) {
                n = SSL_read(c.ssl, buffer, sizeof buffer);
                if (n <= 0) {
                    const int error = SSL_get_error(c.ssl, int(n));
                    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                        static thread_local char why[300];
                        std::snprintf(why, sizeof why, "cut: %d %s errno %d", error,
                                      ERR_error_string(ERR_peek_error(), nullptr), errno);
                        close(crowd, c, error == SSL_ERROR_ZERO_RETURN ? "closed by the server" : why);
                    }
                    return;
                }
            } else {
                n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0)
                    close(crowd, c, "closed by the server");
                if (n <= 0)
                    return;
            }
            if (m_wire == Wire::Irc) {
                takeIrc(crowd, c, buffer, size_t(n));
            } else if (c.frames) {
                for (const wire::FrameReader::Piece &piece : c.frames->add(QByteArrayView(buffer, qsizetype(n))))
                    take(crowd, c, piece.bytes);
                // As the chat client answers: what one read asked, in one record.
                if (!c.answers.isEmpty())
                    sendWhole(crowd, c, std::exchange(c.answers, {}));
            } else {
                take(crowd, c, QByteArray(buffer, qsizetype(n)));
            }
            if (!c.ssl)
                return;
        }
    }

    void close(Crowd &crowd, Client &c, const char *because)
    {
        c.closed = true;
        c.closedBecause = because;
        ::epoll_ctl(crowd.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    }

    void completed(Client &c)
    {
        if (c.listComplete)
            return;
        c.listComplete = true;
        if (m_complete.fetch_add(1) + 1 == int(m_clients.size()) && m_keptComplete.load() == int(m_clients.size()))
            m_everyoneAt = now();
    }

    void delivered(Crowd &crowd, Client &c, qint64 sender, qint64 sentUs)
    {
        ++crowd.results.delivered;
        const qint64 us = now() / 1000 - sentUs;
        crowd.results.latenciesUs.push_back(us);
        const qint64 servers = m_ports.size();
        if (servers > 1) {
            (sender % servers == qint64(c.index) % servers ? crowd.results.withinUs : crowd.results.acrossUs).push_back(us);
            crowd.results.byServer.resize(size_t(servers));
            ++crowd.results.byServer[size_t(qint64(c.index) % servers)];
        }
    }

    void take(Crowd &crowd, Client &c, const QByteArray &read)
    {
        if (read.startsWith("#N")) {
            const QByteArray answer = "#No" + QByteArray::number(qulonglong(c.index));
            if (c.frames)
                c.answers += wire::frame(answer);
            else
                send(crowd, c, answer);
        }
        // Kept private lines, or the room's lines said while it was away.
        if (m_kept > 0 && (read.startsWith("#P") || read.startsWith("#M")) && read.contains(" were away k"))
            takeKept(c, read);
        countList(c, read);
        if (!m_counting)
            return;
        // A read holds one message; two run together show a second kind.
        if (read.count("#M") + read.count("#U") + read.count("#N") + read.count("#P") > 1) {
            if (qEnvironmentVariableIsSet("BENCH_SHOW_MERGED") && crowd.results.merged < 3)
                std::printf("  merged read for client %zu: %s\n", c.index, read.left(200).toHex(' ').constData());
            ++crowd.results.merged;
        }
        for (qsizetype at = read.indexOf("#M"); at >= 0; at = read.indexOf("#M", at + 2)) {
            const qsizetype text = read.indexOf(';', at);
            if (read.mid(at + 2, text - at - 2) == serverName) {
                countRefusals(crowd, read.mid(text + 1, read.indexOf("#M", at + 2) - text - 1));
                continue;
            }
            const qsizetype next = read.indexOf("#M", at + 2);
            const QList<QByteArray> fields = read.mid(text + 1, next < 0 ? -1 : next - text - 1).split(' ');
            if (text < 0 || fields.size() < 2)
                continue;
            // The sender is "o<number>" in the label.
            delivered(crowd, c, read.mid(at + 3, read.indexOf(' ', at) - at - 3).toLongLong(), fields[1].toLongLong());
        }
    }

    void takeKept(Client &c, const QByteArray &read)
    {
        const qsizetype at = read.lastIndexOf(" k");
        if (at < 0)
            return;
        const int n = read.mid(at + 2).toInt();
        if (n == c.keptNext) {
            if (++c.keptNext == m_kept && m_keptComplete.fetch_add(1) + 1 == int(m_clients.size())
                && m_complete.load() == int(m_clients.size()))
                m_everyoneAt = now();
        } else if (n < c.keptNext) {
            ++c.keptAgain;
        } else {
            ++c.keptOutOfOrder;
        }
    }

    // The server's notices of lines it refused: one each, or a count of
    // those it had not told yet.
    static void countRefusals(Crowd &crowd, const QByteArray &text)
    {
        static const QByteArray counted = wire::toWindows1251(u"не доставлено ваших сообщений: ");
        static const QByteArray full = wire::toWindows1251(u"Чат перегружен");
        static const QByteArray elsewhere = wire::toWindows1251(u"других серверов чата");
        if (text.contains(elsewhere))
            ++crowd.results.missedElsewhereTold;
        else if (const qsizetype at = text.indexOf(counted); at >= 0)
            crowd.results.refused += text.mid(at + counted.size()).toLongLong();
        else if (text.startsWith(full))
            ++crowd.results.refused;
    }

    void takeIrc(Crowd &crowd, Client &c, const char *bytes, size_t size)
    {
        c.pending.append(bytes, size);
        size_t from = 0;
        for (size_t end; (end = c.pending.find("\r\n", from)) != std::string::npos; from = end + 2) {
            const std::string line = c.pending.substr(from, end - from);
            if (line.rfind("PING", 0) == 0) {
                send(crowd, c, QByteArray("PONG") + QByteArray::fromStdString(line.substr(4)) + "\r\n");
                continue;
            }
            const size_t space = line.find(' ');
            const std::string command = space == std::string::npos ? std::string() : line.substr(space + 1, 7);
            if (command.rfind("001 ", 0) == 0) {
                send(crowd, c, "JOIN #room\r\n");
            } else if (command.rfind("366 ", 0) == 0) {
                completed(c);
            } else if (command == "PRIVMSG" && m_counting) {
                // ":o12!o12@host PRIVMSG #room :<k> <us>"
                const size_t text = line.find(" :", space);
                const size_t stamp = line.find(' ', text + 2);
                if (text != std::string::npos && stamp != std::string::npos)
                    delivered(crowd, c, std::atoll(line.c_str() + 2), std::atoll(line.c_str() + stamp + 1));
            }
        }
        c.pending.erase(0, from);
    }

    // "#U" and its names, each ended by ';', until the next '#'.
    void countList(Client &c, const QByteArray &read)
    {
        const QList<QByteArray> parts = read.split('#');
        for (qsizetype p = 0; p < parts.size(); ++p) {
            const QByteArray &part = parts[p];
            if (p > 0) {
                c.inList = part.startsWith('U');
                c.listed = 0;
            }
            if (!c.inList)
                continue;
            c.listBytes += part.size() + (p > 0 ? 1 : 0);
            c.listed += part.count(';');
            c.mostListed = std::max(c.mostListed, c.listed);
            if (c.listed == qsizetype(m_clients.size()))
                completed(c);
        }
    }

    QList<quint16> m_ports;
    int m_onlyServer = -1;
    Wire m_wire;
    std::vector<Client> m_clients;
    std::vector<Crowd> m_crowds;
    SSL_CTX *m_tls = nullptr;
    std::atomic<int> m_complete{0};
    int m_kept = 0;
    std::atomic<int> m_keptComplete{0};
    std::atomic<qint64> m_everyoneAt{0};
    double m_joinedS = 0;
    std::atomic<bool> m_counting{false};
    Readers m_readers;
};
