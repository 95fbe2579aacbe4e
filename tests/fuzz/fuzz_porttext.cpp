// The port field as the user or a settings file gives it.
#include "chat/porttext.h"
#include "wire/codec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = wire::fromWindows1251(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    const std::optional<qint32> value = chat::parseIntegerText(text);
    const std::optional<quint16> port = chat::parsePortText(text);
    // A port exists exactly when the text is an integer: its low 16 bits.
    if (value.has_value() != port.has_value() || (port && *port != quint16(quint32(*value) & 0xFFFF)))
        __builtin_trap();
    return 0;
}
