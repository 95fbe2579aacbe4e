/*
 * Holds the last announced users of each other server, keyed by server id, and answers nick
 * lookups and list building from them. An announcement replaces the former one whole; an entry
 * then stays until forgetSilent or clear removes it.
 */
#include "server/cluster/otherservers.h"

#include "server/rules/nickrules.h"

#include "wire/grammar.h"

#include <algorithm>

namespace server::cluster {

bool OtherServers::update(const Presence &presence, qint64 now)
{
    // Creates an empty entry for a new id, so a first announcement without users returns false.
    Server &server = m_servers[presence.server];
    const bool changed = server.users != presence.users;
    server.users = presence.users;
    server.heard = now;
    return changed;
}

const User *OtherServers::holder(const QByteArray &nick, QByteArray *server) const
{
    const QString key = nickKey(nick);
    for (auto it = m_servers.cbegin(); it != m_servers.cend(); ++it) {
        for (const User &user : it->users) {
            if (user.nick == nick || nickKey(user.nick) == key) {
                if (server)
                    *server = it.key();
                // Points into m_servers: use it before the next update, forgetSilent or clear.
                return &user;
            }
        }
    }
    return nullptr;
}

QList<std::pair<QByteArray, qsizetype>> OtherServers::forgetSilent(qint64 now, qint64 silence)
{
    QList<std::pair<QByteArray, qsizetype>> gone;
    for (auto it = m_servers.begin(); it != m_servers.end();) {
        // With silence 5000 and heard 1000, the server stays at 6000 and goes at 6001.
        if (now - it->heard > silence) {
            gone.append({it.key(), it->users.size()});
            it = m_servers.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

bool OtherServers::clear()
{
    const bool any = !m_servers.isEmpty();
    m_servers.clear();
    return any;
}

void OtherServers::appendNicks(QByteArray &list, QSet<QString> &listed) const
{
    QList<QByteArray> ids = m_servers.keys();
    // QHash keeps no order, so sorting fixes which server's spelling of a shared nick is listed.
    std::sort(ids.begin(), ids.end());
    for (const QByteArray &id : std::as_const(ids)) {
        for (const User &user : m_servers.value(id).users) {
            const QString key = nickKey(user.nick);
            if (!listed.contains(key)) {
                wire::appendUserListName(list, user.nick);
                listed.insert(key);
            }
        }
    }
}

} // namespace server::cluster
