#pragma once

// An office of raw clients served by one thread with poll(), so that what
// the figures show is the server rather than the readers. Each client
// connects from its own loopback address, as machines on a LAN do, answers
// "#N", and counts what reaches it. Over TLS each has a key of its own and
// presents it, as the real client does, so the server binds every nick.

#include "loadresults.h"

#include "wire/framing.h"
#include "wire/tlsidentity.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <vector>

class Office
{
public:
    // Framed: TLS offering "vortenix/2", as the chat client does.
    enum class Wire { Plain, Tls, Framed };

    // With several ports, client i is a client of server i % ports.
    Office(const QList<quint16> &ports, int clients, Wire wire = Wire::Plain)
        : m_clients(size_t(clients)), m_fds(size_t(clients)), m_servers(ports.size())
    {
        if (wire != Wire::Plain)
            m_tls = makeContext();
        if (wire == Wire::Framed) {
            static const unsigned char offered[] = {10, 'v', 'o', 'r', 't', 'e', 'n', 'i', 'x', '/', '2'};
            SSL_CTX_set_alpn_protos(m_tls, offered, sizeof offered);
            m_framed = true;
        }
        // Keys are made before the clock starts: the user made theirs long ago.
        std::vector<Identity> identities;
        if (m_tls)
            for (int i = 0; i < clients; ++i)
                identities.push_back(makeIdentity(i));
        QElapsedTimer joining;
        joining.start();
        for (int i = 0; i < clients; ++i) {
            const quint16 port = ports[i % ports.size()];
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl((127u << 24) | (uint32_t(1 + i / 250) << 8) | uint32_t(1 + i % 250));
            ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
            Client &c = m_clients[size_t(i)];
            if (m_tls) {
                c.ssl = SSL_new(m_tls);
                SSL_use_certificate(c.ssl, identities[size_t(i)].certificate);
                SSL_use_PrivateKey(c.ssl, identities[size_t(i)].key);
                SSL_set_fd(c.ssl, fd);
                SSL_set_connect_state(c.ssl);
                c.handshaking = true;
                if (m_framed)
                    c.frames = std::make_shared<wire::FrameReader>(1 << 20);
            }
            m_fds[size_t(i)] = {fd, short(POLLIN | (m_tls ? POLLOUT : 0)), 0};
            if (i % 25 == 24)
                serve(20);
        }
        for (Identity &identity : identities) {
            X509_free(identity.certificate);
            EVP_PKEY_free(identity.key);
        }
        while (std::count_if(m_clients.begin(), m_clients.end(), [](const Client &c) { return c.listComplete; }) < clients
               && joining.elapsed() < 60000)
            serve(10);
        m_joinedS = joining.elapsed() / 1000.0;
        serve(500); // the last lists go out
    }
    ~Office()
    {
        for (size_t i = 0; i < m_fds.size(); ++i) {
            SSL_free(m_clients[i].ssl);
            ::close(m_fds[i].fd);
        }
        SSL_CTX_free(m_tls);
    }
    Office(const Office &) = delete;
    Office &operator=(const Office &) = delete;

    // How long until every client's user list held everybody.
    double joinedSeconds() const { return m_joinedS; }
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
    int dropped() const
    {
        return int(std::count_if(m_clients.begin(), m_clients.end(), [](const Client &c) { return c.closed; }));
    }

    // The room posts `linesPerSecond` lines in all, client after client.
    Results chat(double linesPerSecond, int seconds)
    {
        m_results = Results{};
        m_counting = true;
        const qint64 lines = qint64(linesPerSecond * seconds);
        const double periodNs = 1e9 / linesPerSecond;
        const qint64 start = m_clock.nsecsElapsed();
        for (qint64 k = 0; k < lines; ++k) {
            const qint64 due = start + qint64(double(k) * periodNs);
            while (m_clock.nsecsElapsed() < due)
                serve(int(qMax<qint64>(0, (due - m_clock.nsecsElapsed()) / 1000000)));
            const size_t i = size_t(k % qint64(m_fds.size()));
            send(i, "#Mo" + QByteArray::number(qulonglong(i)) + " 12:00>;" + QByteArray::number(k) + ' '
                        + QByteArray::number(m_clock.nsecsElapsed() / 1000));
        }
        const qint64 end = m_clock.nsecsElapsed();
        while (m_clock.nsecsElapsed() - end < 2000000000LL)
            serve(50);
        m_counting = false;
        m_results.expected = lines * qint64(m_fds.size());
        return std::move(m_results);
    }

private:
    struct Client
    {
        SSL *ssl = nullptr;
        // Framed: each message read whole by its length.
        std::shared_ptr<wire::FrameReader> frames;
        bool handshaking = false;
        bool closed = false;
        bool named = false;
        bool listComplete = false;
        // The user list being read: it may come in more than one read.
        bool inList = false;
        qsizetype listed = 0;
        qsizetype mostListed = 0;
        qint64 listBytes = 0;
    };
    struct Identity
    {
        EVP_PKEY *key = nullptr;
        X509 *certificate = nullptr;
    };

