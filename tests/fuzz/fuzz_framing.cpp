// What a TLS peer that chose framing may send: any bytes, cut anywhere. The
// messages read are the same however the bytes are split, and each framed
// again reads back as itself.
#include "wire/framing.h"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto read = [](const QList<QByteArrayView> &reads) {
        wire::FrameReader reader(4096);
        QList<wire::FrameReader::Piece> pieces;
        for (const QByteArrayView part : reads)
            pieces += reader.add(part);
        return pieces;
    };
    const QList<wire::FrameReader::Piece> whole = read({bytes});
    const qsizetype cut = size ? qsizetype(data[0]) % qsizetype(size + 1) : 0;
    const QList<wire::FrameReader::Piece> split = read({bytes.first(cut), bytes.sliced(cut)});
    if (whole.size() != split.size())
        std::abort();
    for (qsizetype i = 0; i < whole.size(); ++i) {
        if (whole[i].bytes != split[i].bytes || whole[i].oversized != split[i].oversized)
            std::abort();
        if (!whole[i].oversized) {
            const QList<wire::FrameReader::Piece> again = read({wire::frame(whole[i].bytes)});
            if (again.size() != 1 || again[0].bytes != whole[i].bytes)
                std::abort();
        }
    }
    return 0;
}
