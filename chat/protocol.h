#pragma once

// What the client sends and what each message it receives does. The
// grammar of the messages, shared with the server, is in wire/grammar.h.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <variant>

namespace chat {

QByteArray nickAnswer(QStringView nick);
QByteArray publicMessage(QStringView nick, QStringView time, QStringView text);
QByteArray privateMessage(QStringView recipient, QStringView nick, QStringView time, QStringView text);

// What one incoming message does.
struct ReplaceUsers { QStringList names; };
// The line as the transcript shows it, in Windows-1251 as it came; the
// sender's nick and where the text begins, for what a screen reader says.
struct ShowLine
{
    QByteArray text;
    QByteArray senderNick;
    qsizetype textStart = 0;
    bool personal = false;
};
struct AnswerNick { QByteArray reply; };
struct Ignore {};
using Incoming = std::variant<ReplaceUsers, ShowLine, AnswerNick, Ignore>;

// One message as the client has joined it from its reads.
Incoming interpret(QByteArrayView message, QStringView currentNick);

} // namespace chat
