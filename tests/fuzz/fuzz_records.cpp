// What a TLS client may send once its handshake is done: any bytes, cut
// anywhere, under a key the target knows, so that sealed records reach
// the opener's every path. The first byte picks the suite and the cut; the
// bytes read whole and in two parts open the same, or fail alike.
#include "server/tls/recordopener.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const std::uint16_t suites[] = {0x1301, 0x1302, 0x1303};
    const std::uint16_t suite = suites[data[0] % 3];
    // The secret the corpus was sealed with: 0x11 over one hash's length.
    const QByteArray secret(suite == 0x1302 ? 48 : 32, '\x11');
    const QByteArrayView bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const qsizetype cut = qsizetype(data[0] / 3) * bytes.size() / 86;
    struct Read
    {
        bool fine = true;
        QByteArray plaintext;
        int records = 0;
        bool closed = false;
    };
    const auto read = [&](qsizetype at) {
        Read got;
        auto opener = server::RecordOpener::make(suite, secret);
        if (!opener)
            std::abort();
        got.fine = opener->open(bytes.first(at), &got.plaintext, &got.records);
        if (got.fine)
            got.fine = opener->open(bytes.sliced(at), &got.plaintext, &got.records);
        got.closed = opener->closed();
        return got;
    };
    const Read whole = read(bytes.size());
    const Read split = read(std::min(cut, bytes.size()));
    if (whole.fine != split.fine || whole.plaintext != split.plaintext || whole.records != split.records
        || whole.closed != split.closed)
        std::abort();
    return 0;
}
