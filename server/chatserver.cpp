#include "chatserver.h"

#include "clusterlink.h"
#include "log.h"
#include "pacing.h"
#include "rules.h"

#include "platform/chatsocket.h"

#include <QDateTime>
#include <QStringDecoder>
#include <QTcpSocket>

#include <algorithm>

#include <sys/resource.h>

namespace server {
namespace {

// An IPv4 client on the dual-stack socket shows as ::ffff:a.b.c.d; it is
// the same machine as a.b.c.d, for the per-address limits and in the log.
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

QString shown(const QByteArray &windows1251)
{
    QStringDecoder decoder("windows-1251");
    return decoder.decode(windows1251);
}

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

ChatServer::ChatServer(QObject *parent)
    : ChatServer(Options{}, parent)
{
}

ChatServer::ChatServer(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_pacer(options.gapMs, [this](const void *client) { gapEnded(client); })
{
    raiseDescriptorLimit();

    // A storm of joins must not overflow the queue of connections waiting
    // to be accepted: those clients would sit connected without a "#N".
    m_server.setListenBacklogSize(1024);
    connect(&m_server, &QTcpServer::newConnection, this, &ChatServer::onNewConnection);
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
}

ChatServer::~ChatServer()
{
    for (Client *client : std::as_const(m_clients)) {
        client->socket->disconnect(this);
        delete client;
    }
}

bool ChatServer::listen(const QHostAddress &address, quint16 port)
{
    return m_server.listen(address, port);
}

QList<qintptr> ChatServer::clientDescriptors() const
{
    QList<qintptr> descriptors;
    for (const Client *client : m_clients)
        descriptors.append(client->socket->socketDescriptor());
    return descriptors;
}

void ChatServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        platform::tuneChatSocket(*socket);
        if (m_options.sendBufferBytes > 0)
            socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, m_options.sendBufferBytes);
        auto *client = new Client;
        client->socket = socket;
        client->address = machineOf(socket);
        const auto timer = [socket](int ms) {
            auto *t = new QTimer(socket);
            t->setSingleShot(true);
            t->setInterval(ms);
            return t;
        };
        client->settle = timer(m_options.settleMs);
        client->nameDeadline = timer(m_options.nameTimeoutMs);
        client->listWait = timer(m_options.listIntervalMs);
        client->lines.emplace(m_options.postBurst, m_options.postsPerSecond);
        client->bytes.emplace(m_options.byteBurst, m_options.bytesPerSecond);
        auto known = m_addresses.find(client->address);
        if (known == m_addresses.end())
            known = m_addresses.insert(client->address,
                                       Address{Budget(m_options.addressPostBurst, m_options.addressPostsPerSecond),
                                               Budget(m_options.addressByteBurst, m_options.addressBytesPerSecond)});
        ++known->connections;
        const qsizetype fromAddress = std::count_if(m_clients.cbegin(), m_clients.cend(), [&](const Client *c) {
            return c->address == client->address;
        });
        m_clients.append(client);
        m_live.insert(client);
        logLine(QStringLiteral("connect %1").arg(peerOf(socket)));

        connect(socket, &QIODevice::readyRead, this, [this, client] { onReadyRead(client); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, client] { onGone(client); });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this, client](QAbstractSocket::SocketError) {
            onGone(client);
        });
        connect(socket, &QIODevice::bytesWritten, this, [this, client] { pump(client); });
        connect(client->listWait, &QTimer::timeout, this, [this, client] { pump(client); });
        connect(client->settle, &QTimer::timeout, this, [this, client] {
            const QByteArray message = std::exchange(client->incoming, QByteArray());
            const bool oversized = std::exchange(client->oversized, false);
            if (oversized && !client->named && client->oversizedKind == "#N") {
                // A nick of that size is refused as a long one is.
                const QString why = nickTooLong(m_options.maxNickBytes);
                refuse(client, why, QStringLiteral("nick refused: %1").arg(why));
                return;
            }
            if (oversized) {
                logLine(QStringLiteral("dropped a line over %1 bytes from %2")
                            .arg(m_options.maxMessageBytes)
                            .arg(peerOf(client->socket)));
                if (client->named)
                    enqueue(client, serverLine(QStringLiteral("Сообщение длиннее %1 КБ не доставлено")
                                                   .arg(m_options.maxMessageBytes / 1024)));
                return;
            }
            onMessage(client, message);
        });
        connect(client->nameDeadline, &QTimer::timeout, this, [this, client] {
            logLine(QStringLiteral("closing %1: no nick within %2 s")
                        .arg(peerOf(client->socket))
                        .arg(m_options.nameTimeoutMs / 1000));
            onGone(client);
        });

        if (fromAddress >= m_options.connectionsPerAddress) {
            refuse(client,
                   QStringLiteral("Слишком много подключений с адреса %1, не более %2")
                       .arg(client->address.toString())
                       .arg(m_options.connectionsPerAddress),
                   QStringLiteral("over %1 connections from one address").arg(m_options.connectionsPerAddress));
            continue;
        }
        client->nameDeadline->start();
        enqueue(client, "#N");
    }
}

