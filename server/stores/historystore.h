#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

#include <optional>

namespace server {

class SqliteNickBindings;

// The room's recent public lines as they were relayed, each with its
// number in the room (numbers only grow, and are never given twice, even
// after the history is cleared), and for each client key the number of the
// last line it was given. Wire bytes are Windows-1251.
class HistoryStore
{
public:
    struct Said
    {
        qint64 number = 0;
        QByteArray sender; // the sender's nick
        QByteArray line;   // "#M…", as relayed
        qint64 saidMs = 0;
        bool operator==(const Said &) const = default;
    };
    struct Kept
    {
        QList<Said> lines; // oldest first
        qint64 lastNumber = 0;
        QHash<QByteArray, qint64> given;
    };
    struct Summary
    {
        qint64 lines = 0;
        qint64 oldestMs = 0;
        qint64 newestMs = 0;
    };
    // What is kept at most: this many lines, none said before this time.
    struct Limits
    {
        int lines = 1000;
        qint64 notBeforeMs = 0;
    };

    virtual ~HistoryStore() = default;
    // The newest `most` lines within the limits, and every key's last;
    // nothing when it cannot be read.
    virtual std::optional<Kept> load(const Limits &limits) = 0;
    // One change: the lines said, the keys' last lines, and whatever
    // passes the limits taken out.
    virtual bool write(const QList<Said> &said, const QHash<QByteArray, qint64> &given, const Limits &limits) = 0;
    virtual std::optional<Summary> summary() = 0;
    // The lines go; the numbers, and what each key had, stay.
    virtual bool clear() = 0;
};

// In the bindings' SQLite file, beside the kept lines.
class SqliteHistoryStore : public HistoryStore
{
public:
    // The file stays the bindings', and must be open.
    explicit SqliteHistoryStore(SqliteNickBindings &file) : m_file(file) {}
    bool prepare(QString *problem);

    std::optional<Kept> load(const Limits &limits) override;
    bool write(const QList<Said> &said, const QHash<QByteArray, qint64> &given, const Limits &limits) override;
    std::optional<Summary> summary() override;
    bool clear() override;

private:
    SqliteNickBindings &m_file;
};

} // namespace server
