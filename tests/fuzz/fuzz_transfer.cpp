// What a peer may send a receiver awaiting a header.
#include "transfer/transferrules.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray read(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<transfer::Header> header = transfer::parseHeader(read);
    if (!header)
        return 0;
    if (const std::optional<qint64> announced = transfer::announcedSize(header->sizeText); announced && *announced < 0)
        __builtin_trap();
    // A stored name never leaves the working folder nor hides itself.
    if (const std::optional<QString> name = transfer::storedName(header->name)) {
        if (name->isEmpty() || name->startsWith(QLatin1Char('.')) || name->contains(QLatin1Char('/'))
            || name->contains(QLatin1Char('\\')) || name->contains(QLatin1Char(':')))
            __builtin_trap();
    }
    return 0;
}
