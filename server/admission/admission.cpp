#include "server/admission/admission.h"
#include "server/tls/tlssession.h"

#include "server/log/log.h"

#include "wire/chatsocket.h"
#include "wire/codec.h"

#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <deque>

#include <malloc.h>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <sys/resource.h>
#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#endif

namespace server {
namespace {

// A thousand users need more descriptors than a login shell's soft limit.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

namespace {
constexpr char machineProperty[] = "vortenix-machine";
constexpr char portProperty[] = "vortenix-port";

QHostAddress peerMachine(const QTcpSocket *socket)
{
    bool isV4 = false;
    const quint32 v4 = socket->peerAddress().toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : socket->peerAddress();
}

// Where it came from, as accept() said: Qt forgets the peer of a socket
// once it is closed, and a connection reset at once would be logged as
// ":0".
void notePeer(QTcpSocket *socket)
{
    socket->setProperty(machineProperty, peerMachine(socket).toString());
    socket->setProperty(portProperty, socket->peerPort());
}
} // namespace

QHostAddress machineOf(const QTcpSocket *socket)
{
    if (const QVariant noted = socket->property(machineProperty); noted.isValid())
        return QHostAddress(noted.toString());
    return peerMachine(socket);
}

QString peerOf(const QTcpSocket *socket)
{
    const QVariant port = socket->property(portProperty);
    return machineOf(socket).toString() + QLatin1Char(':')
           + QString::number(port.isValid() ? port.toUInt() : socket->peerPort());
}

Admission::Admission(const Settings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    raiseDescriptorLimit();
    // A storm of joins must not overflow the queue of connections waiting
    // to be accepted: those clients would sit connected without a "#N".
    m_server.setListenBacklogSize(1024);
    connect(&m_server, &QTcpServer::newConnection, this, &Admission::acceptAll);
    // Out of descriptors, accepting would fail at once again: pause instead
    // of spinning, and try again shortly.
    m_acceptPause.setSingleShot(true);
    m_acceptPause.setInterval(100);
    connect(&m_acceptPause, &QTimer::timeout, this, [this] { m_server.resumeAccepting(); });
    connect(&m_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::SocketResourceError)
            return;
        m_server.pauseAccepting();
        m_acceptPause.start();
    });
    // An address that left with its budget spent is kept until the budget
    // has refilled, so that reconnecting does not refill it; then it goes.
    m_sweep.setInterval(10000);
    connect(&m_sweep, &QTimer::timeout, this, &Admission::forgetIdleAddresses);
    m_sweep.start();
}

namespace {

// Why a listen failed, in the words of the system's own daemons, not Qt's
// sentences.
QString listenFailure(QAbstractSocket::SocketError error, const QString &qtText)
{
    switch (error) {
    case QAbstractSocket::AddressInUseError:
        return QStringLiteral("address already in use");
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("permission denied (a port below 1024 needs CAP_NET_BIND_SERVICE)");
    case QAbstractSocket::SocketAddressNotAvailableError:
        return QStringLiteral("address not available");
    default:
        return qtText;
    }
}

// Binds a listening socket for `server`. A given address may not be up yet
// when the service starts (DHCP, a late interface): it is bound all the
// same, as the system's own network daemons do, and takes connections once
// it is there.
bool listenOn(QTcpServer &server, const QHostAddress &address, quint16 port, QString *error)
{
    error->clear();
#ifdef Q_OS_LINUX
    const bool any = address == QHostAddress(QHostAddress::Any) || address == QHostAddress(QHostAddress::AnyIPv4)
                     || address == QHostAddress(QHostAddress::AnyIPv6);
    if (!any) {
        const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            *error = qt_error_string(errno);
            return false;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_FREEBIND : IP_FREEBIND, &one, sizeof one);
        sockaddr_storage storage{};
        socklen_t size = 0;
        if (v6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
            in6->sin6_scope_id = address.scopeId().toUInt();
            size = sizeof *in6;
        } else {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(port);
            in4->sin_addr.s_addr = htonl(address.toIPv4Address());
            size = sizeof *in4;
        }
        if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), size) != 0 || ::listen(fd, 1024) != 0) {
            *error = qt_error_string(errno).toLower();
            ::close(fd);
            return false;
        }
        return server.setSocketDescriptor(fd);
    }
#endif
    if (server.listen(address, port))
        return true;
    *error = listenFailure(server.serverError(), server.errorString());
    return false;
}

} // namespace

