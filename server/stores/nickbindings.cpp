#include "server/stores/nickbindings.h"

#include "server/log/log.h"
#include "server/rules/nickrules.h"

#include "wire/codec.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <QThread>

#include <atomic>

namespace server {
namespace {

// Nick, key, first and last seen, from column `first` on.
NickBindings::Binding bindingOf(const QSqlQuery &row, int first = 0)
{
    return {row.value(first).toByteArray(), row.value(first + 1).toByteArray(), row.value(first + 2).toLongLong(),
            row.value(first + 3).toLongLong()};
}

// The version of how rows are keyed, in the file's user_version: 0 by
// letter case alone (so "ТОМ" and "TOM" could be bound to two keys), 1 by
// looks, 2 by looks with ё as е and punctuation passed over. A file of a
// later version is refused: this release would key its rows otherwise.
constexpr int keyedByLooks = 2;

// Keys every row anew by what its nick looks like, where any row's key is
// not its nick's key today: after an upgrade, and after an older release
// wrote the file back, which would otherwise leave a nick findable under a
// key nobody asks for and so free for another user. Where two rows now
// have one key, the nick bound first stays its owner's, as it would have
// if both had been asked for under today's rule; the later one gives way,
// and the log says so. The kept lines' boxes follow their nicks. Within the
// caller's transaction.
bool rekey(QSqlQuery &query, int version)
{
    if (!query.exec(QStringLiteral("SELECT folded, nick, key, first_seen, last_seen FROM bindings ORDER BY first_seen")))
        return false;
    QList<std::pair<QString, NickBindings::Binding>> kept;
    QHash<QString, QByteArray> owners;
    bool stale = version != keyedByLooks;
    while (query.next()) {
        const NickBindings::Binding binding = bindingOf(query, 1);
        const QString key = nickKey(binding.nick);
        stale = stale || key != query.value(0).toString();
        if (const auto owner = owners.constFind(key); owner != owners.cend()) {
            logLine(QStringLiteral("the nick binding of %1 gives way to %2, bound earlier, which looks the same")
                        .arg(wire::fromWindows1251(binding.nick), wire::fromWindows1251(*owner)));
            stale = true;
            continue;
        }
        owners.insert(key, binding.nick);
        kept.append({key, binding});
    }
    if (!stale)
        return true;
    if (!query.exec(QStringLiteral("DELETE FROM bindings")))
        return false;
    query.prepare(QStringLiteral("INSERT INTO bindings (folded, nick, key, first_seen, last_seen) VALUES (?, ?, ?, ?, ?)"));
    for (const auto &[key, binding] : std::as_const(kept)) {
        query.addBindValue(key);
        query.addBindValue(binding.nick);
        query.addBindValue(binding.key);
        query.addBindValue(binding.firstSeenMs);
        query.addBindValue(binding.lastSeenMs);
        if (!query.exec())
            return false;
    }
    if (!query.exec(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'mailbox'")))
        return false;
    if (query.next()) {
        if (!query.exec(QStringLiteral("SELECT DISTINCT owner, owner_nick FROM mailbox")))
            return false;
        QList<std::pair<QString, QByteArray>> boxes;
        while (query.next())
            boxes.append({query.value(0).toString(), query.value(1).toByteArray()});
        query.prepare(QStringLiteral("UPDATE mailbox SET owner = ? WHERE owner = ? AND owner_nick = ?"));
        for (const auto &[owner, nick] : std::as_const(boxes)) {
            if (nickKey(nick) == owner)
                continue;
            query.addBindValue(nickKey(nick));
            query.addBindValue(owner);
            query.addBindValue(nick);
            if (!query.exec())
                return false;
        }
    }
    return query.exec(QStringLiteral("PRAGMA user_version = %1").arg(keyedByLooks));
}

} // namespace

qint64 NickBindings::expiryMsOf(const Binding &binding) const
{
    const bool usedAgain = binding.lastSeenMs - binding.firstSeenMs >= usedAgainAfterMs;
    return usedAgain ? m_expiryMs : unusedExpiryMs();
}

bool NickBindings::lapsed(const Binding &binding) const
{
    return QDateTime::currentMSecsSinceEpoch() - binding.lastSeenMs > expiryMsOf(binding);
}

SqliteNickBindings::SqliteNickBindings(int expiryDays)
    : NickBindings(expiryDays)
{
    static std::atomic<int> made{0};
    m_connection = QStringLiteral("nick-bindings-%1").arg(++made);
}

SqliteNickBindings::~SqliteNickBindings()
{
    // The threads that asked are over by now: their connections go too.
    for (const QString &name : std::as_const(m_threadsConnections))
        QSqlDatabase::removeDatabase(name);
    if (QSqlDatabase::contains(m_connection)) {
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

QSqlDatabase SqliteNickBindings::connection()
{
    // Qt lets a connection be used on the thread that opened it alone; a
    // store asked on a thread of its own (so that the disk's flush of each
    // binding holds up no one) opens one there.
    if (QThread::currentThread() == m_openedOn)
        return QSqlDatabase::database(m_connection, false);
    const QString own = m_connection + QLatin1Char('@') + QString::number(quintptr(QThread::currentThread()), 16);
    if (QSqlDatabase::contains(own))
        return QSqlDatabase::database(own, false);
    QSqlDatabase db = QSqlDatabase::cloneDatabase(m_connection, own);
    m_threadsConnections.append(own);
    if (db.open()) {
        QSqlQuery(db).exec(QStringLiteral("PRAGMA synchronous=FULL"));
        QSqlQuery(db).exec(QStringLiteral("PRAGMA journal_size_limit=4194304"));
    }
    return db;
}

bool SqliteNickBindings::open(const QString &path, QString *problem, Missing missing)
{
    if (missing == Missing::Refuse && !QFileInfo::exists(path)) {
        *problem = QStringLiteral("no nick bindings in %1: the server makes the file at its first start").arg(path);
        return false;
    }
    m_openedOn = QThread::currentThread();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(path);
    // Another program holding the file a moment is waited for; longer, and
    // the server says so.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
    if (!db.open()) {
        *problem = QStringLiteral("cannot open %1: %2").arg(path, db.lastError().text());
        return false;
    }
    QSqlQuery query(db);
    const auto failed = [&](const QString &what) {
        *problem = QStringLiteral("%1: %2: %3").arg(path, what, query.lastError().text());
        db.close();
        return false;
    };
    if (!query.exec(QStringLiteral("PRAGMA quick_check")) || !query.next())
        return failed(QStringLiteral("not a database the server can read"));
    if (query.value(0).toString() != QLatin1String("ok")) {
        *problem = QStringLiteral("%1 is damaged: %2").arg(path, query.value(0).toString());
        db.close();
        return false;
    }
    // Written through even if the machine loses power right after. With
    // the write-ahead log a binding costs the disk one flush, not the three
    // or four of a rollback journal: a thousand newcomers at nine o'clock
    // waited seconds for them.
    query.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    query.exec(QStringLiteral("PRAGMA synchronous=FULL"));
    // The log is cut back after each checkpoint: a burst of kept lines
    // would leave it as large as the burst for good.
    query.exec(QStringLiteral("PRAGMA journal_size_limit=4194304"));
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return failed(QStringLiteral("locked by another program"));
    if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS bindings (folded TEXT PRIMARY KEY, nick BLOB NOT NULL, "
                                   "key BLOB NOT NULL, first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL)"))
        || !query.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS bindings_key ON bindings (key)")))
        return failed(QStringLiteral("cannot make its table"));
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next())
        return failed(QStringLiteral("cannot read its version"));
    const int version = query.value(0).toInt();
    if (version > keyedByLooks) {
        query.exec(QStringLiteral("ROLLBACK"));
        *problem = QStringLiteral("%1 was made by a newer release of the server (its version %2, this release knows "
                                  "up to %3): start that release, or restore the file it had before")
                       .arg(path)
                       .arg(version)
                       .arg(keyedByLooks);
        db.close();
        return false;
    }
    if (!rekey(query, version)) {
        const QString why = query.lastError().text();
        query.exec(QStringLiteral("ROLLBACK"));
        *problem = QStringLiteral("%1: cannot key its bindings by how nicks look: %2").arg(path, why);
        db.close();
        return false;
    }
    if (!query.exec(QStringLiteral("COMMIT")))
        return failed(QStringLiteral("cannot make its table"));
    return true;
}

std::optional<NickBindings::Binding> SqliteNickBindings::find(const QString &folded, bool *unavailable)
{
    *unavailable = false;
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("SELECT nick, key, first_seen, last_seen FROM bindings WHERE folded = ?"));
    query.addBindValue(folded);
    if (!query.exec()) {
        *unavailable = true;
        return std::nullopt;
    }
    if (!query.next())
        return std::nullopt;
    const Binding binding = bindingOf(query);
    if (lapsed(binding)) {
        release(folded);
        return std::nullopt;
    }
    return binding;
}

NickBindings::Claim SqliteNickBindings::claim(const QString &folded, const Binding &binding)
{
    QSqlDatabase db = connection();
    if (!db.transaction())
        return Claim::Unavailable;
    QSqlQuery query(db);
    // A lapsed binding gives way; a live one of another key does not.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    query.prepare(QStringLiteral("DELETE FROM bindings WHERE folded = ? AND (last_seen < ? OR "
                                 "(last_seen - first_seen < ? AND last_seen < ?))"));
    query.addBindValue(folded);
    query.addBindValue(now - expiryMs());
    query.addBindValue(usedAgainAfterMs);
    query.addBindValue(now - unusedExpiryMs());
    bool done = query.exec();
    query.prepare(QStringLiteral("INSERT OR IGNORE INTO bindings (folded, nick, key, first_seen, last_seen) "
                                 "VALUES (?, ?, ?, ?, ?)"));
    query.addBindValue(folded);
    query.addBindValue(binding.nick);
    query.addBindValue(binding.key);
    query.addBindValue(binding.firstSeenMs);
    query.addBindValue(binding.lastSeenMs);
    done = done && query.exec();
    const bool inserted = done && query.numRowsAffected() == 1;
    if (!done || !db.commit()) {
        db.rollback();
        return Claim::Unavailable;
    }
    if (inserted)
        return Claim::Bound;
    bool unavailable = false;
    const std::optional<Binding> held = find(folded, &unavailable);
    return held && held->key == binding.key ? Claim::Bound : unavailable ? Claim::Unavailable : Claim::Taken;
}

void SqliteNickBindings::seen(const QString &folded, const Binding &, qint64 whenMs)
{
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("UPDATE bindings SET last_seen = ? WHERE folded = ?"));
    query.addBindValue(whenMs);
    query.addBindValue(folded);
    query.exec();
}

bool SqliteNickBindings::release(const QString &folded)
{
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("DELETE FROM bindings WHERE folded = ?"));
    query.addBindValue(folded);
    return query.exec() && query.numRowsAffected() > 0;
}

QList<NickBindings::Binding> SqliteNickBindings::all()
{
    QList<Binding> bindings;
    QSqlQuery query(connection());
    if (!query.exec(QStringLiteral("SELECT nick, key, first_seen, last_seen FROM bindings ORDER BY folded")))
        return bindings;
    while (query.next()) {
        const Binding binding = bindingOf(query);
        if (!lapsed(binding))
            bindings.append(binding);
    }
    return bindings;
}

int SqliteNickBindings::heldBy(const QByteArray &key)
{
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("SELECT nick, key, first_seen, last_seen FROM bindings WHERE key = ?"));
    query.addBindValue(key);
    if (!query.exec())
        return 0;
    int held = 0;
    while (query.next())
        held += !lapsed(bindingOf(query));
    return held;
}

} // namespace server
