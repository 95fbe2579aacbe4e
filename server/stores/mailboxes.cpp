/*
 * Keeps lines for absent owners in an SQLite database, over the connection that m_file gives out.
 * prepare() has to succeed first, since keepAll() relies on the columns, the mailbox_total row and
 * the triggers it sets up. A line enters through keep() or keepAll(), which weigh it against the
 * limits and insert it in one transaction. waiting() then reads it back by rising id and
 * removeUpTo() deletes as far as the last id delivered, while clear() and expire() drop lines
 * without a delivery. The triggers adjust the total on inserts and deletes, so the deleting
 * methods do no bookkeeping.
 */
#include "server/stores/mailboxes.h"

#include "server/stores/nickbindings.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace server {
namespace {

// Expects id, sender, line and kept side by side from column `first`: waiting() passes 0, expire()
// passes 3 because the box's columns come before. The sender's identity is not selected, so `from`
// stays empty in lines read back.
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

// Can be run at every start, as it adds just what the file lacks. `problem` is written on failure
// without a check, so it must not be null.
bool SqliteMailboxes::prepare(QString *problem)
{
    QSqlQuery query(m_file.connection());
    const auto failed = [&](const QString &what) {
        *problem = QStringLiteral("cannot make the table of kept lines: %1: %2").arg(what, query.lastError().text());
        return false;
    };
    // AUTOINCREMENT: an id is never used twice, so a delivery that is
    // answered after its lines were cleared takes nothing kept since.
    if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS mailbox (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                   "owner TEXT NOT NULL, owner_nick BLOB NOT NULL, owner_key BLOB NOT NULL, "
                                   "sender BLOB NOT NULL, line BLOB NOT NULL, kept INTEGER NOT NULL)"))
        || !query.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS mailbox_owner ON mailbox (owner, id)")))
        return failed(QStringLiteral("the table"));
    // Who sent each line and its size, for the shares: added to a table of
    // a release that kept neither, its lines counted by their size and as
    // nobody's in particular.
    if (!query.exec(QStringLiteral("PRAGMA table_info(mailbox)")))
        return failed(QStringLiteral("its columns"));
    // Column 1 of table_info is the column's name.
    QStringList columns;
    while (query.next())
        columns.append(query.value(1).toString());
    if (!columns.contains(QLatin1String("sender_id"))
        && !query.exec(QStringLiteral("ALTER TABLE mailbox ADD COLUMN sender_id BLOB NOT NULL DEFAULT x''")))
        return failed(QStringLiteral("its senders"));
    if (!columns.contains(QLatin1String("size"))
        && (!query.exec(QStringLiteral("ALTER TABLE mailbox ADD COLUMN size INTEGER NOT NULL DEFAULT 0"))
            || !query.exec(QStringLiteral("UPDATE mailbox SET size = length(line)"))))
        return failed(QStringLiteral("its sizes"));
    // What is kept in all, kept up to date by the file itself: a sum over
    // every line at each line kept would grow with the store.
    if (!query.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS mailbox_sender ON mailbox (sender_id, size)"))
        || !query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS mailbox_total (bytes INTEGER NOT NULL)"))
        || !query.exec(QStringLiteral("CREATE TRIGGER IF NOT EXISTS mailbox_added AFTER INSERT ON mailbox "
                                      "BEGIN UPDATE mailbox_total SET bytes = bytes + NEW.size; END"))
        || !query.exec(QStringLiteral("CREATE TRIGGER IF NOT EXISTS mailbox_removed AFTER DELETE ON mailbox "
                                      "BEGIN UPDATE mailbox_total SET bytes = bytes - OLD.size; END"))
        // Counted anew at each start: a release before this one changed
        // the table without the count.
        || !query.exec(QStringLiteral("DELETE FROM mailbox_total"))
        || !query.exec(QStringLiteral("INSERT INTO mailbox_total SELECT COALESCE(SUM(size), 0) FROM mailbox")))
        return failed(QStringLiteral("its count"));
    return true;
}

// One result for each line, in the order given. Lines kept before one that fails stay kept here,
// unlike in the SQLite override.
QList<Mailboxes::Kept> Mailboxes::keepAll(const QList<Keeping> &lines, const Limits &limits)
{
    QList<Kept> kept;
    for (const Keeping &one : lines)
        kept.append(keep(one.owner, one.ownerNick, one.ownerKey, one.line, limits));
    return kept;
}

