#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>
#include <utility>

// A browser's HTTP/1.1 request head, read strictly (RFC 9112): what it asks
// for, or the status that refuses it. Anything on the TLS port that is not
// our client may be a browser, or anyone: nothing is read loosely.
namespace server::web {

struct RequestHead
{
    QByteArray method;
    QByteArray target; // origin-form: the path, and the query if any
    QByteArray version; // "HTTP/1.1" or "HTTP/1.0"
    // In the order sent, names in lower case, values without the spaces
    // around them.
    QList<std::pair<QByteArray, QByteArray>> fields;

    // Every value of that field, joined as RFC 9110 joins a list; nothing
    // when it was not sent.
    std::optional<QByteArray> field(QByteArrayView lowerCaseName) const;
    // Whether a list field (Connection, Upgrade) holds this token, in any case.
    bool listHas(QByteArrayView lowerCaseName, QByteArrayView token) const;
};

struct ReadHead
{
    enum class Status {
        Incomplete, // more bytes are needed, and may come
        Complete,
        Refused,    // answered with `httpStatus` and closed
    };
    Status status = Status::Incomplete;
    int httpStatus = 0; // 400, 405, 413, 431 or 505 when refused
    RequestHead head;
    qsizetype consumed = 0; // the head's bytes, blank line and all
};

// The head at the start of `bytes`, of at most `mostBytes` bytes.
ReadHead readRequestHead(QByteArrayView bytes, qsizetype mostBytes = 8192);

// The Sec-WebSocket-Accept for a Sec-WebSocket-Key (RFC 6455, 4.2.2).
QByteArray webSocketAccept(QByteArrayView key);

} // namespace server::web
