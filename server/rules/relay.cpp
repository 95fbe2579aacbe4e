#include "server/rules/relay.h"

#include "server/rules/nickrules.h"

#include "wire/codec.h"
#include "wire/grammar.h"

namespace server {

QByteArray withSendersNick(QByteArrayView message, QByteArrayView nick)
{
    std::optional<wire::ChatLine> line = wire::splitChatLine(message);
    if (!line)
        return message.toByteArray();
    const QByteArrayView rest = line->label.sliced(wire::labelNick(line->label).size());
    QByteArray label;
    label.reserve(nick.size() + rest.size());
    label.append(nick).append(rest);
    line->label = label;
    return wire::composeLine(*line);
}

Relay relay(QByteArrayView message, QByteArrayView senderNick)
{
    const std::optional<wire::ChatLine> line = wire::splitChatLine(message);
    if (!line)
        return NotALine{};
    QByteArray relayed = withSendersNick(message, senderNick);
    // A split there would hand the reader a message of the sender's choosing.
    if (wire::messageStartIn(relayed) >= 0)
        return BackToSender{QStringLiteral("Сообщение содержит «#M», «#P», «#U» или «#N» и не доставлено: "
                                           "эти сочетания в тексте не допускаются")};
    if (!line->isPrivate)
        return ToEveryone{std::move(relayed)};
    return ToAddressee{line->recipient.toByteArray(), std::move(relayed)};
}

QByteArray serverLine(const QString &text)
{
    QByteArray line = "#M" + wire::toWindows1251(serverName() + QLatin1Char(';') + text);
    for (qsizetype at = wire::messageStartIn(line); at >= 0; at = wire::messageStartIn(line, at + 2))
        line.insert(at + 1, ' ');
    return line;
}

QString notInChat(const QString &recipient)
{
    return QStringLiteral("«%1» нет в чате, личное сообщение не доставлено").arg(recipient);
}

} // namespace server
