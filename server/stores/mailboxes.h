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
        // Who sent it, for the share of the store each sender may take:
        // its key, or its address for a client without one.
        QByteArray from = {};
    };
    // What the store keeps at most, so that no sender, nor any number of
    // them, fills the disk: a nick can be bound by anyone, so a limit for
    // each owner alone would let many made-up owners take it all.
    struct Limits
    {
        Limits(int mostLines = 200) : mostLines(mostLines) {}
        int mostLines;
        qint64 mostOwnerBytes = -1;  // kept for one owner; -1: no limit
        qint64 mostSenderBytes = -1; // kept from one sender, for every owner
        qint64 mostTotalBytes = -1;  // in all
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
        Full,        // the owner's box holds its most lines already
        OwnerFull,   // or its most bytes
        SenderFull,  // the sender has left its most bytes already
        StoreFull,   // the store holds its most in all
        Unavailable, // the store cannot say: nothing is kept
    };

    struct Keeping
    {
        QString owner; // folded
        QByteArray ownerNick;
        QByteArray ownerKey;
        Line line;
    };

    virtual ~Mailboxes() = default;
    virtual Kept keep(const QString &owner, const QByteArray &ownerNick, const QByteArray &ownerKey, const Line &line,
                      const Limits &limits) = 0;
    // Each in turn, as if kept one after another; a store that writes a
    // disk makes them one write.
    virtual QList<Kept> keepAll(const QList<Keeping> &lines, const Limits &limits);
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
// change a transaction of its own, and the lines kept together one.
class SqliteMailboxes : public Mailboxes
{
public:
    // The file stays the bindings', and must be open.
    explicit SqliteMailboxes(SqliteNickBindings &file);
    bool prepare(QString *problem);

    Kept keep(const QString &owner, const QByteArray &ownerNick, const QByteArray &ownerKey, const Line &line,
              const Limits &limits) override;
    QList<Kept> keepAll(const QList<Keeping> &lines, const Limits &limits) override;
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
