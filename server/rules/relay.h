#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <variant>

// What a line a user posted becomes and who gets it, apart from sockets and
// from who is online. Local users and users of other servers go through the
// same decision. Wire bytes are Windows-1251.
namespace server {

// The line with the label's nick part (everything before the label's first
// space) replaced by the sender's own nick; the time and the text stay. A
// line without a label gets the nick as its label.
QByteArray withSendersNick(QByteArrayView message, QByteArrayView nick);

// To every user.
struct ToEveryone
{
    QByteArray line;
};
// To the one user of that nick, wherever in the chat it is.
struct ToAddressee
{
    QByteArray recipient;
    QByteArray line;
};
// Not relayed; the sender is told why.
struct BackToSender
{
    QString why;
};
// Not a line at all: nothing happens.
struct NotALine
{
};
using Relay = std::variant<ToEveryone, ToAddressee, BackToSender, NotALine>;

Relay relay(QByteArrayView message, QByteArrayView senderNick);

// A line from the server to one user, as "#M" from "Сервер". What it quotes
// of a user's input is shown with a space after any "#" that would start a
// message, so the line holds no message start past its first byte.
QByteArray serverLine(const QString &text);

// For a private line whose addressee is nowhere in the chat.
QString notInChat(const QString &recipient);

} // namespace server
