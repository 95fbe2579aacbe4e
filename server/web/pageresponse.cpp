#include "server/web/pageresponse.h"

#include <QCryptographicHash>

namespace server::web {
namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// On every answer: only the page's own files run, no inline script or
// style, nobody frames it, nothing is guessed of a type, no referrer.
constexpr QByteArrayView securityFields =
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";

QByteArray statusLine(int status)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
}

} // namespace

void PageFiles::add(const QByteArray &path, PageFile file)
{
    // One tag for both forms: they are the same file.
    const QByteArray etag = '"' + QCryptographicHash::hash(file.body, QCryptographicHash::Sha256).toHex().left(32) + '"';
    m_files.insert(path, {std::move(file), etag});
}

QByteArray PageFiles::answer(const RequestHead &head) const
{
    // The query is the page's own business; the file is the path's.
    const qsizetype query = head.target.indexOf('?');
    const QByteArray path = query < 0 ? head.target : head.target.left(query);
    const auto found = m_files.constFind(path);
    if (found == m_files.cend())
        return refusal(404);
    const Stored &stored = *found;
    QByteArray answer;
    if (head.listHas("if-none-match", stored.etag) || head.listHas("if-none-match", "*")) {
        answer = statusLine(304);
        answer += "ETag: " + stored.etag + "\r\nCache-Control: no-cache\r\n";
        answer += securityFields.toByteArray() + "\r\n";
        return answer;
    }
    const bool gzip = !stored.file.gzipped.isEmpty() && head.listHas("accept-encoding", "gzip");
    const QByteArray &body = gzip ? stored.file.gzipped : stored.file.body;
    answer = statusLine(200);
    answer += "Content-Type: " + stored.file.contentType + "\r\n";
    answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (gzip)
        answer += "Content-Encoding: gzip\r\n";
    answer += "Vary: Accept-Encoding\r\n";
    // Asked again each time, and answered with 304 while it is the same.
    answer += "ETag: " + stored.etag + "\r\nCache-Control: no-cache\r\n";
    answer += securityFields.toByteArray() + "\r\n";
    if (head.method != "HEAD")
        answer += body;
    return answer;
}

QByteArray refusal(int httpStatus)
{
    const QByteArray body = QByteArray::number(httpStatus) + ' ' + reason(httpStatus) + '\n';
    QByteArray answer = statusLine(httpStatus);
    answer += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (httpStatus == 405)
        answer += "Allow: GET, HEAD\r\n";
    answer += "Connection: close\r\nCache-Control: no-store\r\n";
    answer += securityFields.toByteArray() + "\r\n" + body;
    return answer;
}

} // namespace server::web
