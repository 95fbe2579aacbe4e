#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdio>
#include <initializer_list>

// Every benchmark answers --help with its usage and refuses an argument it
// does not know, rather than measuring something other than what was asked.
namespace bench {

inline bool isNumber(QByteArrayView argument)
{
    bool ok = false;
    QByteArray(argument.data(), argument.size()).toDouble(&ok);
    return ok;
}

// -1 to go on, else the status to exit with: 0 after --help, 2 for an
// argument that is neither one of `flags` nor, where numbers are taken, a
// number.
inline int checkArguments(int argc, char *argv[], const char *usage, std::initializer_list<const char *> flags,
                          bool numbers = true)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArrayView argument(argv[i]);
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        bool known = numbers && isNumber(argument);
        for (const char *flag : flags)
            known = known || argument == flag;
        if (!known) {
            std::fprintf(stderr, "%s: unknown argument: %s\n%s", argv[0], argv[i], usage);
            return 2;
        }
    }
    return -1;
}

} // namespace bench
