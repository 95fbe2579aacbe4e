// A notebook file of any content: loaded, then saved again.
#include "tools/toolrules.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray file(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = tools::notebookText(file);
    const QByteArray saved = tools::notebookFile(text);
    // Every line end is CR LF after a load and a save, and a second round
    // changes nothing.
    for (qsizetype i = 0; i < saved.size(); ++i) {
        if ((saved[i] == '\r') != (i + 1 < saved.size() && saved[i + 1] == '\n'))
            __builtin_trap();
        if (saved[i] == '\n' && (i == 0 || saved[i - 1] != '\r'))
            __builtin_trap();
    }
    if (tools::notebookFile(tools::notebookText(saved)) != saved)
        __builtin_trap();
    return 0;
}
