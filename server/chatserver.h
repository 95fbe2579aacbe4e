#pragma once

#include "clusterwire.h"
#include "otherservers.h"
#include "pacing.h"
#include "rules.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include <deque>
#include <optional>

class QTcpSocket;

namespace server {

class ClusterLink;

// A chat server speaking the client's protocol, trusting no connection.
// "#N" on connect; the first "#N" answer names the connection for its life
// with a nick that is unique, non-empty and short, and until then it gets
// and may send nothing else. "#M" goes to everybody and "#P" to its
// addressee only, each with the sender's own nick in its label. "#U" is always the whole list, at most one waiting per client.
// The protocol has no framing, so two messages to one client never leave
// back to back, and the reads of one long line are joined again.
//
// Joined to other servers of the chat through a ClusterLink, it is one of
// them: public lines go to every server, a private line to the one that holds
// its addressee, every list is the union of all servers' users, and a nick is
// unique across the chat. Lines from other servers pass the same rules as
// local ones. Cut off from NATS it serves its own clients alone.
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
        // And the bytes of those lines: a line of the largest size passes,
        // a stream of them does not.
        int byteBurst = 128 * 1024;
        int bytesPerSecond = 64 * 1024;
        // Every connection from one address together: twenty sockets from
        // one machine must not push twenty times the budget.
        int addressPostBurst = 40;
        int addressPostsPerSecond = 20;
        int addressByteBurst = 256 * 1024;
        int addressBytesPerSecond = 128 * 1024;
        // The system's send buffer per client, 0 for its own choice. Tests
        // make it small so a reader that reads nothing shows at once.
        int sendBufferBytes = 0;
        // A connection that has not named itself by then is closed.
        int nameTimeoutMs = 10000;
        int maxNickBytes = 64;
        // A longer line is dropped whole, never cut.
        int maxMessageBytes = 64 * 1024;
        // Connections from one address; more are refused at once.
        int connectionsPerAddress = 16;
        // At most one user list to a client in this time; the last change
        // always reaches it.
        int listIntervalMs = 200;
        // Reads closer together than this are one message: a long line
        // reaches the server in several reads, in quick succession.
        int settleMs = 2;
        // Joined to other servers: this server's users are told to them at
        // least this often, and a server not heard from for the longer time
        // is taken as gone, with its users.
        int presenceIntervalMs = 5000;
        int presenceTimeoutMs = 15000;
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
    // From now on one of the chat's servers; the link stays the caller's.
    void joinCluster(ClusterLink *link);
    // Before stopping: the other servers drop this one's users at once
    // rather than when it has been silent long enough.
    void leaveCluster();

private:
    struct Client
    {
        QTcpSocket *socket = nullptr;
        QHostAddress address;
        bool named = false;
        QByteArray nick;
        qint64 since = 0; // when named, ms since the epoch
        // Refused: what is queued still goes out, then the connection closes.
        bool closing = false;
        QByteArray incoming;
        bool oversized = false;
        QByteArray oversizedKind;
        QTimer *settle = nullptr;
        QTimer *nameDeadline = nullptr;
        std::deque<QByteArray> queue;
        qint64 queuedBytes = 0;
        bool gapRunning = false;
        bool listWanted = false;
        QElapsedTimer lastList;
        QTimer *listWait = nullptr;
        std::optional<Budget> lines;
        std::optional<Budget> bytes;
        bool flooding = false;
    };
    struct Address
    {
        Budget lines;
        Budget bytes;
        int connections = 0;
    };
    bool spend(Client *client, qsizetype size);

    void onNewConnection();
    void onReadyRead(Client *client);
    void onMessage(Client *client, const QByteArray &message);
    void name(Client *client, const QByteArray &nick);
    void relay(Client *client, const QByteArray &message);
    void refuse(Client *client, const QString &why, const QString &logged);
    void onGone(Client *client);
    void enqueue(Client *client, const QByteArray &message);
    void pump(Client *client);
    void gapEnded(const void *client);
    void userListChanged();
    const QByteArray &userList();
    Client *named(const QByteArray &nick) const;
    void deliverEverywhere(const QByteArray &line);

    // The chat beyond this server.
    static cluster::User clusterUser(const Client *client);
    void localUsersChanged();
    void publishPresence(bool ask);
    void onClusterConnection(bool connected);
    void onPresence(const cluster::Presence &presence);
    void onRemoteLine(const cluster::Line &line);
    void forgetSilentServers();

    Options m_options;
    QTcpServer m_server;
    QList<Client *> m_clients; // in the order they came
    QSet<Client *> m_live;     // the same, to ask of in passing
    QHash<QHostAddress, Address> m_addresses;
    QByteArray m_userList;
    bool m_userListStale = true;
    QTimer m_acceptPause;
    ClusterLink *m_cluster = nullptr;
    cluster::OtherServers m_others;
    QElapsedTimer m_clock; // the times m_others keeps
    QTimer m_presenceSoon;  // gathers a burst of joins into one message
    QTimer m_presenceTimer; // the regular one, and the check for silence
    QElapsedTimer m_lastPresence;
    bool m_aloneLogged = false;
    Pacer m_pacer;
};

} // namespace server
