#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QElapsedTimer>
#include <QTimer>

#include <deque>

class QTcpSocket;

namespace server {

// A small chat server speaking the client's protocol: "#N" on connect,
// "#N" + nick names a client, the full "#U" list goes to everybody on every
// change, "#M" and "#P" are relayed to every client. The protocol has no
// framing, so two messages to one client never leave back to back.
class ChatServer : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        // With the low-delay option on both ends a short gap keeps messages
        // apart: 5 ms measured no merged read up to 100 messages a second to
        // each client, where 15 ms queued 50 a second for up to 170 ms.
        int gapMs = 5;
        // A client that reads nothing is dropped once this much waits for it.
        qint64 maxQueuedBytes = 64 * 1024 * 1024;
        // Lines one client may post: a burst, then so many a second. Pacing
        // lets about 1000 / gapMs messages a second reach each client, so a
        // single flooder would otherwise fill every queue and get everyone
        // dropped. Lines over the budget are not relayed.
        int postBurst = 20;
        int postsPerSecond = 10;
        // The system's send buffer per client, 0 for its own choice. Tests
        // make it small so a reader that reads nothing shows at once.
        int sendBufferBytes = 0;
    };

    explicit ChatServer(QObject *parent = nullptr);
    ChatServer(const Options &options, QObject *parent = nullptr);
    ~ChatServer() override;

    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return m_server.serverPort(); }
    // The system's handles of the connected clients, oldest first.
    QList<qintptr> clientDescriptors() const;
    QString errorString() const { return m_server.errorString(); }
    int clientCount() const { return int(m_clients.size()); }

private:
    struct Client
    {
        QTcpSocket *socket = nullptr;
        bool named = false;
        QByteArray nick;
        std::deque<QByteArray> queue;
        qint64 queuedBytes = 0;
        QTimer *gap = nullptr;
        bool gapRunning = false;
        double postBudget = 0;
        bool floodLogged = false;
        QElapsedTimer budgetClock;
    };
    bool spend(Client *client);

    void onNewConnection();
    void onReadyRead(Client *client);
    void onGone(Client *client);
    void enqueue(Client *client, const QByteArray &message);
    void pump(Client *client);
    void broadcast(const QByteArray &message);
    void broadcastUserList();
    Client *find(QTcpSocket *socket) const;

    Options m_options;
    QTcpServer m_server;
    QList<Client *> m_clients;
};

} // namespace server
