/*
 * Decides what Send does with a draft and writes the clock caption. compose either refuses with a
 * reason or posts a message built by the protocol functions.
 */
#include "sending.h"

#include "protocol.h"

#include <QLocale>
#include <QRegularExpression>

namespace chat {

Outgoing compose(const Draft &draft)
{
    // Tested before the recipient, so an empty private line without a selected user is refused as
    // empty.
    if (draft.text.isEmpty() || draft.text == QLatin1String(" ") || draft.text == QLatin1String("  "))
        return RefuseEmptyLine{};
    if (draft.privateLine) {
        if (!draft.selectedUser)
            return RefuseNoRecipient{};
        return Post{privateMessage(*draft.selectedUser, draft.nick, draft.time, draft.text)};
    }
    return Post{publicMessage(draft.nick, draft.time, draft.text)};
}

QString clockText(const QTime &time, const QLocale &locale)
{
    // The separator is whatever the locale puts after its hours.
    QChar separator = QLatin1Char(':');
    const QString format = locale.timeFormat(QLocale::ShortFormat);
    const qsizetype hours = format.indexOf(QRegularExpression(QStringLiteral("[hH]")));
    if (hours >= 0) {
        for (qsizetype i = hours; i < format.size(); ++i) {
            const QChar c = format.at(i);
            if (c != QLatin1Char('h') && c != QLatin1Char('H')) {
                // Only the character right after the hours is looked at: "H.mm" gives a dot, while
                // a letter, quote or blank there leaves the colon.
                if (!c.isLetter() && c != QLatin1Char('\'') && !c.isSpace())
                    separator = c;
                break;
            }
        }
    }
    return QStringLiteral("%1%2%3")
        .arg(time.hour(), 2, 10, QLatin1Char('0'))
        .arg(separator)
        .arg(time.minute(), 2, 10, QLatin1Char('0'));
}

} // namespace chat
