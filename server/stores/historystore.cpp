/*
 * Keeps the room's public lines, the highest line number and each key's last given number in three
 * SQLite tables on the bindings' connection. prepare() has to succeed before the rest, since
 * load() needs the counter row it inserts. write() adds, advances and trims in one transaction, so
 * a failure leaves the earlier state; load() reads it all back.
 */
#include "server/stores/historystore.h"

#include "server/log/log.h"
#include "server/stores/nickbindings.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace server {

// Can be run at each start: existing tables are kept, and the counter row is added only when its
// table is empty.
bool SqliteHistoryStore::prepare(QString *problem)
{
    QSqlQuery query(m_file.connection());
    // The last number given is kept apart from the lines: once they are
    // cleared, a new line still gets a number no key has had.
    for (const char *statement :
         {"CREATE TABLE IF NOT EXISTS room_history (number INTEGER PRIMARY KEY, sender BLOB NOT NULL, "
          "line BLOB NOT NULL, said INTEGER NOT NULL)",
          "CREATE TABLE IF NOT EXISTS room_given (key BLOB PRIMARY KEY, number INTEGER NOT NULL)",
          "CREATE TABLE IF NOT EXISTS room_numbers (last INTEGER NOT NULL)",
          "INSERT INTO room_numbers (last) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM room_numbers)"}) {
        if (!query.exec(QString::fromLatin1(statement))) {
            *problem = QStringLiteral("cannot make the tables of the room's history: %1").arg(query.lastError().text());
            return false;
        }
    }
    return true;
}

std::optional<HistoryStore::Kept> SqliteHistoryStore::load(const Limits &limits)
{
    QSqlQuery query(m_file.connection());
    Kept kept;
    if (!query.exec(QStringLiteral("SELECT last FROM room_numbers")) || !query.next())
        return std::nullopt;
    kept.lastNumber = query.value(0).toLongLong();
    query.prepare(QStringLiteral("SELECT number, sender, line, said FROM (SELECT * FROM room_history WHERE said >= ? "
                                 "ORDER BY number DESC LIMIT ?) ORDER BY number"));
    query.addBindValue(limits.notBeforeMs);
    query.addBindValue(limits.lines);
    if (!query.exec())
        return std::nullopt;
    while (query.next())
        kept.lines.append({query.value(0).toLongLong(), query.value(1).toByteArray(), query.value(2).toByteArray(),
                           query.value(3).toLongLong()});
    // The order above makes the last line the highest loaded, so a counter lagging behind the
    // lines cannot lead to a number being reused.
    if (!kept.lines.isEmpty())
        kept.lastNumber = std::max(kept.lastNumber, kept.lines.last().number);
    if (!query.exec(QStringLiteral("SELECT key, number FROM room_given")))
        return std::nullopt;
    while (query.next())
        kept.given.insert(query.value(0).toByteArray(), query.value(1).toLongLong());
    return kept;
}

bool SqliteHistoryStore::write(const QList<Said> &said, const QHash<QByteArray, qint64> &given, const Limits &limits)
{
    QSqlDatabase db = m_file.connection();
    if (!db.transaction())
        return false;
    QSqlQuery query(db);
    // Every failure after the transaction opens must leave through here, or the connection would
    // stay inside it.
    const auto failed = [&] {
        logLine(QStringLiteral("the room's history could not be written: %1").arg(query.lastError().text()));
        db.rollback();
        return false;
    };
    if (!said.isEmpty()) {
        // A number already stored is overwritten, so writing the same batch again does not fail.
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO room_history (number, sender, line, said) VALUES (?, ?, ?, ?)"));
        for (const Said &line : said) {
            query.addBindValue(line.number);
            query.addBindValue(line.sender);
            query.addBindValue(line.line);
            query.addBindValue(line.saidMs);
            if (!query.exec())
                return failed();
        }
        // Takes the batch's last number as its highest, so `said` must come in ascending order.
        // The counter never goes back: at 12, a batch ending in 10 leaves 12.
        query.prepare(QStringLiteral("UPDATE room_numbers SET last = max(last, ?)"));
        query.addBindValue(said.last().number);
        if (!query.exec())
            return failed();
    }
    if (!given.isEmpty()) {
        // A key's number only rises too, so a late, lower one changes nothing.
        query.prepare(QStringLiteral("INSERT INTO room_given (key, number) VALUES (?, ?) "
                                     "ON CONFLICT (key) DO UPDATE SET number = max(number, excluded.number)"));
        for (auto it = given.cbegin(); it != given.cend(); ++it) {
            query.addBindValue(it.key());
            query.addBindValue(it.value());
            if (!query.exec())
                return failed();
        }
    }
    query.prepare(QStringLiteral("DELETE FROM room_history WHERE said < ? OR number <= "
                                 "(SELECT number FROM room_history ORDER BY number DESC LIMIT 1 OFFSET ?)"));
    query.addBindValue(limits.notBeforeMs);
    query.addBindValue(std::max(0, limits.lines));
    if (!query.exec())
        return failed();
    return db.commit() || failed();
}

std::optional<HistoryStore::Summary> SqliteHistoryStore::summary()
{
    QSqlQuery query(m_file.connection());
    // min and max are NULL on an empty table; coalesce makes them 0, so no lines is a valid
    // summary, not a failure.
    if (!query.exec(QStringLiteral("SELECT count(*), coalesce(min(said), 0), coalesce(max(said), 0) FROM room_history"))
        || !query.next())
        return std::nullopt;
    return Summary{query.value(0).toLongLong(), query.value(1).toLongLong(), query.value(2).toLongLong()};
}

bool SqliteHistoryStore::clear()
{
    QSqlQuery query(m_file.connection());
    // room_numbers is left alone, so the next load() gives no lines but still the old last number.
    return query.exec(QStringLiteral("DELETE FROM room_history"));
}

} // namespace server
