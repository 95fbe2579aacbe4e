/*
 * Rebuilds a stored private line into what its owner reads on coming back, and words the notices
 * about what became of kept lines. The functions share no state and touch no storage: times,
 * counts and limits all come in as arguments, and the notices go out as QString, not yet in wire
 * bytes.
 */
#include "server/rules/keptlines.h"

#include "wire/codec.h"
#include "wire/grammar.h"

namespace server {

// The stored label is replaced whole, nick and time both; bytes that do not split as a chat line
// come back unchanged.
QByteArray asDelivered(QByteArrayView kept, QByteArrayView sender, const QDateTime &keptAt, const QDateTime &now)
{
    std::optional<wire::ChatLine> line = wire::splitChatLine(kept);
    if (!line)
        return kept.toByteArray();
    // Calendar days are compared, not elapsed time: a line kept at 23:50 and delivered at 00:10
    // already carries its date.
    const QString format = keptAt.date() == now.date() ? QStringLiteral("HH:mm") : QStringLiteral("dd.MM.yyyy HH:mm");
    // The line's label is only a view, so these bytes need a variable that outlives composeLine.
    const QByteArray label = wire::composeLabel(sender, keptAt.toString(format).toLatin1());
    line->label = label;
    return wire::composeLine(*line);
}

QString keptNotice(const QString &owner)
{
    return QStringLiteral("«%1» нет в чате: сообщение сохранено на сервере и будет доставлено, когда «%1» подключится")
        .arg(owner);
}

QString mailboxFullNotice(const QString &owner, int mostLines)
{
    return QStringLiteral("«%1» нет в чате, и для «%1» уже сохранено %2 сообщений, больше сервер не хранит: "
                          "личное сообщение не доставлено")
        .arg(owner)
        .arg(mostLines);
}

QString mailboxBytesFullNotice(const QString &owner, qint64 mostBytes)
{
    // Whole kilobytes, rounded down: 1536 bytes reads as 1.
    return QStringLiteral("«%1» нет в чате, и для «%1» уже сохранено %2 КБ сообщений, больше сервер не хранит: "
                          "личное сообщение не доставлено")
        .arg(owner)
        .arg(mostBytes / 1024);
}

QString senderShareFullNotice(const QString &owner, qint64 mostBytes)
{
    return QStringLiteral("«%1» нет в чате, а вы уже оставили отсутствующим %2 КБ сообщений, больше сервер от вас не "
                          "хранит, пока их не прочтут: личное сообщение не доставлено")
        .arg(owner)
        .arg(mostBytes / 1024);
}

QString storeFullNotice(const QString &owner)
{
    return QStringLiteral("«%1» нет в чате, а место для сообщений отсутствующим на сервере занято: личное сообщение не "
                          "доставлено")
        .arg(owner);
}

QString deliveredNotice(const QString &owner, int lines)
{
    return QStringLiteral("«%1» в чате: сохранённые для «%1» сообщения доставлены (%2)").arg(owner).arg(lines);
}

QString expiredNotice(const QString &owner, int lines, int days)
{
    // The text takes days before lines, the reverse of the parameters; swapping these calls would
    // still compile.
    return QStringLiteral("«%1» не подключался %2 дн.: сохранённые для «%1» сообщения удалены, не доставлены (%3)")
        .arg(owner)
        .arg(days)
        .arg(lines);
}

} // namespace server
