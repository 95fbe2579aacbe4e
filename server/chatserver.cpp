#include "chatserver.h"

#include "platform/chatsocket.h"

#include <QTcpSocket>
#include <QTextStream>

namespace server {
namespace {

QString peerOf(const QTcpSocket *socket)
{
    return socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
}

void logLine(const QString &line)
{
    QTextStream(stderr) << line << Qt::endl;
}

} // namespace

ChatServer::ChatServer(QObject *parent)
    : ChatServer(Options{}, parent)
{
}

ChatServer::ChatServer(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ChatServer::onNewConnection);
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
        client->gap = new QTimer(socket);
        client->gap->setSingleShot(true);
        client->gap->setInterval(m_options.gapMs);
        client->postBudget = m_options.postBurst;
        client->budgetClock.start();
        m_clients.append(client);
        logLine(QStringLiteral("connect %1").arg(peerOf(socket)));

        connect(socket, &QIODevice::readyRead, this, [this, client] { onReadyRead(client); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, client] { onGone(client); });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this, client](QAbstractSocket::SocketError) {
            onGone(client);
        });
        connect(socket, &QIODevice::bytesWritten, this, [this, client] { pump(client); });
        connect(client->gap, &QTimer::timeout, this, [this, client] {
            client->gapRunning = false;
            pump(client);
        });
        enqueue(client, "#N");
    }
}

void ChatServer::onReadyRead(Client *client)
{
    // One read is one message, as the client sees it too.
    const QByteArray message = client->socket->readAll();
    if (message.size() < 2)
        return;
    const QByteArray kind = message.left(2);
    if (kind == "#N") {
        // A ";" would split every client's user list.
        client->nick = message.mid(2).replace(';', QByteArray());
        client->named = true;
        broadcastUserList();
    } else if ((kind == "#M" || kind == "#P") && spend(client)) {
        broadcast(message);
    }
}

bool ChatServer::spend(Client *client)
{
    const double seconds = client->budgetClock.restart() / 1000.0;
    client->postBudget = qMin<double>(m_options.postBurst, client->postBudget + seconds * m_options.postsPerSecond);
    if (client->postBudget < 1) {
        if (!client->floodLogged)
            logLine(QStringLiteral("flood from %1: lines over %2 a second are not relayed")
                        .arg(peerOf(client->socket))
                        .arg(m_options.postsPerSecond));
        client->floodLogged = true;
        return false;
    }
    // A flood is logged once; it ends when the budget has filled up again.
    if (client->postBudget >= m_options.postBurst)
        client->floodLogged = false;
    client->postBudget -= 1;
    return true;
}

void ChatServer::onGone(Client *client)
{
    const qsizetype at = m_clients.indexOf(client);
    if (at < 0)
        return;
    m_clients.removeAt(at);
    logLine(QStringLiteral("disconnect %1").arg(peerOf(client->socket)));
    client->socket->disconnect(this);
    client->gap->disconnect(this);
    client->gap->stop();
    client->socket->abort();
    client->socket->deleteLater();
    const bool wasNamed = client->named;
    delete client;
    if (wasNamed)
        broadcastUserList();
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
    if (client->queue.empty() || client->gapRunning || client->socket->bytesToWrite() > 0)
        return;
    QByteArray message = std::move(client->queue.front());
    client->queue.pop_front();
    client->queuedBytes -= message.size();
    client->socket->write(message);
    client->gapRunning = true;
    client->gap->start();
}

void ChatServer::broadcast(const QByteArray &message)
{
    // enqueue may drop a client, so walk a copy.
    const QList<Client *> clients = m_clients;
    for (Client *client : clients) {
        if (m_clients.contains(client))
            enqueue(client, message);
    }
}

void ChatServer::broadcastUserList()
{
    QByteArray list = "#U";
    for (const Client *client : std::as_const(m_clients)) {
        if (client->named)
            list += client->nick + ';';
    }
    broadcast(list);
}

} // namespace server
