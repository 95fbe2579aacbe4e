/*
 * Keeps, for each other server, its user list beside two things derived from it: the nick keys in
 * the same order, and an index from key to position. update rebuilds all three together, and the
 * lookups rely on their agreeing, so a position found in byKey fits both users and keys. Nothing
 * here reads a clock: update stamps a server with the caller's time, and forgetSilent compares
 * against that stamp.
 */
#include "server/cluster/otherservers.h"

#include "server/rules/nickrules.h"

#include "wire/grammar.h"

#include <algorithm>

namespace server::cluster {

bool OtherServers::update(const Presence &presence, qint64 now)
{
    Server &server = m_servers[presence.server];
    // Stamped before the lists are compared, so a server that repeats an unchanged list still
    // counts as heard.
    server.heard = now;
    if (server.users == presence.users)
        return false;
    // Those still there keep the key they had.
    QHash<QByteArray, QString> known;
    known.reserve(server.users.size());
    for (qsizetype i = 0; i < server.users.size(); ++i)
        known.insert(server.users.at(i).nick, server.keys.at(i));
    server.users = presence.users;
    server.keys.clear();
    server.keys.reserve(server.users.size());
    server.byKey.clear();
    server.byKey.reserve(server.users.size());
    for (qsizetype i = 0; i < server.users.size(); ++i) {
        const QByteArray &nick = server.users.at(i).nick;
        const auto found = known.constFind(nick);
        server.keys.append(found != known.cend() ? *found : nickKey(nick));
        // The first of two that look alike answers for both, as the list
        // shows the first.
        if (!server.byKey.contains(server.keys.constLast()))
            server.byKey.insert(server.keys.constLast(), i);
    }
    return true;
}

const User *OtherServers::holder(const QByteArray &nick, QByteArray *server) const
{
    // With no other servers the key, which is costly to make, is not worked out at all.
    return m_servers.isEmpty() ? nullptr : holderOf(nickKey(nick), server);
}

const User *OtherServers::holderOf(const QString &key, QByteArray *server) const
{
    for (auto it = m_servers.cbegin(); it != m_servers.cend(); ++it) {
        const auto found = it->byKey.constFind(key);
        if (found == it->byKey.cend())
            continue;
        if (server)
            *server = it.key();
        // Points into the stored list: good only until the next update, forgetSilent or clear.
        return &it->users.at(*found);
    }
    return nullptr;
}

bool OtherServers::holds(const QByteArray &server, const QList<User> &users) const
{
    const auto found = m_servers.constFind(server);
    return found != m_servers.cend() && found->users == users;
}

const QList<QString> &OtherServers::keysOf(const QByteArray &server) const
{
    static const QList<QString> none;
    const auto found = m_servers.constFind(server);
    return found == m_servers.cend() ? none : found->keys;
}

QList<std::pair<QByteArray, qsizetype>> OtherServers::forgetSilent(qint64 now, qint64 silence)
{
    QList<std::pair<QByteArray, qsizetype>> gone;
    for (auto it = m_servers.begin(); it != m_servers.end();) {
        // Silence of exactly the limit still passes: with silence 30000 and heard 1000, a server
        // stays at 31000 and goes at 31001.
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
    // A QHash has no order to rely on; sorted ids give the same list each time and decide whose
    // nick stands when two share a key.
    std::sort(ids.begin(), ids.end());
    for (const QByteArray &id : std::as_const(ids)) {
        const Server &server = *m_servers.constFind(id);
        for (qsizetype i = 0; i < server.users.size(); ++i) {
            const QString &key = server.keys.at(i);
            if (!listed.contains(key)) {
                wire::appendUserListName(list, server.users.at(i).nick);
                listed.insert(key);
            }
        }
    }
}

} // namespace server::cluster
