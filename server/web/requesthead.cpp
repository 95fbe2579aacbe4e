/*
 * Parses a request head from a byte buffer and answers questions about its fields.
 * readRequestHead() starts over on each call and keeps nothing between calls: it finds the end of
 * the head, splits it into lines, checks the request line, then each field, then what the fields
 * mean together, and stops at the first refusal. RequestHead::field() and listHas() look up the
 * parsed fields, and the parser uses field() for its own body checks.
 */
#include "server/web/requesthead.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cctype>

namespace server::web {
namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// What a field's value may hold: visible characters, spaces and tabs, and
// bytes above ASCII; no other control character.
bool isFieldValue(QByteArrayView value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        // Compared as unsigned: where char is signed, bytes above ASCII would be negative and fail
        // the test against 0x20.
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || u >= 0x20 ? u != 0x7f : false;
    });
}

// The leading slash rules out an empty target, "*" and a full URL.
bool isTarget(QByteArrayView target)
{
    return target.startsWith('/') && std::all_of(target.begin(), target.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return u > 0x20 && u < 0x7f;
           });
}

QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

ReadHead refused(int status)
{
    ReadHead read;
    read.status = ReadHead::Status::Refused;
    read.httpStatus = status;
    return read;
}

} // namespace

std::optional<QByteArray> RequestHead::field(QByteArrayView lowerCaseName) const
{
    std::optional<QByteArray> value;
    for (const auto &[name, text] : fields) {
        if (name != lowerCaseName)
            continue;
        // Two fields "a" and "b" of one name give "a, b", in the order sent.
        value = value ? *value + ", " + text : text;
    }
    return value;
}

bool RequestHead::listHas(QByteArrayView lowerCaseName, QByteArrayView token) const
{
    const std::optional<QByteArray> list = field(lowerCaseName);
    if (!list)
        return false;
    // Whole items are compared, parameters included: "gzip" is found in "br, GZIP" but not in
    // "gzip;q=0.5".
    for (const QByteArray &item : list->split(','))
        if (trimmed(item).compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

ReadHead readRequestHead(QByteArrayView bytes, qsizetype mostBytes)
{
    // A blank line or two before the request is passed over (RFC 9112, 2.2).
    qsizetype start = 0;
    while (bytes.sliced(start).startsWith("\r\n"))
        start += 2;
    const qsizetype end = bytes.indexOf("\r\n\r\n", start);
    // Every line ends with CRLF: a bare LF or CR is refused as soon as it
    // comes, not waited on until the head is too long.
    const qsizetype seen = end < 0 ? bytes.size() : end;
    for (qsizetype at = start; at < seen; ++at) {
        if (bytes[at] == '\n' && (at == start || bytes[at - 1] != '\r'))
            return refused(400);
        // A CR that is the last byte so far is let through, since its LF may come with the next
        // bytes.
        if (bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] != '\n')
            return refused(400);
    }
    if (end < 0 || end + 4 > mostBytes) {
        // No end in what it may take: a head too large, whatever follows.
        if (bytes.size() >= mostBytes || end >= 0)
            return refused(431);
        return {};
    }
    ReadHead read;
    // Counted from the start of `bytes`, so blank lines skipped before the request are included.
    read.consumed = end + 4;
    const QByteArrayView head = bytes.sliced(start, end - start);
    QList<QByteArrayView> lines;
    for (qsizetype from = 0;;) {
        const qsizetype crlf = head.indexOf("\r\n", from);
        lines.append(head.sliced(from, (crlf < 0 ? head.size() : crlf) - from));
        if (crlf < 0)
            break;
        from = crlf + 2;
    }

    // method SP request-target SP HTTP-version
    const QByteArrayView requestLine = lines.front();
    const qsizetype firstSpace = requestLine.indexOf(' ');
    const qsizetype lastSpace = requestLine.lastIndexOf(' ');
    // The first test catches no space (-1) and an empty method (0), the second a line of only two
    // parts. With more than two spaces the extra ones fall into the target, where isTarget()
    // refuses them.
    if (firstSpace <= 0 || lastSpace == firstSpace)
        return refused(400);
    read.head.method = requestLine.first(firstSpace).toByteArray();
    read.head.target = requestLine.sliced(firstSpace + 1, lastSpace - firstSpace - 1).toByteArray();
    read.head.version = requestLine.sliced(lastSpace + 1).toByteArray();
    if (!isToken(read.head.method) || !isTarget(read.head.target))
        return refused(400);
    const QByteArrayView version = read.head.version;
    if (version.size() != 8 || !version.startsWith("HTTP/") || !std::isdigit(static_cast<unsigned char>(version[5]))
        || version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7])))
        return refused(400);
    // Well formed but not spoken here: "HTTP/2.0" gets 505, while "http/1.1" has already got 400.
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return refused(505);

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView line = lines[i];
        // A line folded onto the one before is refused (RFC 9112, 5.2).
        const qsizetype colon = line.indexOf(':');
        // A folded line starts with a space or tab, which is no token character; "Host : x" fails
        // the same way.
        if (colon <= 0 || !isToken(line.first(colon)))
            return refused(400);
        const QByteArrayView value = trimmed(line.sliced(colon + 1));
        if (!isFieldValue(value))
            return refused(400);
        read.head.fields.append({line.first(colon).toByteArray().toLower(), value.toByteArray()});
    }

    // One host, for HTTP/1.1 (RFC 9112, 3.2).
    qsizetype hosts = 0;
    for (const auto &field : std::as_const(read.head.fields))
        hosts += field.first == "host";
    if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1"))
        return refused(400);
    // Nothing here takes a body: one announced is refused, rather than read
    // as the next request.
    if (read.head.field("transfer-encoding"))
        return refused(400);
    // Repeated fields arrive joined, so "0, 0" is no number and is refused. The digit check also
    // refuses "+0", which toLongLong() would take.
    if (const std::optional<QByteArray> length = read.head.field("content-length")) {
        bool number = false;
        const qlonglong bytesSent = length->toLongLong(&number);
        if (!number || bytesSent < 0 || !std::all_of(length->cbegin(), length->cend(), [](char c) { return c >= '0' && c <= '9'; }))
            return refused(400);
        if (bytesSent > 0)
            return refused(413);
    }
    if (read.head.method != "GET" && read.head.method != "HEAD")
        return refused(405);
    read.status = ReadHead::Status::Complete;
    return read;
}

// The key is hashed as the text it was sent as, not decoded first; the 20-byte digest becomes 28
// characters of Base64.
QByteArray webSocketAccept(QByteArrayView key)
{
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    sha1.addData(key);
    sha1.addData(QByteArrayView("258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
    return sha1.result().toBase64();
}

} // namespace server::web
