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
    // that differ in letter case only are one.
    const User *holder(const QByteArray &nick, QByteArray *server = nullptr) const;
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
        qint64 heard = 0;
    };
    QHash<QByteArray, Server> m_servers; // by id
};

} // namespace server::cluster
