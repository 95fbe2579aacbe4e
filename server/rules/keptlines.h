#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// What a private line kept for an owner who was away becomes, and what its
// sender is told on the way. Wire bytes are Windows-1251.
namespace server {

// The line as its owner gets it: from its sender, at the time it was kept,
// with the date when that was not `now`'s day (both local time).
QByteArray asDelivered(QByteArrayView kept, QByteArrayView sender, const QDateTime &keptAt, const QDateTime &now);

QString keptNotice(const QString &owner);
QString mailboxFullNotice(const QString &owner, int mostLines);
// The owner's box holds its most bytes, the sender has left its most for
// everyone away, or the server keeps its most in all.
QString mailboxBytesFullNotice(const QString &owner, qint64 mostBytes);
QString senderShareFullNotice(const QString &owner, qint64 mostBytes);
QString storeFullNotice(const QString &owner);
QString deliveredNotice(const QString &owner, int lines);
QString expiredNotice(const QString &owner, int lines, int days);

} // namespace server