void ChatServer::onReadyRead(Client *client)
{
    const QByteArray bytes = client->socket->readAll();
    if (client->closing)
        return;
    // The reads of one long line come in quick succession; the line is
    // whole once they stop.
    if (!client->oversized) {
        client->incoming += bytes;
        if (client->incoming.size() > m_options.maxMessageBytes + 2) {
            client->oversized = true;
            client->oversizedKind = client->incoming.left(2);
            client->incoming.clear();
        }
    }
    client->settle->start();
}

void ChatServer::onMessage(Client *client, const QByteArray &message)
{
    if (client->closing || message.size() < 2)
        return;
    const QByteArray kind = message.left(2);
    if (!client->named) {
        // Heard only once named: anything before that is dropped.
        if (kind == "#N")
            name(client, message.mid(2));
        return;
    }
    if ((kind == "#M" || kind == "#P") && spend(client, message.size()))
        relay(client, message);
}

void ChatServer::name(Client *client, const QByteArray &answer)
{
    // A ";" would split every client's user list.
    const QByteArray nick = QByteArray(answer).replace(';', QByteArray());
    if (const std::optional<QString> problem = nickProblem(nick, m_options.maxNickBytes)) {
        refuse(client, *problem, QStringLiteral("nick refused: %1").arg(*problem));
        return;
    }
    if (Client *holder = named(nick)) {
        if (holder->address != client->address) {
            refuse(client, nickTaken(shown(nick)), QStringLiteral("nick taken"));
            return;
        }
        // The same machine again: a client whose link dropped reconnects
        // before keep-alive has noticed the old connection.
        logLine(QStringLiteral("%1 takes its nick over from %2").arg(peerOf(client->socket), peerOf(holder->socket)));
        holder->named = false; // its list entry goes with the newcomer's
        onGone(holder);
    }
    // Held on another server: from the same machine it is the same user come
    // back through this server, and that server lets the nick go when it
    // hears of it here.
    if (const cluster::User *remote = m_others.holder(nick); remote && remote->address != clusterUser(client).address) {
        refuse(client, nickTaken(shown(nick)), QStringLiteral("nick taken on another server"));
        return;
    }
    client->nameDeadline->stop();
    client->nick = nick;
    client->named = true;
    client->since = QDateTime::currentMSecsSinceEpoch();
    localUsersChanged();
}

void ChatServer::relay(Client *client, const QByteArray &message)
{
    const QByteArray line = withSendersNick(message, client->nick);
    if (line.startsWith("#M")) {
        deliverEverywhere(line);
        if (m_cluster)
            m_cluster->publish(cluster::Line{m_cluster->serverId(), client->nick, line});
        return;
    }
    const std::optional<QByteArray> recipient = privateRecipient(line);
    Client *addressee = recipient ? named(*recipient) : nullptr;
    if (!addressee && recipient && m_cluster && m_others.holder(*recipient)) {
        m_cluster->publish(cluster::Line{m_cluster->serverId(), client->nick, line});
        return;
    }
    if (!addressee) {
        // The line goes nowhere; its sender learns why.
        enqueue(client, serverLine(QStringLiteral("«%1» нет в чате, личное сообщение не доставлено")
                                       .arg(shown(recipient.value_or(QByteArray())))));
        return;
    }
    enqueue(addressee, line);
}

void ChatServer::refuse(Client *client, const QString &why, const QString &logged)
{
    logLine(QStringLiteral("refusing %1: %2").arg(peerOf(client->socket), logged));
    client->nameDeadline->stop();
    client->closing = true;
    enqueue(client, serverLine(why));
}

bool ChatServer::spend(Client *client, qsizetype size)
{
    Address &address = m_addresses.find(client->address).value();
    const bool allowed = client->lines->allows(1) && client->bytes->allows(double(size)) && address.lines.allows(1)
                         && address.bytes.allows(double(size));
    if (!allowed) {
        if (!std::exchange(client->flooding, true)) {
            logLine(QStringLiteral("flood from %1: lines over the budget are not relayed").arg(peerOf(client->socket)));
            // Once per flood, so nothing the user typed vanishes unsaid.
            enqueue(client, serverLine(QStringLiteral("Слишком много сообщений: лишние не доставлены, "
                                                      "пишите не чаще %1 раз в секунду")
                                           .arg(m_options.postsPerSecond)));
        }
        return false;
    }
    // A flood ends when the connection's budget has filled up again.
    if (client->lines->full())
        client->flooding = false;
    client->lines->spend(1);
    client->bytes->spend(double(size));
    address.lines.spend(1);
    address.bytes.spend(double(size));
    return true;
}

