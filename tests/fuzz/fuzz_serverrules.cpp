// What a client may send the server: any bytes as one message, relabelled
// with the sender's nick, its recipient read, its nick judged.
#include "server/rules.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray message(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray relabelled = server::withSendersNick(message, "alice");
    // The label's nick part is the sender's, whatever the line said.
    if ((message.startsWith("#M") || (message.startsWith("#P") && message.indexOf(';', 2) >= 0))
        && !relabelled.contains("alice"))
        std::abort();
    (void)server::privateRecipient(relabelled);
    (void)server::nickProblem(message.mid(2), 64);
    return 0;
}
