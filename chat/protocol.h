#pragma once

// The chat wire protocol. One TCP stream, Windows-1251 text, no framing:
// everything one read delivers is one message, and a message is written with
// one send and nothing after it. The kind is the first two characters.
//
//   server -> client
//     "#U" { name ";" }                  the full list of users online
//     "#M" label ";" text                a public line
//     "#N" [ignored]                     who are you?
//     "#P" recipient ";" label ";" text  a private line
//
//   client -> server
//     "#N" nick                          the answer to every "#N"
//     "#M" nick " " hh:nn ">" ";" text   a public line
//     "#P" recipient ";" nick " " hh:nn ">" ";" text
//
// A label is whatever precedes the first ";" (a client builds it as nick,
// space, time, ">"); a text runs to the end and may hold ";" itself. Names in
// a "#U" each end with ";" and whatever follows the last ";" is dropped.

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
// The line as the transcript shows it, in Windows-1251 as it came.
struct ShowLine { QByteArray text; };
struct AnswerNick { QByteArray reply; };
struct Ignore {};
using Incoming = std::variant<ReplaceUsers, ShowLine, AnswerNick, Ignore>;

Incoming interpret(QByteArrayView message, QStringView currentNick);

} // namespace chat
