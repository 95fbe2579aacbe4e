// What the main thread spends to learn who holds a nick, with N users on
// another server: for a line from that server (its sender's key and
// holder), and for a private line to someone nobody holds; and what a
// presence of the other server costs, unchanged and with one user new.
//
//   bench_directory [users]   default 2000

#include "server/cluster/otherservers.h"
#include "server/directory/nickdirectory.h"
#include "server/rules/nickrules.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

namespace {

template <class Work>
double microseconds(int rounds, Work work)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < rounds; ++i)
        work(i);
    return double(clock.nsecsElapsed()) / 1000.0 / rounds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int users = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
    using namespace server;
    cluster::OtherServers others;
    cluster::Presence presence{"s2", {}, false};
    for (int i = 0; i < users; ++i)
        presence.users.append(cluster::User{"user" + QByteArray::number(i), "10.0.0.9", i});
    QElapsedTimer first;
    first.start();
    others.update(presence, 0);
    const double firstMs = double(first.nsecsElapsed()) / 1e6;
    struct Local
    {
    };
    NickDirectory<Local> directory(others);
    const int rounds = 2000;
    const double senderUs = microseconds(rounds, [&](int i) {
        const QString key = nickKey(presence.users.at(i % users).nick);
        QByteArray server;
        if (directory.here(key) || !others.holderOf(key, &server))
            std::abort();
    });
    const double absentUs = microseconds(rounds, [&](int i) {
        if (directory.find("nobody" + QByteArray::number(i)).anywhere())
            std::abort();
    });
    const double keyUs = microseconds(rounds, [&](int i) { (void)nickKey(presence.users.at(i % users).nick); });
    const double sameUs = microseconds(200, [&](int i) { others.update(presence, i); });
    cluster::Presence changed = presence;
    const double oneNewUs = microseconds(200, [&](int i) {
        changed.users.last().nick = "newcomer" + QByteArray::number(i);
        others.update(changed, i);
    });
    std::printf("%d users on another server\n", users);
    std::printf("  their first presence: %.2f ms (a key for each)\n", firstMs);
    std::printf("  a line from one of them, its sender looked up: %.2f us (of which the key %.2f us)\n", senderUs, keyUs);
    std::printf("  a private line to a nick nobody holds: %.2f us\n", absentUs);
    std::printf("  a presence again, unchanged: %.2f us; with one user new: %.2f us\n", sameUs, oneNewUs);
    return 0;
}
