#pragma once

#include <QByteArray>
#include <QHashFunctions>
#include <QString>

namespace server {

// Whom a shared budget keeps a share for, or keeps apart as an addressee:
// one of this server's connections; a user of another server, by that
// server and the nick's key; or an owner away, by the nick's key alone.
// Compared whole, so two of them never share a share by chance.
struct SenderId
{
    SenderId() = default;
    // One of this server's connections.
    SenderId(const void *connection) : connection(connection) {}
    static SenderId remote(const QByteArray &server, const QString &nickKey)
    {
        SenderId id;
        id.server = server;
        id.nickKey = nickKey;
        id.kind = Kind::Remote;
        return id;
    }
    static SenderId away(const QString &nickKey)
    {
        SenderId id;
        id.nickKey = nickKey;
        id.kind = Kind::Away;
        return id;
    }
    enum class Kind : char { Connection, Remote, Away };
    Kind kind = Kind::Connection;
    const void *connection = nullptr;
    QByteArray server;
    QString nickKey;
    bool isNull() const { return kind == Kind::Connection && !connection; }
    friend bool operator==(const SenderId &, const SenderId &) = default;
};

inline size_t qHash(const SenderId &id, size_t seed = 0)
{
    return qHashMulti(seed, int(id.kind), id.connection, id.server, id.nickKey);
}

} // namespace server

template <>
struct std::hash<server::SenderId>
{
    size_t operator()(const server::SenderId &id) const { return server::qHash(id); }
};
