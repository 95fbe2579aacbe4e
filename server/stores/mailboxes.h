#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace server {

class SqliteNickBindings;

// Private lines kept for a nick whose owner (the key it is bound to) is not
// in the chat. Each owner's box is keyed by the nick's folded form and the
// owner's key together: a nick that changes hands never shows the new
// owner what waited for the old one.
class Mailboxes
{
public:
    struct Line
    {
        qint64 id = 0; // the store's, rising: the order they were kept in
        QByteArray sender;
        QByteArray line; // as relayed, "#P" and all
        qint64 keptMs = 0;
    };
    struct Box
    {
        QString owner; // folded
        QByteArray ownerNick;
        QByteArray ownerKey;
        int lines = 0;
        qint64 oldestMs = 0;
    };
    enum class Kept {
        Kept,
        Full,        // the owner's box holds its most already
        Unavailable, // the store cannot say: nothing is kept
    };

    virtual ~Mailboxes() = default;
    virtual Kept keep(const QString &owner, const QByteArray &ownerNick, const QByteArray &ownerKey, const Line &line,
                      int mostLines) = 0;
    // Oldest first, those after `afterId`, at most `most` (-1: all);
    // nothing when the store cannot be read.
    virtual std::optional<QList<Line>> waiting(const QString &owner, const QByteArray &ownerKey, qint64 afterId = 0,
                                               int most = -1) = 0;
    // They reached their owner: the line `lastId` and all kept for it
    // before, which its owner was given first.
    virtual bool removeUpTo(const QString &owner, const QByteArray &ownerKey, qint64 lastId) = 0;
    // Every line of the nick, whoever's key it was kept for: how many.
    virtual int clear(const QString &owner) = 0;
    // Lines kept before then, taken out, for their senders to be told.
    virtual QList<std::pair<Box, Line>> expire(qint64 keptBeforeMs) = 0;
    virtual QList<Box> all() = 0;
};

// The boxes of one server, in its bindings' SQLite file, beside them; each
// change a transaction of its own.
class SqliteMailboxes : public Mailboxes
{
public:
    // The file stays the bindings', and must be open.
    explicit SqliteMailboxes(SqliteNickBindings &file);
    bool prepare(QString *problem);

    Kept keep(const QString &owner, const QByteArray &ownerNick, const QByteArray &ownerKey, const Line &line,
              int mostLines) override;
    std::optional<QList<Line>> waiting(const QString &owner, const QByteArray &ownerKey, qint64 afterId = 0,
                                       int most = -1) override;
    bool removeUpTo(const QString &owner, const QByteArray &ownerKey, qint64 lastId) override;
    int clear(const QString &owner) override;
    QList<std::pair<Box, Line>> expire(qint64 keptBeforeMs) override;
    QList<Box> all() override;

private:
    SqliteNickBindings &m_file;
};

} // namespace server
