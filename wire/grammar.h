#pragma once

// The chat wire protocol. One TCP stream, Windows-1251 text, no framing of
// its own: a message is written with one send and nothing after it, and the
// reads that follow each other within a few milliseconds are one message
// (a long line may reach the other end in several). The kind is the first
// two characters.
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
// space, time, ">"), and its nick part is what precedes its first space; a
// text runs to the end and may hold ";" itself. Names in a "#U" each end
// with ";" and whatever follows the last ";" is dropped. Client and server
// read lines by the same rules, kept here.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

namespace wire {

// The fields of a "#M" or "#P" line. A field that is missing (its ";" is not
// there) is empty, and the text is then the whole rest.
struct ChatLine
{
    bool isPrivate = false;
    QByteArrayView recipient; // "#P" only
    QByteArrayView label;
    QByteArrayView text;
};

// Nothing for a message of any other kind.
std::optional<ChatLine> splitChatLine(QByteArrayView message);
QByteArray composeLine(const ChatLine &line);

// A label as a client writes it: nick, space, time, ">".
QByteArray composeLabel(QByteArrayView nick, QByteArrayView time);
// The nick part of a sender label: everything before its first space.
QByteArrayView labelNick(QByteArrayView label);

// The server's question, "who are you?", and the client's answer.
QByteArray nickQuestion();
QByteArray composeNickAnswer(QByteArrayView nick);
// The nick of a "#N" answer; nothing for a message of any other kind.
std::optional<QByteArrayView> nickOfAnswer(QByteArrayView message);

// A line the server kept for its owner comes right after a "#N" that
// carries its number there (a client ignores what follows "#N"), so that a
// client that has shown it already, before its answer was lost with a
// connection, can leave the copy out.
QByteArray keptLineQuestion(qint64 id);
// The number a "#N" carries; nothing for any other message.
std::optional<qint64> keptLineOf(QByteArrayView message);

// A question before each line of the room that was said while the user was
// away: the line's number in the room's history and how many come in this
// replay, so that the client shows them as the past, under one heading,
// and leaves out one it has shown already.
struct RoomLineMark
{
    qint64 number = 0;
    int count = 0;
};
QByteArray roomLineQuestion(qint64 number, int count);
std::optional<RoomLineMark> roomLineOf(QByteArrayView message);

// A "#U" message: "#U" alone, then each name with its ";".
QByteArray userListStart();
void appendUserListName(QByteArray &list, QByteArrayView name);
// The names of a "#U" body, as views into it; text after the last ";" is
// no name.
QList<QByteArrayView> userListNames(QByteArrayView body);

// Where, at `from` or later, the bytes hold the start of a message ("#M",
// "#P", "#U" or "#N"); -1 for nowhere. A message that holds one past its
// first byte could be cut there by the network and read as two, the second
// of the writer's choosing.
qsizetype messageStartIn(QByteArrayView bytes, qsizetype from = 1);

} // namespace wire
