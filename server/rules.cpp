/*
 * Finds a chat line's fields by the positions of ";" and the space in its raw bytes, to swap in
 * the sender's nick or pick out the recipient, and words the refusals a user reads. The functions
 * keep no state between calls. Notices stay QString, and serverLine alone encodes its text for the
 * wire.
 */
#include "rules.h"

#include <QStringEncoder>

namespace server {

QByteArray withSendersNick(const QByteArray &message, QByteArrayView nick)
{
    const QByteArray kind = message.left(2);
    qsizetype labelStart = 2;
    if (kind == "#P") {
        const qsizetype recipientEnd = message.indexOf(';', 2);
        if (recipientEnd < 0)
            return message; // no label: nowhere to go, never relayed
        labelStart = recipientEnd + 1;
    }
    qsizetype labelEnd = message.indexOf(';', labelStart);
    if (labelEnd < 0)
        labelEnd = message.size();
    qsizetype nickEnd = message.indexOf(' ', labelStart);
    // The first space may lie in the text, so the nick ends no later than its label: with the nick
    // "bob", "#Mal 12:30;hi" becomes "#Mbob 12:30;hi", and "#Mal;hi there" becomes "#Mbob;hi
    // there".
    if (nickEnd < 0 || nickEnd > labelEnd)
        nickEnd = labelEnd;
    QByteArray rewritten;
    rewritten.reserve(message.size() + nick.size());
    rewritten.append(message.constData(), labelStart);
    rewritten.append(nick);
    rewritten.append(message.constData() + nickEnd, message.size() - nickEnd);
    return rewritten;
}

std::optional<QByteArray> privateRecipient(const QByteArray &message)
{
    const qsizetype end = message.indexOf(';', 2);
    if (!message.startsWith("#P") || end < 0)
        return std::nullopt;
    // An empty field, as in "#P;", gives an empty array, not nullopt.
    return message.mid(2, end - 2);
}

std::optional<QString> nickProblem(const QByteArray &nick, int maxBytes)
{
    if (nick.isEmpty())
        return QStringLiteral("Пустой ник не допускается, укажите ник в настройках");
    if (nick.size() > maxBytes)
        return nickTooLong(maxBytes);
    return std::nullopt;
}

QString nickTooLong(int maxBytes)
{
    return QStringLiteral("Ник длиннее %1 байт, выберите покороче").arg(maxBytes);
}

QString nickTaken(const QString &nick)
{
    return QStringLiteral("Ник «%1» уже занят, выберите другой").arg(nick);
}

QByteArray serverLine(const QString &text)
{
    // The server links Qt Core and Network only, so it encodes for itself.
    QStringEncoder windows1251("windows-1251");
    return "#M" + QByteArray(windows1251.encode(QStringLiteral("Сервер;") + text));
}

} // namespace server