void ChatServer::onGone(Client *client)
{
    if (!m_live.remove(client))
        return;
    const qsizetype at = m_clients.indexOf(client);
    m_clients.removeAt(at);
    logLine(QStringLiteral("disconnect %1").arg(peerOf(client->socket)));
    // An address keeps a spent budget after its last connection, so that
    // reconnecting does not refill it.
    const auto known = m_addresses.find(client->address);
    if (known != m_addresses.end() && --known->connections <= 0 && known->lines.allows(m_options.addressPostBurst)
        && known->bytes.allows(m_options.addressByteBurst))
        m_addresses.erase(known);
    client->socket->disconnect(this);
    m_pacer.forget(client);
    for (QTimer *timer : {client->settle, client->nameDeadline, client->listWait}) {
        timer->disconnect(this);
        timer->stop();
    }
    client->socket->abort();
    client->socket->deleteLater();
    const bool wasNamed = client->named;
    delete client;
    if (wasNamed)
        localUsersChanged();
}

void ChatServer::enqueue(Client *client, const QByteArray &message)
{
    client->queue.push_back(message);
    client->queuedBytes += message.size();
    if (client->queuedBytes > m_options.maxQueuedBytes) {
        logLine(QStringLiteral("dropping %1: reads nothing").arg(peerOf(client->socket)));
        onGone(client);
        return;
    }
    pump(client);
}

void ChatServer::pump(Client *client)
{
    if (client->gapRunning || client->socket->bytesToWrite() > 0)
        return;
    QByteArray message;
    if (client->listWanted && client->named) {
        const qint64 since = client->lastList.isValid() ? client->lastList.elapsed() : m_options.listIntervalMs;
        if (since >= m_options.listIntervalMs) {
            // The list as it is now: "#U" always means the whole list.
            message = userList();
            client->listWanted = false;
            client->lastList.start();
        } else if (!client->listWait->isActive()) {
            client->listWait->start(int(m_options.listIntervalMs - since));
        }
    }
    if (message.isNull()) {
        if (client->queue.empty()) {
            if (client->closing)
                client->socket->disconnectFromHost();
            return;
        }
        message = std::move(client->queue.front());
        client->queue.pop_front();
        client->queuedBytes -= message.size();
    }
    // Straight to the system: the pacing slot is free, and a write left to
    // the next turn of the loop costs one more wake-up per delivery.
    client->gapRunning = true;
    writeNow(client->socket, message);
    if (!m_live.contains(client))
        return; // the write failed and the client is gone
    m_pacer.startGap(client);
}

void ChatServer::gapEnded(const void *key)
{
    // The pointer is only compared until it is known to be a live client.
    auto *client = static_cast<Client *>(const_cast<void *>(key));
    if (!m_live.contains(client))
        return;
    client->gapRunning = false;
    pump(client);
}

void ChatServer::userListChanged()
{
    m_userListStale = true;
    const QList<Client *> clients = m_clients;
    for (Client *client : clients) {
        // A write that fails at once drops its client on the way.
        if (!m_live.contains(client) || !client->named)
            continue;
        client->listWanted = true;
        pump(client);
    }
}

const QByteArray &ChatServer::userList()
{
    if (m_userListStale) {
        m_userList = "#U";
        QSet<QByteArray> listed;
        for (const Client *client : std::as_const(m_clients)) {
            if (client->named) {
                m_userList += client->nick + ';';
                listed.insert(client->nick);
            }
        }
        // Then the other servers'; a nick two servers hold for a moment
        // shows once.
        m_others.appendNicks(m_userList, listed);
        m_userListStale = false;
    }
    return m_userList;
}

ChatServer::Client *ChatServer::named(const QByteArray &nick) const
{
    for (Client *client : m_clients) {
        if (client->named && client->nick == nick)
            return client;
    }
    return nullptr;
}

void ChatServer::deliverEverywhere(const QByteArray &line)
{
    // enqueue may drop a client, so walk a copy.
    const QList<Client *> clients = m_clients;
    for (Client *c : clients) {
        if (m_live.contains(c) && c->named)
            enqueue(c, line);
    }
}

