// What a client may send the server: any bytes as one message, relabelled
// with the sender's nick, its recipient read, its nick judged, and quoted
// back to it in a line from the server.
#include "server/rules/nickrules.h"
#include "server/rules/relay.h"

#include "wire/codec.h"
#include "wire/grammar.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray message(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray relabelled = server::withSendersNick(message, "alice");
    // The label's nick part is the sender's, whatever the line said.
    if (const auto line = wire::splitChatLine(relabelled); line && wire::labelNick(line->label) != "alice")
        std::abort();
    // Nothing the server relays holds a message start past its first byte.
    const server::Relay relayed = server::relay(message, "alice");
    const QByteArray *out = nullptr;
    if (const auto *all = std::get_if<server::ToEveryone>(&relayed))
        out = &all->line;
    else if (const auto *one = std::get_if<server::ToAddressee>(&relayed))
        out = &one->line;
    if (out && wire::messageStartIn(*out) >= 0)
        std::abort();
    if (wire::messageStartIn(server::serverLine(server::notInChat(wire::fromWindows1251(message)))) >= 0)
        std::abort();
    // A nick that passes reads as one name in a list and in a label.
    if (!server::nickProblem(message, 64)
        && (message.contains(' ') || message.contains('>') || wire::messageStartIn(message, 0) >= 0))
        std::abort();
    return 0;
}
