#pragma once

#include "server/web/requesthead.h"

#include <QByteArray>
#include <QHash>

#include <optional>

// What the server answers a browser that asks for the page or one of its
// files, or that it refuses. Every answer carries the same security fields:
// nothing runs but the page's own files, nobody frames it, and nothing of
// the chat's address goes to anyone else.
namespace server::web {

struct PageFile
{
    QByteArray contentType;
    QByteArray body;
    // The same, compressed when the page was built; empty when not worth it.
    QByteArray gzipped;
};

class PageFiles
{
public:
    void add(const QByteArray &path, PageFile file);
    // The answer to a GET or HEAD of the page's files: the file (compressed
    // for a browser that takes gzip), 304 when the browser has it, 404 for
    // anything else.
    QByteArray answer(const RequestHead &head) const;

private:
    struct Stored
    {
        PageFile file;
        QByteArray etag;
    };
    QHash<QByteArray, Stored> m_files;
};

// A refusal that ends the connection: "HTTP/1.1 431 …", closed.
QByteArray refusal(int httpStatus);

} // namespace server::web