// Takes each connection through its TLS handshake before it is offered as
// a connection like any other, its session a child of its socket.
class Admission::TlsListener : public QTcpServer
{
public:
    TlsListener(int handshakeTimeoutMs, int maxHandshakes, Admission *admission)
        : QTcpServer(admission)
        , m_admission(admission)
        , m_handshakeTimeoutMs(handshakeTimeoutMs)
        , m_maxHandshakes(maxHandshakes)
    {
        // Sessions that went give their memory back to the system in one
        // go once a crowd of them is over, not one by one.
        m_trim.setSingleShot(true);
        m_trim.setInterval(1000);
        connect(&m_trim, &QTimer::timeout, this, [] { ::malloc_trim(0); });
        m_turns.setInterval(100);
        connect(&m_turns, &QTimer::timeout, this, [this] { nextTurns(); });
        m_pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
        m_pool.setObjectName(QStringLiteral("tls handshakes"));
    }
    int handshakes() const { return int(m_handshaking.size()); }

    bool setIdentity(const QSslKey &key, const QSslCertificate &certificate, QString *problem)
    {
        std::unique_ptr<TlsContext> made = TlsContext::make(key, certificate, problem);
        if (!made)
            return false;
        m_context = std::move(made);
        return true;
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        if (!m_context || !socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        notePeer(socket);
        // Counted at once, before any handshake. A machine over its limit
        // has no session yet in which it could be told, and goes at once.
        const QHostAddress machine = machineOf(socket);
        if (!m_admission->enter(socket, machine)) {
            m_admission->m_refusals.note("refusing", machine,
                                         QStringLiteral("refusing %1: over %2 connections from one address")
                                             .arg(peerOf(socket))
                                             .arg(m_admission->m_settings.connectionsPerAddress));
            socket->abort();
            socket->deleteLater();
            return;
        }
        // Over the cap, a newcomer waits its turn with no session, and so
        // nearly no memory: a join storm goes through in turn, and a
        // handshake that has had half a second (a real one is done in
        // milliseconds) gives way to it.
        if (int(m_handshaking.size()) >= m_maxHandshakes && !evictOneSilent()) {
            m_queued.push_back(socket);
            connect(socket, &QAbstractSocket::disconnected, this, [socket] { socket->deleteLater(); });
            // Waiting counts against the handshake's time.
            QTimer::singleShot(m_handshakeTimeoutMs, socket, [socket] {
                if (!socket->property(beganProperty).toBool())
                    socket->abort();
            });
            if (!m_turns.isActive())
                m_turns.start();
            return;
        }
        begin(socket);
    }

private:
    // A handshake whose client has owed its answer for half a second: given
    // up for one waiting. Only the client's silence counts: in a storm the
    // server itself falls behind, and a client whose answer waits unread
    // is not silent.
    bool evictOneSilent()
    {
        while (!m_handshaking.empty() && !m_handshaking.front().socket)
            m_handshaking.pop_front();
        for (auto h = m_handshaking.begin(); h != m_handshaking.end(); ++h) {
            if (!h->socket || h->heard.elapsed() < realHandshakeMs || hasUnread(h->socket))
                continue;
            QPointer<QTcpSocket> silent = h->socket;
            m_handshaking.erase(h);
            silent->abort();
            return true;
        }
        return false;
    }

    static bool hasUnread(QTcpSocket *socket)
    {
        if (socket->bytesAvailable() > 0)
            return true;
#ifdef Q_OS_UNIX
        int waiting = 0;
        return ::ioctl(int(socket->socketDescriptor()), FIONREAD, &waiting) == 0 && waiting > 0;
#else
        return false;
#endif
    }

    // The waiting ones as places free up, the last come first: a crowd of
    // silent connections that came before a real user then waits behind
    // the user, not the user behind the crowd; in a join storm of real
    // users the order changes nothing.
    void nextTurns()
    {
        while (!m_queued.empty() && (int(m_handshaking.size()) < m_maxHandshakes || evictOneSilent())) {
            QPointer<QTcpSocket> socket = m_queued.back();
            m_queued.pop_back();
            if (socket && socket->state() == QAbstractSocket::ConnectedState) {
                socket->disconnect(this);
                begin(socket);
            }
        }
        if (m_queued.empty())
            m_turns.stop();
    }

    // One handshake's steps: each runs on the pool, one at a time, with
    // what came while the one before ran.
    struct Shaking
    {
        // Out of its socket while a step runs, so that the socket going
        // (the client left, or was given up) leaves it whole until then.
        std::unique_ptr<TlsSession> held;
        TlsSession *session = nullptr;
        QByteArray waiting;
        bool running = false;
    };

    void begin(QTcpSocket *socket)
    {
        Handshaking entry{socket, {}};
        entry.heard.start();
        m_handshaking.push_back(entry);
        socket->setProperty(beganProperty, true);
        auto shaking = std::make_shared<Shaking>();
        shaking->session = new TlsSession(*m_context, socket);
        // What watches the handshake goes with it, once the connection is
        // handed on.
        auto *handshake = new QObject(socket);
        auto *deadline = new QTimer(handshake);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
        connect(socket, &QIODevice::readyRead, handshake, [this, socket, shaking, handshake] {
            for (Handshaking &h : m_handshaking)
                if (h.socket == socket)
                    h.heard.start();
            shaking->waiting += wire::takeReceived(*socket);
            if (!shaking->running)
                step(socket, handshake, shaking);
        });
        connect(socket, &QAbstractSocket::disconnected, handshake, [socket] { socket->deleteLater(); });
        connect(socket, &QAbstractSocket::errorOccurred, handshake, [socket] { socket->deleteLater(); });
        // Done, failed or given up: out of the crowd.
        connect(handshake, &QObject::destroyed, this, [this, socket] {
            m_handshaking.erase(std::remove_if(m_handshaking.begin(), m_handshaking.end(),
                                               [socket](const Handshaking &h) { return h.socket == socket; }),
                                m_handshaking.end());
            m_trim.start();
            if (!m_queued.empty())
                QMetaObject::invokeMethod(this, [this] { nextTurns(); }, Qt::QueuedConnection);
        });
        // Bytes that came while it waited its turn.
        if (socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
        deadline->start(m_handshakeTimeoutMs);
    }

    // The handshake's processor (its key exchange, its signature, the
    // client's certificate) is spent on the pool: a crowd of newcomers then
    // takes as many cores as there are, and the loop stays free for the
    // chat.
    void step(QTcpSocket *socket, QObject *handshake, std::shared_ptr<Shaking> shaking)
    {
        shaking->running = true;
        shaking->session->setParent(nullptr);
        shaking->held.reset(shaking->session);
        QByteArray bytes = std::exchange(shaking->waiting, {});
        TlsSession *session = shaking->session;
        QPointer<QTcpSocket> stillSocket(socket);
        QPointer<QObject> stillShaking(handshake);
        m_pool.start([this, session, bytes = std::move(bytes), stillSocket, stillShaking, shaking]() mutable {
            const TlsSession::Handshake result = session->handshake(bytes);
            // A failed step's answer is OpenSSL's alert, which says why.
            const QByteArray answer = session->outgoing();
            // The step's only hold on the handshake goes with its answer, to
            // the loop, where the session is let go of if need be.
            QMetaObject::invokeMethod(
                this,
                [this, result, answer, stillSocket, stillShaking, shaking = std::move(shaking)] {
                    stepped(stillSocket, stillShaking, shaking, result, answer);
                },
                Qt::QueuedConnection);
        });
    }

    // Straight to the system where it takes it all, as it does a
    // handshake's few kilobytes: a socket written through once keeps a
    // 16 KB block of its buffer for good, and after the handshake nothing
    // is written through it again (the writers have their own handle).
    static void sendAnswer(QTcpSocket *socket, const QByteArray &answer)
    {
        qsizetype sent = 0;
        if (socket->bytesToWrite() == 0) {
            const ssize_t n = ::send(int(socket->socketDescriptor()), answer.constData(), size_t(answer.size()),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            sent = n > 0 ? qsizetype(n) : 0;
        }
        if (sent < answer.size())
            socket->write(answer.constData() + sent, answer.size() - sent);
    }

    void stepped(QTcpSocket *socket, QObject *handshake, const std::shared_ptr<Shaking> &shaking,
                 TlsSession::Handshake result, const QByteArray &answer)
    {
        shaking->running = false;
        // Gone meanwhile, or given up: the session goes with what it held.
        if (!socket || !handshake)
            return;
        shaking->held.release()->setParent(socket);
        // A plain client, a broken certificate, no version or suite in
        // common: gone before it was anyone's, told only by OpenSSL's alert,
        // which goes before the end of the stream.
        if (result == TlsSession::Handshake::Failed) {
            if (!answer.isEmpty() && socket->bytesToWrite() == 0) {
                ::send(int(socket->socketDescriptor()), answer.constData(), size_t(answer.size()),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
                ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
            }
            socket->abort();
            return;
        }
        if (!answer.isEmpty())
            sendAnswer(socket, answer);
        if (result == TlsSession::Handshake::Done) {
            // The client may speak at once after its Finished, while the
            // step that read it ran: its first records.
            shaking->session->keepForOpening(std::exchange(shaking->waiting, {}));
            delete handshake;
            addPendingConnection(socket);
            emit newConnection();
            return;
        }
        if (!shaking->waiting.isEmpty())
            step(socket, handshake, shaking);
    }

    Admission *m_admission;
    int m_handshakeTimeoutMs;
    int m_maxHandshakes;
    // Oldest first; a socket leaves when its handshake is over.
    struct Handshaking
    {
        QPointer<QTcpSocket> socket;
        QElapsedTimer heard; // since the client last sent something
    };
    static constexpr qint64 realHandshakeMs = 500;
    std::deque<Handshaking> m_handshaking;
    // Waiting for a place, without a session yet, oldest first.
    std::deque<QPointer<QTcpSocket>> m_queued;
    QTimer m_turns; // gives the waiting a turn as handshakes age
    QTimer m_trim;
    // Replaced on a new key; open sessions hold the old one themselves.
    std::unique_ptr<TlsContext> m_context;
    static constexpr char beganProperty[] = "vortenix-handshake-began";
    // Last, so that it is waited for first: its steps use the rest.
    QThreadPool m_pool;
};

QString listenPlace(const QHostAddress &address, quint16 port)
{
    // Any is one socket for both kinds, as ss shows it.
    if (address == QHostAddress(QHostAddress::Any) || address.protocol() == QAbstractSocket::IPv6Protocol) {
        const QString shown = address == QHostAddress(QHostAddress::Any) ? QStringLiteral("::") : address.toString();
        return QStringLiteral("[%1]:%2").arg(shown).arg(port);
    }
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

bool Admission::listen(const QHostAddress &address, quint16 port)
{
    return listenOn(m_server, address, port, &m_listenError);
}

bool Admission::setTlsIdentity(const QSslKey &key, const QSslCertificate &certificate, QString *problem)
{
    if (!m_tlsServer) {
        m_tlsServer = new TlsListener(m_settings.handshakeTimeoutMs, m_settings.maxHandshakes, this);
        m_tlsServer->setListenBacklogSize(1024);
        connect(m_tlsServer, &QTcpServer::newConnection, this, [this] {
            // Over the limit it would not have come this far.
            while (QTcpSocket *socket = m_tlsServer->nextPendingConnection())
                admit(socket, true);
        });
    }
    return m_tlsServer->setIdentity(key, certificate, problem);
}

bool Admission::listenTls(const QHostAddress &address, quint16 port)
{
    if (!m_tlsServer) {
        m_listenError = QStringLiteral("no TLS key");
        return false;
    }
    return listenOn(*m_tlsServer, address, port, &m_listenError);
}

quint16 Admission::tlsPort() const
{
    return m_tlsServer ? m_tlsServer->serverPort() : 0;
}

Admission::~Admission()
{
    // The sockets still here count themselves out as they go: while the
    // counts are still there to take it.
    delete m_tlsServer;
    m_tlsServer = nullptr;
    qDeleteAll(m_server.findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly));
}

int Admission::handshakes() const
{
    return m_tlsServer ? m_tlsServer->handshakes() : 0;
}

void Admission::acceptAll()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        notePeer(socket);
        admit(socket, enter(socket, machineOf(socket)));
    }
}

void Admission::admit(QTcpSocket *socket, bool withinLimit)
{
    wire::tuneChatSocket(*socket);
    if (m_settings.sendBufferBytes > 0)
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, m_settings.sendBufferBytes);
    emit arrived(socket, machineOf(socket), TlsSession::of(socket), withinLimit);
}

bool Admission::enter(QTcpSocket *socket, const QHostAddress &machine)
{
    connect(socket, &QObject::destroyed, this, [this, machine] { leave(machine); });
    auto known = m_addresses.find(machine);
    if (known == m_addresses.end())
        known = m_addresses.insert(machine, Address{});
    ++known->connections;
    return known->connections <= m_settings.connectionsPerAddress;
}

void Admission::leave(const QHostAddress &machine)
{
    const auto known = m_addresses.find(machine);
    if (known == m_addresses.end())
        return;
    if (--known->connections <= 0)
        m_addresses.erase(known);
}

void Admission::forgetIdleAddresses()
{
    // A crowd's joins and leaves free memory all over the heap, where the
    // allocator keeps it for ever unless asked: it goes back in one go here.
    ::malloc_trim(0);
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        if (it->connections <= 0)
            it = m_addresses.erase(it);
        else
            ++it;
    }
}

} // namespace server
