#include "admission.h"

#include "nickrules.h"

#include "wire/chatsocket.h"
#include "wire/codec.h"

#include <QTcpSocket>

#include <sys/resource.h>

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

QHostAddress machineOf(const QTcpSocket *socket)
{
    bool isV4 = false;
    const quint32 v4 = socket->peerAddress().toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : socket->peerAddress();
}

QString peerOf(const QTcpSocket *socket)
{
    return machineOf(socket).toString() + QLatin1Char(':') + QString::number(socket->peerPort());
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

bool Admission::listen(const QHostAddress &address, quint16 port)
{
    return m_server.listen(address, port);
}

void Admission::acceptAll()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        wire::tuneChatSocket(*socket);
        if (m_settings.sendBufferBytes > 0)
            socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, m_settings.sendBufferBytes);
        emit arrived(socket, machineOf(socket));
    }
}

bool Admission::enter(const QHostAddress &machine)
{
    auto known = m_addresses.find(machine);
    if (known == m_addresses.end())
        known = m_addresses.insert(machine,
                                   Address{Budget(m_settings.addressPostBurst, m_settings.addressPostsPerSecond),
                                           Budget(m_settings.addressByteBurst, m_settings.addressBytesPerSecond), 0});
    ++known->connections;
    return known->connections <= m_settings.connectionsPerAddress;
}

void Admission::leave(const QHostAddress &machine)
{
    const auto known = m_addresses.find(machine);
    if (known == m_addresses.end())
        return;
    if (--known->connections <= 0 && known->lines.isFull() && known->bytes.isFull())
        m_addresses.erase(known);
}

void Admission::forgetIdleAddresses()
{
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        if (it->connections <= 0 && it->lines.isFull() && it->bytes.isFull())
            it = m_addresses.erase(it);
        else
            ++it;
    }
}

Naming judgeNick(const QByteArray &nick, int maxBytes, const QHostAddress &machine, const NickHolders &holders)
{
    if (const std::optional<QString> problem = nickProblem(nick, maxBytes))
        return Refuse{*problem, QStringLiteral("nick refused: %1").arg(*problem)};
    // Held on another server: from the same machine it is the same user come
    // back through this server, and that server lets the nick go when it
    // hears of it here. Asked first, so that a refused newcomer never costs
    // this server's holder its connection.
    if (holders.remote && *holders.remote != machine.toString())
        return Refuse{nickTaken(wire::fromWindows1251(nick)), QStringLiteral("nick taken on another server")};
    if (holders.local)
        return *holders.local == machine ? Naming{TakeOver{}}
                                         : Naming{Refuse{nickTaken(wire::fromWindows1251(nick)), QStringLiteral("nick taken")}};
    return Accept{};
}

} // namespace server
