// What a server may send: any bytes in one read, decided for a nick.
#include "chat/protocol.h"

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView message(reinterpret_cast<const char *>(data), qsizetype(size));
    static const QString nick = QStringLiteral("user1");
    (void)chat::interpret(message, nick);
    // The nick may be anything the user typed, too.
    (void)chat::interpret(message, QString::fromLatin1(message.data(), qMin<qsizetype>(8, message.size())));
    return 0;
}
