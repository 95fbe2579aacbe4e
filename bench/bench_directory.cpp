// What the main thread spends to learn who holds a nick, with N users on
// another server: for a line from that server (its sender's key and
// holder), and for a private line to someone nobody holds; and what a
// presence of the other server costs, unchanged and with one user new;
// and the main thread's CPU for one naming, with those users on the other
// server: without a store of bindings, and with a key's binding in SQLite
// (the store on the main thread here, so that its work is counted too).
//
//   bench_directory [users]   default 2000

#include "server/cluster/otherservers.h"
#include "server/directory/nickdirectory.h"
#include "server/naming/naming.h"
#include "server/rules/nickrules.h"
#include "server/stores/nickbindings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>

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

double threadCpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// The main thread's CPU for each of `rounds` namings, from the question to
// its answer, each answered before the next is asked.
double namingCpuUs(server::NamingService &naming, int rounds, bool keyed)
{
    double spent = 0;
    for (int i = 0; i < rounds; ++i) {
        const QByteArray nick = "newcomer" + QByteArray::number(i);
        const QByteArray key =
            keyed ? QCryptographicHash::hash(nick, QCryptographicHash::Sha256).toHex() : QByteArray();
        bool answered = false;
        const double before = threadCpuUs();
        naming.name({nick, QHostAddress(QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250 + 1)), key},
                    [&](const server::Naming &, qint64) { answered = true; });
        while (!answered)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        spent += threadCpuUs() - before;
    }
    return spent / rounds;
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
    // Who holds a nick, as the chat server asks it.
    const server::NamingService::Holders holders = [&](const QByteArray &nick) {
        server::NickHolders found;
        const auto holder = directory.find(nick);
        if (const cluster::User *remote = others.holderOf(holder.key)) {
            found.remote = QString::fromUtf8(remote->address);
            found.heldAs = remote->nick;
        }
        return found;
    };
    server::NamingService plain(32, holders);
    const double namingUs = namingCpuUs(plain, 500, false);
    QTemporaryDir state;
    server::SqliteNickBindings bindings(365);
    QString problem;
    if (!bindings.open(state.filePath(QStringLiteral("bindings.sqlite")), &problem)) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return 1;
    }
    server::NamingService keyed(32, holders);
    keyed.setBindingLimits({1e9, 1e9, 1e9, 1e9, 5});
    keyed.setBindings(&bindings, nullptr);
    const double keyedUs = namingCpuUs(keyed, 500, true);
    std::printf("%d users on another server\n", users);
    std::printf("  their first presence: %.2f ms (a key for each)\n", firstMs);
    std::printf("  a line from one of them, its sender looked up: %.2f us (of which the key %.2f us)\n", senderUs, keyUs);
    std::printf("  a private line to a nick nobody holds: %.2f us\n", absentUs);
    std::printf("  a presence again, unchanged: %.2f us; with one user new: %.2f us\n", sameUs, oneNewUs);
    std::printf("  a naming, main thread CPU: %.3f ms; with its key bound in SQLite: %.3f ms\n", namingUs / 1000,
                keyedUs / 1000);
    return 0;
}
