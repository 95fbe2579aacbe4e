#pragma once

#include "server/cluster/clustertransport.h"
#include "server/cluster/clusterwire.h"
#include "server/cluster/otherservers.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <deque>
#include <functional>

namespace server::cluster {

// This server as one of the chat's servers: it tells the others who its
// users are, keeps what they tell of theirs, settles a nick two servers
// accepted at the same moment, and passes their lines on to its own users.
// What arrives from another server passes the same rules as a local
// client's input: another server, or any NATS client, may lie.
class Membership : public QObject
{
public:
    struct Settings
    {
        // This server's users are told to the others at least this often,
        // and a server not heard from for the longer time is taken as gone,
        // with its users.
        int presenceIntervalMs = 5000;
        int presenceTimeoutMs = 15000;
        int maxNickBytes = 64;
        int maxMessageBytes = 64 * 1024;
        // More users than this from one server are not believed.
        int maxUsersPerServer = 5000;
        // A private line to another server's user without its receipt by
        // then did not arrive, and its sender is told.
        int receiptTimeoutMs = 3000;
        // When the link is lost, whoever posted within this long before may
        // have reached only this server's users, and is told: about as long
        // as a loss takes to be noticed.
        int lossWindowMs = 3000;
    };
    // What membership asks of the room it is in.
    struct Room
    {
        std::function<QList<User>()> localUsers;
        // This server's user of the nick with that key (see nickKey).
        std::function<const User *(const QString &nickKey)> localHolder;
        // A local user whose nick another server keeps.
        std::function<void(const QByteArray &nick)> loseNick;
        std::function<void()> listChanged;
        // A line from another server, relabelled and checked, from the
        // user that server announced, whose nick has the key given.
        std::function<void(const QByteArray &server, const User &sender, const QString &senderKey, const QByteArray &line)>
            toEveryone;
        // Whether the addressee is here and had it; if here and not, what
        // the sender is told.
        struct Delivery
        {
            bool delivered = false;
            QString told;
        };
        std::function<Delivery(const QByteArray &server, const User &sender, const QString &senderKey,
                               const QByteArray &recipient, const QByteArray &line)>
            toAddressee;
        // A "Сервер" line to the local user of that nick, if still here.
        std::function<void(const QByteArray &nick, const QString &text)> tell;
    };

    Membership(const Settings &settings, Room room, QObject *parent = nullptr);

    // From now on one of the chat's servers; the transport stays the caller's.
    void join(Transport *transport);
    // Before stopping: the other servers drop this one's users at once
    // rather than when it has been silent long enough.
    void leave();
    bool isJoined() const { return m_transport != nullptr; }

    // This server's users changed: the others hear it soon.
    void localUsersChanged();
    // A line a local user posted, relabelled and checked: a public one to
    // every server, a private one to its addressee's server alone.
    void publish(const QByteArray &nick, const QByteArray &line);
    void publishPrivate(const QByteArray &recipient, const QByteArray &nick, const QByteArray &line);
    // A "Сервер" line for another server's user, said by its own server.
    void tellRemote(const QByteArray &nick, const QString &text);
    const OtherServers &others() const { return m_others; }
    // Another server's holder of the nick, letter case aside.
    const User *remoteHolder(const QByteArray &nick) const { return m_others.holder(nick); }

private:
    void publishPresence(bool ask);
    void announcePending();
    void onConnection(bool connected);
    void onPresence(const Presence &presence);
    void onLine(const Line &line);
    void onReceipt(const Receipt &receipt);
    void forgetSilentServers();
    void expireReceipts();
    void tellOfLoss();

    Settings m_settings;
    Room m_room;
    Transport *m_transport = nullptr;
    OtherServers m_others;
    QElapsedTimer m_clock;  // the times m_others keeps
    QTimer m_presenceSoon;  // gathers a burst of joins into one message
    QTimer m_presenceTimer; // the regular one, and the check for silence
    QElapsedTimer m_lastPresence;
    bool m_aloneLogged = false;
    QSet<QByteArray> m_distrusted; // servers already logged for a lie
    // Private lines sent to other servers, by number, until their receipt.
    struct Awaited
    {
        QByteArray server;
        QByteArray sender;
        QByteArray recipient;
        qint64 deadline; // on m_clock
    };
    QHash<quint64, Awaited> m_awaited;
    quint64 m_lastId = 0;
    // Who posted lately, and when (on m_clock), oldest first.
    std::deque<std::pair<qint64, QByteArray>> m_recentSenders;
};

// The users another server announced that this server believes: each nick
// must be one a local client could take, once, and the count is capped.
// How many were left out goes to `refused`.
QList<User> believableUsers(const QList<User> &users, int maxNickBytes, int maxUsers, int *refused);

} // namespace server::cluster
