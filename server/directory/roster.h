#pragma once

#include "server/cluster/otherservers.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <map>
#include <vector>

namespace server {

// This server's users in the chat, in the order their connections came:
// the user list ("#U": them, then the other servers' users), the links of
// every line to everyone, and what the other servers are told. A user is
// known by its connection's order of arrival and its writer's link.
class Roster
{
public:
    using Link = quint64;

    void joined(quint64 order, Link link, const cluster::User &user, const QString &nickKey);
    void left(quint64 order);

    // Their links, for every line to everyone; kept until one comes or goes.
    const std::vector<Link> &links();
    std::size_t size() const { return m_named.size(); }
    QList<cluster::User> users() const;
    // The whole list: this server's users, then those of the others; a nick
    // that two servers hold for a moment shows once.
    QByteArray list(const cluster::OtherServers &others) const;

private:
    struct Named
    {
        Link link;
        cluster::User user;
        QString nickKey;
    };
    std::map<quint64, Named> m_named;
    std::vector<Link> m_links;
    bool m_linksStale = false;
};

} // namespace server
