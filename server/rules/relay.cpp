#include "server/rules/relay.h"

#include "server/rules/nickrules.h"

#include "wire/codec.h"
#include "wire/grammar.h"

namespace server {

namespace {

// The line, already split, with the sender's nick in its label.
QByteArray relabelled(wire::ChatLine line, QByteArrayView nick)
{
    const QByteArrayView rest = line.label.sliced(wire::labelNick(line.label).size());
    QByteArray label;
    label.reserve(nick.size() + rest.size());
    label.append(nick).append(rest);
    line.label = label;
    return wire::composeLine(line);
}

} // namespace

QByteArray withSendersNick(QByteArrayView message, QByteArrayView nick)
{
    const std::optional<wire::ChatLine> line = wire::splitChatLine(message);
    return line ? relabelled(*line, nick) : message.toByteArray();
}

Relay relay(QByteArrayView message, QByteArrayView senderNick)
{
    // Split once: what it becomes and who gets it come from the same fields.
    const std::optional<wire::ChatLine> line = wire::splitChatLine(message);
    if (!line)
        return NotALine{};
    QByteArray relayed = relabelled(*line, senderNick);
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
    const QByteArray name = wire::toWindows1251(serverName());
    const QByteArray body = wire::toWindows1251(text);
    QByteArray line = wire::composeLine({false, {}, name, body});
    for (qsizetype at = wire::messageStartIn(line); at >= 0; at = wire::messageStartIn(line, at + 2))
        line.insert(at + 1, ' ');
    return line;
}

QString notInChat(const QString &recipient)
{
    return QStringLiteral("«%1» нет в чате, личное сообщение не доставлено").arg(recipient);
}

} // namespace server