void ChatServer::joinCluster(ClusterLink *link)
{
    m_cluster = link;
    m_clock.start();
    connect(link, &ClusterLink::connectionChanged, this, &ChatServer::onClusterConnection);
    connect(link, &ClusterLink::presenceArrived, this, &ChatServer::onPresence);
    connect(link, &ClusterLink::lineArrived, this, &ChatServer::onRemoteLine);
    m_presenceSoon.setSingleShot(true);
    m_presenceSoon.setInterval(100);
    connect(&m_presenceSoon, &QTimer::timeout, this, [this] { publishPresence(false); });
    // A short tick, so that a silent server is gone soon after its time and
    // the regular message leaves on time.
    m_presenceTimer.setInterval(qBound(1, m_options.presenceIntervalMs / 10, 500));
    connect(&m_presenceTimer, &QTimer::timeout, this, [this] {
        forgetSilentServers();
        if (m_presenceSoon.isActive() || !m_cluster->isConnected())
            return;
        if (!m_lastPresence.isValid() || m_lastPresence.elapsed() + m_presenceTimer.interval() > m_options.presenceIntervalMs)
            publishPresence(false);
    });
    m_presenceTimer.start();
}

void ChatServer::leaveCluster()
{
    if (!m_cluster)
        return;
    m_presenceSoon.stop();
    m_presenceTimer.stop();
    m_cluster->publish(cluster::Presence{m_cluster->serverId(), {}, false});
    m_cluster->flush();
}

cluster::User ChatServer::clusterUser(const Client *client)
{
    return cluster::User{client->nick, client->address.toString().toUtf8(), client->since};
}

void ChatServer::localUsersChanged()
{
    userListChanged();
    if (m_cluster && !m_presenceSoon.isActive())
        m_presenceSoon.start();
}

void ChatServer::publishPresence(bool ask)
{
    if (!m_cluster)
        return;
    cluster::Presence presence{m_cluster->serverId(), {}, ask};
    for (const Client *client : std::as_const(m_clients)) {
        if (client->named)
            presence.users.append(clusterUser(client));
    }
    m_cluster->publish(presence);
    m_lastPresence.start();
}

void ChatServer::onClusterConnection(bool connected)
{
    if (!connected) {
        // Alone: the list shows this server's users only, until the chat
        // is back.
        if (!std::exchange(m_aloneLogged, true))
            logLine(QStringLiteral("NATS connection lost: serving the local clients alone"));
        if (m_others.clear())
            userListChanged();
        return;
    }
    m_aloneLogged = false;
    logLine(QStringLiteral("joined the chat \"%1\" through NATS at %2")
                .arg(QString::fromUtf8(m_cluster->chat()), m_cluster->connectedUrl()));
    // Everyone answers with their users at once, so the joined list is back
    // without waiting for the regular messages.
    m_presenceSoon.stop();
    publishPresence(true);
}

void ChatServer::onPresence(const cluster::Presence &presence)
{
    const bool changed = m_others.update(presence, m_clock.elapsed());
    if (presence.ask)
        publishPresence(false);
    // A nick both servers accepted at the same moment: both decide alike
    // who keeps it, and the one that loses it tells its user why.
    bool lost = false;
    for (const cluster::User &user : presence.users) {
        Client *local = named(user.nick);
        if (!local)
            continue;
        if (cluster::keepsNick(clusterUser(local), m_cluster->serverId(), user, presence.server))
            continue;
        logLine(QStringLiteral("%1 lets its nick go to a user on another server").arg(peerOf(local->socket)));
        local->named = false;
        refuse(local, nickTaken(shown(user.nick)), QStringLiteral("nick taken on another server"));
        lost = true;
    }
    if (lost)
        localUsersChanged();
    else if (changed)
        userListChanged();
}

void ChatServer::onRemoteLine(const cluster::Line &line)
{
    // The rules hold for lines from other servers as for local ones: the
    // label names the sender, who must not be a user of this or a third
    // server, and a private line goes to its addressee only.
    if (!line.message.startsWith("#M") && !line.message.startsWith("#P"))
        return;
    if (line.message.size() > m_options.maxMessageBytes + m_options.maxNickBytes || named(line.nick))
        return;
    QByteArray holder;
    if (m_others.holder(line.nick, &holder) && holder != line.server)
        return;
    const QByteArray relayed = withSendersNick(line.message, line.nick);
    if (relayed.startsWith("#M")) {
        deliverEverywhere(relayed);
        return;
    }
    const std::optional<QByteArray> recipient = privateRecipient(relayed);
    if (Client *addressee = recipient ? named(*recipient) : nullptr)
        enqueue(addressee, relayed);
}

void ChatServer::forgetSilentServers()
{
    const auto gone = m_others.forgetSilent(m_clock.elapsed(), m_options.presenceTimeoutMs);
    for (const auto &[server, users] : gone) {
        logLine(QStringLiteral("server %1 of the chat is silent: its %2 users leave")
                    .arg(QString::fromUtf8(server))
                    .arg(users));
    }
    if (!gone.isEmpty())
        userListChanged();
}

} // namespace server
