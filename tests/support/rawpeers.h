#pragma once

// Raw connections to the real server, for tests that watch its exact bytes.
// Header-only and GUI-free, so the server's tests build without the client.

#include <QByteArray>
#include <QByteArrayList>
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>

#include "wire/tlsidentity.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <memory>

// The loop runs for `ms`, every turn at once. QTest::qWait sleeps 10 ms
// between its turns: the server writes from threads of its own, and a
// reader asleep that long would find two paced messages in one read.
inline void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Until `done`, with the loop running as runFor's does; whether it came.
template<class Done>
bool waitFor(Done done, int timeoutMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() >= timeoutMs)
            return done();
        runFor(2);
    }
    return true;
}

// QTRY_VERIFY and QTRY_COMPARE, waiting as waitFor does.
#define LOOP_VERIFY_WITH_TIMEOUT(expr, ms) QVERIFY2(waitFor([&] { return bool(expr); }, ms), #expr)
#define LOOP_VERIFY(expr) LOOP_VERIFY_WITH_TIMEOUT(expr, 5000)
#define LOOP_COMPARE_WITH_TIMEOUT(actual, expected, ms)                                                              \
    do {                                                                                                             \
        waitFor([&] { return (actual) == (expected); }, ms);                                                         \
        QCOMPARE(actual, expected);                                                                                  \
    } while (false)
#define LOOP_COMPARE(actual, expected) LOOP_COMPARE_WITH_TIMEOUT(actual, expected, 5000)

// A raw connection from a loopback address of its own, keeping every
// message the server sends it (the server paces them: one read each).
struct Peer
{
    explicit Peer(const char *address)
    {
        socket.bind(QHostAddress(QString::fromLatin1(address)));
        QObject::connect(&socket, &QIODevice::readyRead, [this] { received.append(socket.readAll()); });
    }
    void connectTo(quint16 port) { socket.connectToHost(QHostAddress::LocalHost, port); }
    bool answer(const QByteArray &nick)
    {
        if (!QTest::qWaitFor([&] { return received.contains("#N"); }))
            return false;
        socket.write("#N" + nick);
        return socket.flush();
    }
    bool join(quint16 port, const QByteArray &nick)
    {
        connectTo(port);
        return answer(nick) && QTest::qWaitFor([&] {
            return std::any_of(received.cbegin(), received.cend(), [&](const QByteArray &m) {
                return m.startsWith("#U") && (m.contains(";" + nick + ";") || m.startsWith("#U" + nick + ";"));
            });
        });
    }
    void say(const QByteArray &message)
    {
        socket.write(message);
        socket.flush();
        QTest::qWait(30); // the next one is a message of its own
    }
    // What came, lists left out.
    QByteArrayList lines() const
    {
        QByteArrayList kept;
        for (const QByteArray &m : received)
            if (!m.startsWith("#U"))
                kept.append(m);
        return kept;
    }
    bool closed() { return waitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }); }

    QTcpSocket socket;
    QByteArrayList received;
};

// A raw connection that answers the server's "#N" as a client does.
inline bool joinAs(QTcpSocket &socket, quint16 port, const QByteArray &nick)
{
    // The server may run on this very thread: wait with the loop running.
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&] { return socket.bytesAvailable() >= 2; }) || socket.readAll() != "#N")
        return false;
    socket.write("#N" + nick);
    socket.flush();
    // Named once the server lists it; a line sent sooner would join the
    // answer in one message.
    QByteArray seen;
    return QTest::qWaitFor([&] {
        seen += socket.readAll();
        return seen.contains(";" + nick + ";") || seen.startsWith("#U" + nick + ";");
    });
}

// A TLS client as the chat client is one: the server's self-made
// certificate is taken, since trust is the client's business.
struct TlsPeer
{
    explicit TlsPeer(const char *address = "127.0.0.1", const wire::TlsIdentity *identity = nullptr)
    {
        socket.bind(QHostAddress(QString::fromLatin1(address)));
        if (identity) {
            socket.setPrivateKey(identity->key);
            socket.setLocalCertificate(identity->certificate);
        }
        QObject::connect(&socket, &QSslSocket::sslErrors, &socket, [this] { socket.ignoreSslErrors(); });
        QObject::connect(&socket, &QIODevice::readyRead, &socket, [this] { received.append(socket.readAll()); });
    }
    bool closed() { return waitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }); }
    bool join(quint16 port, const QByteArray &nick)
    {
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        if (!QTest::qWaitFor([&] { return received.contains("#N"); }))
            return false;
        socket.write("#N" + nick);
        // Listed, or refused and closed.
        const auto listed = [&] {
            return std::any_of(received.cbegin(), received.cend(),
                               [&](const QByteArray &m) { return m.startsWith("#U") && m.contains(nick); });
        };
        [[maybe_unused]] const bool settled =
            QTest::qWaitFor([&] {
                // Qt stays connected after the server's closing alert.
                return listed() || socket.state() == QAbstractSocket::UnconnectedState
                       || socket.error() == QAbstractSocket::RemoteHostClosedError;
            });
        return listed();
    }
    QSslSocket socket;
    QByteArrayList received;
};

// What came, cut where each message starts: two records may come in one
// read. The tests' texts hold no message start.
inline QByteArrayList messagesIn(const QByteArrayList &received)
{
    const QByteArray all = received.join();
    QByteArrayList split;
    for (qsizetype at = 0; at < all.size();) {
        qsizetype next = -1;
        for (qsizetype i = at + 2; i + 1 < all.size() && next < 0; ++i)
            if (all[i] == '#' && QByteArrayView("MPUN").contains(all[i + 1]))
                next = i;
        split.append(all.mid(at, next < 0 ? -1 : next - at));
        at = next < 0 ? all.size() : next;
    }
    return split;
}

// A peer that answers every "#N" after its first as a client does: the
// server counts the lines it kept for it as delivered by those answers.
inline void answerEveryQuestion(TlsPeer &peer, const QByteArray &nick)
{
    auto answered = std::make_shared<qsizetype>(0);
    QObject::connect(&peer.socket, &QIODevice::readyRead, &peer.socket, [&peer, nick, answered] {
        const qsizetype asked = messagesIn(peer.received).count("#N");
        for (; *answered < asked - 1; ++*answered)
            peer.socket.write("#N" + nick);
    });
}

inline wire::TlsIdentity madeIdentity()
{
    QString problem;
    const std::optional<wire::TlsIdentity> made = wire::makeSelfSignedIdentity(QStringLiteral("vortenix-server"), &problem);
    if (!made)
        qFatal("no identity: %s", qPrintable(problem));
    return *made;
}