    static SSL_CTX *makeContext()
    {
        SSL_CTX *context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        // The server's self-made certificate: trust is not what is measured.
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return context;
    }
    static Identity makeIdentity(int i)
    {
        QString problem;
        const auto made = wire::makeSelfSignedIdentity(QStringLiteral("o%1").arg(i), &problem);
        if (!made) {
            std::fprintf(stderr, "no key: %s\n", qPrintable(problem));
            std::exit(1);
        }
        const QByteArray keyPem = made->key.toPem();
        const QByteArray certificatePem = made->certificate.toPem();
        Identity identity;
        BIO *keyBio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
        identity.key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        BIO_free(keyBio);
        BIO *certificateBio = BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size()));
        identity.certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
        BIO_free(certificateBio);
        return identity;
    }

    void send(size_t i, const QByteArray &bytes)
    {
        Client &c = m_clients[i];
        if (c.closed || c.handshaking)
            return;
        if (!c.ssl) {
            ::send(m_fds[i].fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
            return;
        }
        const QByteArray written = c.frames ? wire::frame(bytes) : bytes;
        // On loopback a short record fits at once; should it not, wait for room.
        for (int tries = 0; tries < 100; ++tries) {
            const int n = SSL_write(c.ssl, written.constData(), int(written.size()));
            if (n > 0)
                return;
            const int error = SSL_get_error(c.ssl, n);
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
                c.closed = true;
                return;
            }
            pollfd one{m_fds[i].fd, short(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            ::poll(&one, 1, 10);
        }
    }

    void serve(int ms)
    {
        if (::poll(m_fds.data(), nfds_t(m_fds.size()), ms) <= 0)
            return;
        for (size_t i = 0; i < m_fds.size(); ++i)
            if (m_fds[i].revents && !m_clients[i].closed)
                serveOne(i);
    }

    void serveOne(size_t i)
    {
        Client &c = m_clients[i];
        if (c.handshaking) {
            const int done = SSL_do_handshake(c.ssl);
            if (done != 1) {
                const int error = SSL_get_error(c.ssl, done);
                if (error == SSL_ERROR_WANT_READ)
                    m_fds[i].events = POLLIN;
                else if (error == SSL_ERROR_WANT_WRITE)
                    m_fds[i].events = POLLIN | POLLOUT;
                else
                    close(i);
                return;
            }
            c.handshaking = false;
            m_fds[i].events = POLLIN;
        }
        char buffer[65536];
        // Over TLS each record is one read: the server writes a message as one.
        for (;;) {
            ssize_t n;
            if (c.ssl) {
                n = SSL_read(c.ssl, buffer, sizeof buffer);
                if (n <= 0) {
                    const int error = SSL_get_error(c.ssl, int(n));
                    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                        close(i);
                    return;
                }
            } else {
                n = ::recv(m_fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0)
                    close(i);
                if (n <= 0)
                    return;
            }
            if (c.frames) {
                for (const wire::FrameReader::Piece &piece : c.frames->add(QByteArrayView(buffer, qsizetype(n))))
                    take(i, piece.bytes);
            } else {
                take(i, QByteArray(buffer, qsizetype(n)));
            }
            if (!c.ssl)
                return;
        }
    }

    void close(size_t i)
    {
        m_clients[i].closed = true;
        m_fds[i].events = 0;
    }

    void take(size_t i, const QByteArray &read)
    {
        Client &c = m_clients[i];
        if (read.startsWith("#N")) {
            send(i, "#No" + QByteArray::number(qulonglong(i)));
            c.named = true;
        }
        countList(c, read);
        if (!m_counting)
            return;
        // A read holds one message; two run together show a second kind.
        if (read.count("#M") + read.count("#U") + read.count("#N") + read.count("#P") > 1)
            ++m_results.merged;
        for (qsizetype at = read.indexOf("#M"); at >= 0; at = read.indexOf("#M", at + 2)) {
            const qsizetype text = read.indexOf(';', at);
            const qsizetype next = read.indexOf("#M", at + 2);
            const QList<QByteArray> fields = read.mid(text + 1, next < 0 ? -1 : next - text - 1).split(' ');
            if (text < 0 || fields.size() < 2)
                continue;
            ++m_results.delivered;
            const qint64 us = m_clock.nsecsElapsed() / 1000 - fields[1].toLongLong();
            m_results.latenciesUs.push_back(us);
            // The sender is "o<number>" in the label.
            const qsizetype sender = read.mid(at + 3, read.indexOf(' ', at) - at - 3).toLongLong();
            if (m_servers > 1)
                (sender % m_servers == qsizetype(i) % m_servers ? m_results.withinUs : m_results.acrossUs).push_back(us);
        }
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
                c.listComplete = true;
        }
    }

    std::vector<Client> m_clients;
    std::vector<pollfd> m_fds;
    qsizetype m_servers;
    SSL_CTX *m_tls = nullptr;
    bool m_framed = false;
    double m_joinedS = 0;
    Results m_results;
    bool m_counting = false;
    QElapsedTimer m_clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
};
