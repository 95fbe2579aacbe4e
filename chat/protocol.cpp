/*
 * Builds the client's messages in Windows-1251 and turns each received one into a single action.
 * The building functions encode every part and leave the layout to the wire functions. interpret
 * tests the two-byte kinds first and then tries a chat line; what fits neither is ignored. The
 * current nick is both the answer to "#N" and the test for which private lines are shown.
 */
#include "protocol.h"

#include "wire/codec.h"
#include "wire/grammar.h"

namespace chat {
namespace {


// Sized once: a flood line is kept as it is built, without slack.
QByteArray joined(QByteArrayView sender, QByteArrayView mark, QByteArrayView text)
{
    QByteArray line;
    line.reserve(sender.size() + mark.size() + text.size());
    line.append(sender).append(mark).append(text);
    return line;
}

QByteArrayView privateMark()
{
    // Static, because the returned view must outlive the call.
    static const QByteArray mark = wire::toWindows1251(u" лично вам: ");
    return mark;
}

} // namespace

QByteArray nickAnswer(QStringView nick)
{
    return wire::composeNickAnswer(wire::toWindows1251(nick));
}

QByteArray publicMessage(QStringView nick, QStringView time, QStringView text)
{
    const QByteArray label = wire::composeLabel(wire::toWindows1251(nick), wire::toWindows1251(time));
    const QByteArray body = wire::toWindows1251(text);
    return wire::composeLine({false, {}, label, body});
}

QByteArray privateMessage(QStringView recipient, QStringView nick, QStringView time, QStringView text)
{
    const QByteArray to = wire::toWindows1251(recipient);
    const QByteArray label = wire::composeLabel(wire::toWindows1251(nick), wire::toWindows1251(time));
    const QByteArray body = wire::toWindows1251(text);
    return wire::composeLine({true, to, label, body});
}

Incoming interpret(QByteArrayView message, QStringView currentNick)
{
    // first(2) and sliced(2) below need at least two bytes.
    if (message.size() < 2)
        return Ignore{};
    const QByteArrayView kind = message.first(2);

    if (kind == "#U") {
        QStringList names;
        const QList<QByteArrayView> fields = wire::userListNames(message.sliced(2));
        names.reserve(fields.size());
        for (const QByteArrayView name : fields)
            names.append(wire::fromWindows1251(name));
        return ReplaceUsers{names};
    }
    if (kind == "#N")
        return AnswerNick{nickAnswer(currentNick)};
    const std::optional<wire::ChatLine> line = wire::splitChatLine(message);
    if (!line)
        return Ignore{};
    // Copied, so that the ShowLine does not depend on the message's bytes.
    const QByteArray sender = wire::labelNick(line->label).toByteArray();
    // The text starts after the label and ": ", so a label of 12 bytes gives a textStart of 14.
    if (!line->isPrivate)
        return ShowLine{joined(line->label, ": ", line->text), sender, line->label.size() + 2, false};
    const QByteArray nick = wire::toWindows1251(currentNick);
    // Compared as encoded bytes, so case counts. A private line that matches neither way is
    // ignored below.
    if (line->recipient == nick || line->label == nick)
        return ShowLine{joined(line->label, privateMark(), line->text), sender,
                        line->label.size() + privateMark().size(), true};
    return Ignore{};
}

} // namespace chat
