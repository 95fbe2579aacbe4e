#pragma once

#include <QByteArray>
#include <QString>
#include <QLocale>
#include <QTime>

#include <optional>
#include <variant>

namespace chat {

inline constexpr auto emptyLineText = u"Строка сообщения пуста, пожалуйста введите текст!";
inline constexpr auto noRecipientText = u"Выберите кому вы хотите послать приватное сообщение!";

struct RefuseEmptyLine {};
struct RefuseNoRecipient {};
struct Post { QByteArray message; };
using Outgoing = std::variant<RefuseEmptyLine, RefuseNoRecipient, Post>;

struct Draft
{
    QString text;
    bool privateLine = false;
    std::optional<QString> selectedUser;
    QString nick;
    QString time; // the clock's caption, empty before its first tick
};

// What Send does with the input: "", " " and "  " are empty (three spaces
// are text); a private line needs a selected user.
Outgoing compose(const Draft &draft);

// The clock caption: two-digit 24-hour hours, the locale's time separator,
// two-digit minutes.
QString clockText(const QTime &time, const QLocale &locale = {});

} // namespace chat
