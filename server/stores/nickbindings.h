#pragma once

#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <optional>

class QThread;

namespace server {

// Which nick belongs to which client key. A nick named over TLS is bound to
// the key (the SHA-256 of its public key) the first time it is used, and
// from then on only that key may use it. Keyed by the nick's folded form,
// so that letter case and look-alike letters are one nick here as well.
class NickBindings
{
public:
    struct Binding
    {
        QByteArray nick; // as first bound
        QByteArray key;
        qint64 firstSeenMs = 0;
        qint64 lastSeenMs = 0;
    };
    enum class Claim {
        Bound,       // it is the key's now
        Taken,       // another key has it
        Unavailable, // the store cannot say: nothing is bound
    };

    virtual ~NickBindings() = default;
    // Lapsed bindings count as none. Nothing also when the store cannot be
    // read; `unavailable` then says so.
    virtual std::optional<Binding> find(const QString &folded, bool *unavailable) = 0;
    // Binds the nick to the key unless some key has it.
    virtual Claim claim(const QString &folded, const Binding &binding) = 0;
    // Its owner named it again; `known` is the binding find() gave.
    virtual void seen(const QString &folded, const Binding &known, qint64 whenMs) = 0;
    virtual bool release(const QString &folded) = 0;
    virtual QList<Binding> all() = 0;
    // How many live bindings the key holds, as far as this store can say
    // at once.
    virtual int heldBy(const QByteArray &key) = 0;
    // Asked every second or so, where the store is asked: a store that
    // others can change behind the server's back looks at what changed.
    virtual void audit() {}

    // A binding never used again after the day it was made (a nick tried
    // once, or taken by the hundred from one machine) lapses after this
    // many days, or the binding's own expiry if sooner; one in use lapses
    // only after the expiry.
    static constexpr int unusedExpiryDays = 14;
    // Used again this long after it was made: in use.
    static constexpr qint64 usedAgainAfterMs = 12 * 3600 * 1000;

protected:
    // A binding unused this long lapses.
    explicit NickBindings(int expiryDays) : m_expiryMs(qint64(expiryDays) * 24 * 3600 * 1000) {}
    qint64 expiryMs() const { return m_expiryMs; }
    // How long it is kept unused, which depends on whether it was used at all.
    qint64 expiryMsOf(const Binding &binding) const;
    qint64 unusedExpiryMs() const { return qMin(m_expiryMs, qint64(unusedExpiryDays) * 24 * 3600 * 1000); }
    bool lapsed(const Binding &binding) const;

private:
    qint64 m_expiryMs;
};

// The bindings of one server, in an SQLite file in its state folder; each
// change a transaction of its own.
class SqliteNickBindings : public NickBindings
{
public:
    explicit SqliteNickBindings(int expiryDays);
    ~SqliteNickBindings() override;

    // A file that is locked by another program or is not a sound database
    // is refused, with why: starting without it would forget every binding.
    // A command that only administers opens an existing file: a new one
    // would not be the service's.
    enum class Missing { Make, Refuse };
    bool open(const QString &path, QString *problem, Missing missing = Missing::Make);

    std::optional<Binding> find(const QString &folded, bool *unavailable) override;
    Claim claim(const QString &folded, const Binding &binding) override;
    void seen(const QString &folded, const Binding &known, qint64 whenMs) override;
    bool release(const QString &folded) override;
    QList<Binding> all() override;
    int heldBy(const QByteArray &key) override;

private:
    // The mailboxes kept beside the bindings use the same connections.
    friend class SqliteMailboxes;
    friend class SqliteHistoryStore;
    QSqlDatabase connection();

    QString m_connection;
    QThread *m_openedOn = nullptr;
    QStringList m_threadsConnections;
};

} // namespace server
