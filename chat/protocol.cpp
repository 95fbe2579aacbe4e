#include "protocol.h"

#include "platform/codec.h"

namespace chat {
namespace {

QByteArray label(QStringView nick, QStringView time)
{
    return platform::toWindows1251(nick) + ' ' + platform::toWindows1251(time) + '>';
}

// Splits off the text before the first ";" and drops that ";". Without a
// ";" the field is empty and the whole rest stays.
QByteArrayView takeField(QByteArrayView &rest)
{
    const qsizetype semicolon = rest.indexOf(';');
    if (semicolon < 0)
        return {};
    QByteArrayView field = rest.first(semicolon);
    rest = rest.sliced(semicolon + 1);
    return field;
}

// Each name ends with ";"; whatever follows the last ";" is dropped.
QStringList splitUserList(QByteArrayView body)
{
    QStringList names;
    names.reserve(body.count(';'));
    qsizetype start = 0;
    for (qsizetype semicolon = body.indexOf(';'); semicolon >= 0; semicolon = body.indexOf(';', start)) {
        names.append(platform::fromWindows1251(body.sliced(start, semicolon - start)));
        start = semicolon + 1;
    }
    return names;
}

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
    static const QByteArray mark = platform::toWindows1251(u" лично вам: ");
    return mark;
}

} // namespace

QByteArray nickAnswer(QStringView nick)
{
    return "#N" + platform::toWindows1251(nick);
}

QByteArray publicMessage(QStringView nick, QStringView time, QStringView text)
{
    return "#M" + label(nick, time) + ';' + platform::toWindows1251(text);
}

QByteArray privateMessage(QStringView recipient, QStringView nick, QStringView time, QStringView text)
{
    return "#P" + platform::toWindows1251(recipient) + ';' + label(nick, time) + ';' + platform::toWindows1251(text);
}

Incoming interpret(QByteArrayView message, QStringView currentNick)
{
    if (message.size() < 2)
        return Ignore{};
    const QByteArrayView kind = message.first(2);
    QByteArrayView rest = message.sliced(2);

    if (kind == "#U")
        return ReplaceUsers{splitUserList(rest)};
    if (kind == "#M") {
        const QByteArrayView sender = takeField(rest);
        return ShowLine{joined(sender, ": ", rest)};
    }
    if (kind == "#N")
        return AnswerNick{nickAnswer(currentNick)};
    if (kind == "#P") {
        const QByteArrayView recipient = takeField(rest);
        const QByteArrayView sender = takeField(rest);
        const QByteArray nick = platform::toWindows1251(currentNick);
        if (recipient == nick || sender == nick) {
            return ShowLine{joined(sender, privateMark(), rest)};
        }
        return Ignore{};
    }
    return Ignore{};
}

} // namespace chat
