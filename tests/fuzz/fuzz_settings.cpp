// A settings file of any content.
#include "startup/settingsfiles.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

// The buffer reads from bytes, which has to outlive it. Whatever the file holds, even nothing, the
// line returned carries no CR or LF.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly);
    const QString line = startup::firstLineOf(file);
    if (line.contains(QLatin1Char('\r')) || line.contains(QLatin1Char('\n')))
        __builtin_trap();
    return 0;
}