Mailboxes::Kept SqliteMailboxes::keep(const QString &owner, const QByteArray &ownerNick, const QByteArray &ownerKey,
                                      const Line &line, const Limits &limits)
{
    // A batch of one. keepAll() returns as many results as it got lines, even on failure, so there
    // is a first. The override must not fall back on the base keepAll(), which calls keep() and
    // would recurse without end.
    return keepAll({Keeping{owner, ownerNick, ownerKey, line}}, limits).constFirst();
}

QList<Mailboxes::Kept> SqliteMailboxes::keepAll(const QList<Keeping> &lines, const Limits &limits)
{
    // One transaction for all of them: each costs the disk a flush, which
    // under a busy disk takes a second, and a flood of kept lines would
    // wait in line for them.
    QSqlDatabase db = m_file.connection();
    const QList<Kept> unavailable(lines.size(), Kept::Unavailable);
    if (!db.transaction())
        return unavailable;
    QSqlQuery query(db);
    // The first column of the one row that the prepared query yields; nothing when it fails or has
    // no row.
    const auto number = [&]() -> std::optional<qint64> {
        if (!query.exec() || !query.next())
            return std::nullopt;
        return query.value(0).toLongLong();
    };
    // Each judged with those before it in the batch counted.
    const auto keepOne = [&](const Keeping &one) -> std::optional<Kept> {
        // Nothing returned means the database failed, which ends the whole batch; a refusal such
        // as Full is an ordinary outcome, and the batch goes on. When several limits are exceeded,
        // the first one tested is reported.
        const Line &line = one.line;
        const qint64 size = line.line.size();
        // A null array would be bound as NULL.
        const QByteArray from = line.from.isNull() ? QByteArray("") : line.from;
        query.prepare(
            QStringLiteral("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM mailbox WHERE owner = ? AND owner_key = ?"));
        query.addBindValue(one.owner);
        query.addBindValue(one.ownerKey);
        if (!query.exec() || !query.next())
            return std::nullopt;
        if (query.value(0).toInt() >= limits.mostLines)
            return Kept::Full;
        // An exact fit is allowed: with a limit of 1000 and 900 held, a line of 100 bytes is kept
        // and one of 101 is refused.
        if (limits.mostOwnerBytes >= 0 && query.value(1).toLongLong() + size > limits.mostOwnerBytes)
            return Kept::OwnerFull;
        if (limits.mostSenderBytes >= 0) {
            // Summed over all owners, so spreading lines among many nicks gains a sender nothing.
            // Lines with an empty identity share one allowance.
            query.prepare(QStringLiteral("SELECT COALESCE(SUM(size), 0) FROM mailbox WHERE sender_id = ?"));
            query.addBindValue(from);
            const std::optional<qint64> fromSender = number();
            if (!fromSender)
                return std::nullopt;
            if (*fromSender + size > limits.mostSenderBytes)
                return Kept::SenderFull;
        }
        if (limits.mostTotalBytes >= 0) {
            // The insert trigger has already added the batch's earlier lines to this row.
            query.prepare(QStringLiteral("SELECT bytes FROM mailbox_total"));
            const std::optional<qint64> total = number();
            if (!total)
                return std::nullopt;
            // The limit is the folder's: the file's pages and indexes (a
            // sixteenth, measured with lines of 60 KB) and its write-ahead
            // log (cut back to 4 MB) come on top of the lines themselves.
            const qint64 forLines = limits.mostTotalBytes - limits.mostTotalBytes / 16 - 4 * 1024 * 1024;
            // For a limit of 64 MB, 64 - 4 - 4 leaves 56 MB for lines. For 8 MB the same sum gives
            // 3.5 MB, so the half, 4 MB, applies; without that floor a limit of 4 MB would give a
            // negative allowance and refuse everything.
            if (*total + size > std::max(forLines, limits.mostTotalBytes / 2))
                return Kept::StoreFull;
        }
        // The database assigns the id; the one in `line` is ignored. The size stored is the one
        // just weighed, so limits and triggers count the same number.
        query.prepare(QStringLiteral("INSERT INTO mailbox (owner, owner_nick, owner_key, sender, line, kept, "
                                     "sender_id, size) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
        query.addBindValue(one.owner);
        query.addBindValue(one.ownerNick);
        query.addBindValue(one.ownerKey);
        query.addBindValue(line.sender);
        query.addBindValue(line.line);
        query.addBindValue(line.keptMs);
        query.addBindValue(from);
        query.addBindValue(size);
        if (!query.exec())
            return std::nullopt;
        return Kept::Kept;
    };
    QList<Kept> kept;
    for (const Keeping &one : lines) {
        const std::optional<Kept> outcome = keepOne(one);
        if (!outcome) {
            // Takes back the batch's earlier inserts and their share of the total, so Unavailable
            // is true of every line in it.
            db.rollback();
            return unavailable;
        }
        kept.append(*outcome);
    }
    if (!db.commit()) {
        db.rollback();
        return unavailable;
    }
    return kept;
}

// An empty list means an empty box, no value a failed read. `afterId` is exclusive, so passing the
// last id received fetches the next page. SQLite takes a negative LIMIT as none.
std::optional<QList<Mailboxes::Line>> SqliteMailboxes::waiting(const QString &owner, const QByteArray &ownerKey,
                                                               qint64 afterId, int most)
{
    QSqlQuery query(m_file.connection());
    query.prepare(QStringLiteral("SELECT id, sender, line, kept FROM mailbox WHERE owner = ? AND owner_key = ? AND id > ? "
                                 "ORDER BY id LIMIT ?"));
    query.addBindValue(owner);
    query.addBindValue(ownerKey);
    query.addBindValue(afterId);
    query.addBindValue(most);
    if (!query.exec())
        return std::nullopt;
    QList<Line> lines;
    while (query.next())
        lines.append(lineOf(query, 0));
    return lines;
}

// Ids are shared by all boxes, so the owner and key must match as well. Lines kept since the box
// was read have higher ids and stay. True means the statement ran, even if it found nothing to
// delete.
bool SqliteMailboxes::removeUpTo(const QString &owner, const QByteArray &ownerKey, qint64 lastId)
{
    QSqlQuery query(m_file.connection());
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
    // 0 stands for a failure as well as for a nick with no lines.
    return query.exec() ? query.numRowsAffected() : 0;
}

// Reading and deleting use the same cutoff in one transaction, so the lines returned are those
// removed. The cutoff is exclusive: with 5000, a line kept at 4999 goes and one kept at 5000
// stays.
QList<std::pair<Mailboxes::Box, Mailboxes::Line>> SqliteMailboxes::expire(qint64 keptBeforeMs)
{
    QList<std::pair<Box, Line>> expired;
    QSqlDatabase db = m_file.connection();
    if (!db.transaction())
        return expired;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT owner, owner_nick, owner_key, id, sender, line, kept FROM mailbox "
                                 "WHERE kept < ? ORDER BY id"));
    query.addBindValue(keptBeforeMs);
    if (!query.exec()) {
        db.rollback();
        return expired;
    }
    while (query.next()) {
        // One box for each line, not grouped by owner: its count is 1 and its oldest time is left
        // at 0.
        Box box{query.value(0).toString(), query.value(1).toByteArray(), query.value(2).toByteArray(), 1, 0};
        expired.append({box, lineOf(query, 3)});
    }
    query.prepare(QStringLiteral("DELETE FROM mailbox WHERE kept < ?"));
    query.addBindValue(keptBeforeMs);
    if (!query.exec() || !db.commit()) {
        db.rollback();
        // The lines are still in the table, so returning them would have senders told of a loss
        // that did not happen.
        return {};
    }
    return expired;
}

// Boxes exist only through their lines, so an emptied one is not listed. A nick with lines under
// two keys gives two boxes. owner_nick is outside the grouping; beside MIN(), SQLite takes it from
// the row with the oldest time.
QList<Mailboxes::Box> SqliteMailboxes::all()
{
    QList<Box> boxes;
    QSqlQuery query(m_file.connection());
    if (!query.exec(QStringLiteral("SELECT owner, owner_nick, owner_key, COUNT(*), MIN(kept) FROM mailbox "
                                   "GROUP BY owner, owner_key ORDER BY owner")))
        return boxes;
    while (query.next())
        boxes.append({query.value(0).toString(), query.value(1).toByteArray(), query.value(2).toByteArray(),
                      query.value(3).toInt(), query.value(4).toLongLong()});
    return boxes;
}

} // namespace server
