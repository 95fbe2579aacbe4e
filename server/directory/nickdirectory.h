#pragma once

#include "server/cluster/otherservers.h"
#include "server/rules/nickrules.h"

#include <QByteArray>
#include <QHash>
#include <QString>

namespace server {

// Who holds a nick in the whole chat: one of this server's clients, or a
// user another server announced. Every question is asked by the nick's key
// (see nickKey), worked out once for each question; the other servers'
// users have theirs worked out once when their server's presence changes.
// The answer routes a line: here, to another server, kept for its owner,
// or nowhere. A nick held here and elsewhere at the same moment (two
// servers accepted it at once, until membership settles it) is here.
template <class Local>
class NickDirectory
{
public:
    explicit NickDirectory(const cluster::OtherServers &others) : m_others(others) {}

    enum class Route {
        Here,      // to this server's client
        Elsewhere, // to the server that announced it
        Kept,      // nobody holds it now: kept for its owner, if it has one
        Nowhere,   // nobody holds it and nothing is kept here
    };
    struct Holder
    {
        QString key;
        Local *here = nullptr;
        const cluster::User *elsewhere = nullptr;
        QByteArray server; // elsewhere's
        Route route(bool keeping) const
        {
            return here ? Route::Here : elsewhere ? Route::Elsewhere : keeping ? Route::Kept : Route::Nowhere;
        }
        bool anywhere() const { return here || elsewhere; }
    };

    Holder find(const QByteArray &nick) const { return findByKey(nickKey(nick)); }
    Holder findByKey(const QString &key) const
    {
        Holder holder{key, m_here.value(key), nullptr, {}};
        if (!holder.here)
            holder.elsewhere = m_others.holderOf(key, &holder.server);
        return holder;
    }
    // This server's client of the nick, if any.
    Local *here(const QString &key) const { return m_here.value(key); }

    // One of this server's clients holds the nick from now on; the one
    // that held it before, if any, no longer does.
    void arrived(const QString &key, Local *client) { m_here.insert(key, client); }
    // It no longer does, if it was the one.
    void left(const QString &key, const Local *client)
    {
        const auto found = m_here.constFind(key);
        if (found != m_here.cend() && *found == client)
            m_here.erase(found);
    }
    qsizetype hereCount() const { return m_here.size(); }

private:
    const cluster::OtherServers &m_others;
    QHash<QString, Local *> m_here;
};

} // namespace server
