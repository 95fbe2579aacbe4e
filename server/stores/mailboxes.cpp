/*
 * Keeps undelivered lines as rows of one SQLite table, reached through the connection the bindings
 * lend to the calling thread. A line enters through a count and an insert in one transaction, is
 * read back in pages by rising id, and stays until a removal, a clearing or an expiry deletes it.
 * Delivery matches owner and key together, while clearing goes by owner alone and expiry by age
 * alone. The table must have been prepared before the other calls.
 */
#include "server/stores/mailboxes.h"

#include "server/stores/nickbindings.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace server {
namespace {

// Takes four columns in a row from `first`: id, sender, line, kept. A query that feeds it must
// select them in that order; expire puts three box columns before them and so passes 3.
Mailboxes::Line lineOf(const QSqlQuery &row, int first)
{
    return {row.value(first).toLongLong(), row.value(first + 1).toByteArray(), row.value(first + 2).toByteArray(),
            row.value(first + 3).toLongLong()};
}

} // namespace

SqliteMailboxes::SqliteMailboxes(SqliteNickBindings &file)
    : m_file(file)
{
}

bool SqliteMailboxes::prepare(QString *problem)
{
    // Asked for anew in each method, never stored, since a Qt connection belongs to the thread
    // that opened it.
    QSqlQuery query(m_file.connection());
    // AUTOINCREMENT: an id is never used twice, so a delivery that is
    // answered after its lines were cleared takes nothing kept since.
    if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS mailbox (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                   "owner TEXT NOT NULL, owner_nick BLOB NOT NULL, owner_key BLOB NOT NULL, "
                                   "sender BLOB NOT NULL, line BLOB NOT NULL, kept INTEGER NOT NULL)"))
        || !query.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS mailbox_owner ON mailbox (owner, id)"))) {
        *problem = QStringLiteral("cannot make the table of kept lines: %1").arg(query.lastError().text());
        return false;
    }
    return true;
}

// The id in `line` is ignored: the table assigns its own.
Mailboxes::Kept SqliteMailboxes::keep(const QString &owner, const QByteArray &ownerNick, const QByteArray &ownerKey,
                                      const Line &line, int mostLines)
{
    QSqlDatabase db = m_file.connection();
    if (!db.transaction())
        return Kept::Unavailable;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM mailbox WHERE owner = ? AND owner_key = ?"));
    query.addBindValue(owner);
    query.addBindValue(ownerKey);
    if (!query.exec() || !query.next()) {
        db.rollback();
        return Kept::Unavailable;
    }
    // With mostLines 3, a box of two lines takes another and a box of three is full. Lines under
    // another key of the same nick do not count.
    if (query.value(0).toInt() >= mostLines) {
        db.rollback();
        return Kept::Full;
    }
    query.prepare(QStringLiteral("INSERT INTO mailbox (owner, owner_nick, owner_key, sender, line, kept) "
                                 "VALUES (?, ?, ?, ?, ?, ?)"));
    query.addBindValue(owner);
    query.addBindValue(ownerNick);
    query.addBindValue(ownerKey);
    query.addBindValue(line.sender);
    query.addBindValue(line.line);
    query.addBindValue(line.keptMs);
    // A failed commit leaves the transaction open, so it is rolled back before the connection is
    // used again.
    if (!query.exec() || !db.commit()) {
        db.rollback();
        return Kept::Unavailable;
    }
    return Kept::Kept;
}

std::optional<QList<Mailboxes::Line>> SqliteMailboxes::waiting(const QString &owner, const QByteArray &ownerKey,
                                                               qint64 afterId, int most)
{
    QSqlQuery query(m_file.connection());
    query.prepare(QStringLiteral("SELECT id, sender, line, kept FROM mailbox WHERE owner = ? AND owner_key = ? AND id > ? "
                                 "ORDER BY id LIMIT ?"));
    query.addBindValue(owner);
    query.addBindValue(ownerKey);
    query.addBindValue(afterId);
    // SQLite reads a negative LIMIT as no limit, which is how -1 gives all. With ids 4, 7 and 9
    // and `most` 2, the first page is 4 and 7, and asking after 7 gives 9.
    query.addBindValue(most);
    if (!query.exec())
        return std::nullopt;
    QList<Line> lines;
    while (query.next())
        lines.append(lineOf(query, 0));
    return lines;
}

bool SqliteMailboxes::removeUpTo(const QString &owner, const QByteArray &ownerKey, qint64 lastId)
{
    QSqlQuery query(m_file.connection());
    // Ids run across all owners, so the bound alone would delete other boxes' lines. True means
    // the statement ran, even if no row matched.
    query.prepare(QStringLiteral("DELETE FROM mailbox WHERE owner = ? AND owner_key = ? AND id <= ?"));
    query.addBindValue(owner);
    query.addBindValue(ownerKey);
    query.addBindValue(lastId);
    return query.exec();
}

int SqliteMailboxes::clear(const QString &owner)
{
    QSqlQuery query(m_file.connection());
    query.prepare(QStringLiteral("DELETE FROM mailbox WHERE owner = ?"));
    query.addBindValue(owner);
    // A failed delete gives 0, the same as an empty box.
    return query.exec() ? query.numRowsAffected() : 0;
}

QList<std::pair<Mailboxes::Box, Mailboxes::Line>> SqliteMailboxes::expire(qint64 keptBeforeMs)
{
    QList<std::pair<Box, Line>> expired;
    QSqlDatabase db = m_file.connection();
    if (!db.transaction())
        return expired;
    QSqlQuery query(db);
    // Selected and deleted under the same bound in one transaction, so the lines returned are
    // those deleted. A line kept exactly at the bound stays.
    query.prepare(QStringLiteral("SELECT owner, owner_nick, owner_key, id, sender, line, kept FROM mailbox "
                                 "WHERE kept < ? ORDER BY id"));
    query.addBindValue(keptBeforeMs);
    if (!query.exec()) {
        db.rollback();
        return expired;
    }
    while (query.next()) {
        // A box for each line, not the whole box: its count is 1 and its oldest time is left 0.
        Box box{query.value(0).toString(), query.value(1).toByteArray(), query.value(2).toByteArray(), 1, 0};
        expired.append({box, lineOf(query, 3)});
    }
    query.prepare(QStringLiteral("DELETE FROM mailbox WHERE kept < ?"));
    query.addBindValue(keptBeforeMs);
    if (!query.exec() || !db.commit()) {
        db.rollback();
        // The lines are still in the table, so none are reported as expired.
        return {};
    }
    return expired;
}

QList<Mailboxes::Box> SqliteMailboxes::all()
{
    QList<Box> boxes;
    QSqlQuery query(m_file.connection());
    // A nick with lines under two keys gives two boxes. Beside MIN, SQLite takes the bare
    // owner_nick from the oldest row.
    if (!query.exec(QStringLiteral("SELECT owner, owner_nick, owner_key, COUNT(*), MIN(kept) FROM mailbox "
                                   "GROUP BY owner, owner_key ORDER BY owner")))
        return boxes;
    while (query.next())
        boxes.append({query.value(0).toString(), query.value(1).toByteArray(), query.value(2).toByteArray(),
                      query.value(3).toInt(), query.value(4).toLongLong()});
    return boxes;
}

} // namespace server
