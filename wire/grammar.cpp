/*
 * Builds and takes apart chat messages that start with "#" and a kind letter. Builders and parsers
 * mirror each other, so a change to a layout has to be made on both sides. Fields are not escaped:
 * a separator inside one ends it early, except in a chat line's text, which comes last.
 */
#include "grammar.h"

namespace wire {
namespace {

// Splits off the text before the first ";" and drops that ";". Without a
// ";" the field is empty and the whole rest stays.
QByteArrayView takeField(QByteArrayView &rest)
{
    const qsizetype semicolon = rest.indexOf(';');
    if (semicolon < 0)
        return {};
    const QByteArrayView field = rest.first(semicolon);
    rest = rest.sliced(semicolon + 1);
    return field;
}

bool isKindLetter(char c)
{
    return c == 'M' || c == 'P' || c == 'U' || c == 'N';
}

} // namespace

// "#Pbob;anna 12:30>;hi" gives recipient "bob", label "anna 12:30>" and text "hi". Each
// takeField() shortens rest, so the recipient must be taken before the label. An "#M" line without
// ";" is all text with an empty label.
std::optional<ChatLine> splitChatLine(QByteArrayView message)
{
    if (message.size() < 2 || message[0] != '#' || (message[1] != 'M' && message[1] != 'P'))
        return std::nullopt;
    ChatLine line;
    line.isPrivate = message[1] == 'P';
    QByteArrayView rest = message.sliced(2);
    if (line.isPrivate)
        line.recipient = takeField(rest);
    line.label = takeField(rest);
    line.text = rest;
    return line;
}

QByteArray composeLine(const ChatLine &line)
{
    QByteArray bytes;
    bytes.reserve(2 + line.recipient.size() + 1 + line.label.size() + 1 + line.text.size());
    if (line.isPrivate)
        bytes.append("#P").append(line.recipient).append(';');
    else
        bytes.append("#M");
    bytes.append(line.label).append(';').append(line.text);
    return bytes;
}

QByteArray composeLabel(QByteArrayView nick, QByteArrayView time)
{
    QByteArray label;
    label.reserve(nick.size() + 1 + time.size() + 1);
    label.append(nick).append(' ').append(time).append('>');
    return label;
}

QByteArray nickQuestion()
{
    return QByteArrayLiteral("#N");
}

QByteArray composeNickAnswer(QByteArrayView nick)
{
    return "#N" + nick.toByteArray();
}

// The kept-line and room-line questions start with "#N" too and pass this test, so where those can
// arrive keptLineOf() and roomLineOf() have to be tried first. The result points into message.
std::optional<QByteArrayView> nickOfAnswer(QByteArrayView message)
{
    if (!message.startsWith("#N"))
        return std::nullopt;
    return message.sliced(2);
}

namespace {
constexpr QByteArrayView keptMark("#Nkept:");
}

QByteArray keptLineQuestion(qint64 id)
{
    return keptMark.toByteArray() + QByteArray::number(id);
}

std::optional<qint64> keptLineOf(QByteArrayView message)
{
    if (!message.startsWith(keptMark))
        return std::nullopt;
    bool ok = false;
    const qint64 id = message.sliced(keptMark.size()).toLongLong(&ok);
    return ok ? std::optional<qint64>(id) : std::nullopt;
}

constexpr QByteArrayView roomMark("#Nsaid:");

QByteArray roomLineQuestion(qint64 number, int count)
{
    return roomMark.toByteArray() + QByteArray::number(number) + ':' + QByteArray::number(count);
}

std::optional<RoomLineMark> roomLineOf(QByteArrayView message)
{
    if (!message.startsWith(roomMark))
        return std::nullopt;
    const QByteArrayView rest = message.sliced(roomMark.size());
    const qsizetype colon = rest.indexOf(':');
    // Refuses a missing colon and an empty number alike. "#Nsaid:42:3" passes and gives number 42,
    // count 3.
    if (colon <= 0)
        return std::nullopt;
    bool numbered = false, counted = false;
    const qint64 number = rest.first(colon).toLongLong(&numbered);
    const int count = rest.sliced(colon + 1).toInt(&counted);
    if (!numbered || !counted || number <= 0 || count <= 0)
        return std::nullopt;
    return RoomLineMark{number, count};
}

QByteArray userListStart()
{
    return QByteArrayLiteral("#U");
}

void appendUserListName(QByteArray &list, QByteArrayView name)
{
    list.append(name).append(';');
}

QByteArrayView labelNick(QByteArrayView label)
{
    const qsizetype space = label.indexOf(' ');
    return space < 0 ? label : label.first(space);
}

// "anna;bob;" gives two names. A name counts only once its ";" is there, so an unfinished tail is
// left out. The views point into body, whose bytes must outlive them.
QList<QByteArrayView> userListNames(QByteArrayView body)
{
    QList<QByteArrayView> names;
    names.reserve(body.count(';'));
    qsizetype start = 0;
    for (qsizetype semicolon = body.indexOf(';'); semicolon >= 0; semicolon = body.indexOf(';', start)) {
        names.append(body.sliced(start, semicolon - start));
        start = semicolon + 1;
    }
    return names;
}

// A "#" in last place is not reported, since its kind letter is yet to be seen. In "a#b#Mhi" the
// first "#" is passed over and the result is 3.
qsizetype messageStartIn(QByteArrayView bytes, qsizetype from)
{
    for (qsizetype at = bytes.indexOf('#', from); at >= 0 && at + 1 < bytes.size(); at = bytes.indexOf('#', at + 1)) {
        if (isKindLetter(bytes[at + 1]))
            return at;
    }
    return -1;
}

} // namespace wire
