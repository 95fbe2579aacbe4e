// What anyone may send the TLS port before a WebSocket: any bytes, cut
// anywhere. A head read whole is read the same from any longer prefix, a
// refusal is a status the server answers with, and nothing is read past
// the bytes given.
#include "server/web/requesthead.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    using server::web::ReadHead;
    const ReadHead whole = server::web::readRequestHead(bytes, 512);
    switch (whole.status) {
    case ReadHead::Status::Incomplete:
        if (bytes.size() >= 512)
            std::abort();
        break;
    case ReadHead::Status::Refused:
        if (whole.httpStatus != 400 && whole.httpStatus != 405 && whole.httpStatus != 413 && whole.httpStatus != 431
            && whole.httpStatus != 505)
            std::abort();
        break;
    case ReadHead::Status::Complete: {
        if (whole.consumed <= 0 || whole.consumed > bytes.size() || whole.consumed > 512)
            std::abort();
        // The head alone reads as the head did.
        const ReadHead alone = server::web::readRequestHead(bytes.first(whole.consumed), 512);
        if (alone.status != ReadHead::Status::Complete || alone.consumed != whole.consumed
            || alone.head.fields != whole.head.fields || alone.head.target != whole.head.target)
            std::abort();
        if (whole.head.method != "GET" && whole.head.method != "HEAD")
            std::abort();
        break;
    }
    }
    return 0;
}
