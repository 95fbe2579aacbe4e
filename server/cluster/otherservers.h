#pragma once

#include "server/cluster/clusterwire.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

#include <utility>

namespace server::cluster {

// What a server of the chat knows of the others: each one's users as it
// last announced them, and when that was. Times are milliseconds on one
// steady clock of the caller's.
class OtherServers
{
public:
    // Takes a server's announcement; true when its users differ from before.
    bool update(const Presence &presence, qint64 now);
    // The user holding a nick on another server, and that server's id; nicks
    // that look alike are one.
    const User *holder(const QByteArray &nick, QByteArray *server = nullptr) const;
    // The same, for a nick whose key (see nickKey) the caller has: a lookup
    // for each server, whatever its number of users.
    const User *holderOf(const QString &key, QByteArray *server = nullptr) const;
    // Whether these are the server's users as kept now.
    bool holds(const QByteArray &server, const QList<User> &users) const;
    // The nick keys of a server's users, in the order it gave them.
    const QList<QString> &keysOf(const QByteArray &server) const;
    // Drops the servers not heard from for longer than silence: their ids,
    // each with how many users it had.
    QList<std::pair<QByteArray, qsizetype>> forgetSilent(qint64 now, qint64 silence);
    // Drops them all; true when there were any.
    bool clear();
    // Their nicks after the ones already listed, each once: the servers in
    // a fixed order, each server's users in the order it gave.
    // `listed` holds the nick keys already in the list.
    void appendNicks(QByteArray &list, QSet<QString> &listed) const;

private:
    struct Server
    {
        QList<User> users;
        // Each user's nick key, in the same order, and where each key is:
        // worked out once when a server's users change, for the users who
        // are new, since a key costs more than a lookup by far.
        QList<QString> keys;
        QHash<QString, qsizetype> byKey;
        qint64 heard = 0;
    };
    QHash<QByteArray, Server> m_servers; // by id
};

} // namespace server::cluster
