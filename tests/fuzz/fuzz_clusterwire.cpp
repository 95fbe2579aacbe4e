// What another NATS client may publish on a chat's subjects: any bytes, read
// as a server's users or as a line. Whatever is accepted reads back the same
// once encoded again.
#include "server/cluster/clusterwire.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    using namespace server::cluster;
    if (const auto presence = decodePresence(bytes); presence && decodePresence(encode(*presence)) != presence)
        std::abort();
    if (const auto line = decodeLine(bytes); line && decodeLine(encode(*line)) != line)
        std::abort();
    return 0;
}
