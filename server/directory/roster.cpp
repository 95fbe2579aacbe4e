/*
 * Keeps this server's users in a map sorted by order of arrival, from which the links, the users
 * and the nick list are built. The links are cached: joined() and left() mark them stale, and
 * links() rebuilds them on its next call.
 */
#include "server/directory/roster.h"

#include "wire/grammar.h"

#include <QSet>

namespace server {

void Roster::joined(quint64 order, Link link, const cluster::User &user, const QString &nickKey)
{
    m_named[order] = Named{link, user, nickKey};
    m_linksStale = true;
}

void Roster::left(quint64 order)
{
    // The erase stands first so that it always runs; after the ||, an already stale cache would
    // skip it.
    m_linksStale = m_named.erase(order) > 0 || m_linksStale;
}

const std::vector<Roster::Link> &Roster::links()
{
    if (m_linksStale) {
        m_links.clear();
        m_links.reserve(m_named.size());
        for (const auto &[order, named] : m_named)
            m_links.push_back(named.link);
        m_linksStale = false;
    }
    return m_links;
}

QList<cluster::User> Roster::users() const
{
    QList<cluster::User> users;
    users.reserve(qsizetype(m_named.size()));
    for (const auto &[order, named] : m_named)
        users.append(named.user);
    return users;
}

QByteArray Roster::list(const cluster::OtherServers &others) const
{
    QByteArray list = wire::userListStart();
    QSet<QString> listed;
    listed.reserve(qsizetype(m_named.size()));
    for (const auto &[order, named] : m_named) {
        wire::appendUserListName(list, named.user.nick);
        listed.insert(named.nickKey);
    }
    others.appendNicks(list, listed);
    return list;
}

} // namespace server
