/*
 * Replays a short history of local arrivals and other servers' announcements, then checks where a
 * line for one nick would be routed. Each data row gives the history and the expected route as
 * text; the test feeds local clients to the directory and presences to the `OtherServers` it was
 * built on, so `find` has to combine both. Time is a plain millisecond counter advanced by the
 * test, so nothing waits on a real clock.
 */
#include "server/directory/nickdirectory.h"

#include "wire/codec.h"

#include <QtTest>

using namespace server;

namespace {
// The least a client type needs here: the directory is a template over it and hands back a pointer
// to it in `holder.here`.
struct Local
{
    QByteArray nick;
};
} // namespace

class tst_Directory : public QObject
{
    Q_OBJECT
private slots:
    void linesAreRoutedByWhoHoldsTheNick_data();
    void linesAreRoutedByWhoHoldsTheNick();
};

void tst_Directory::linesAreRoutedByWhoHoldsTheNick_data()
{
    // `here`: this server's clients. `told`, in order: "s1=a,b" a server's
    // users as it announced them; "s1 gone" that server silent too long.
    QTest::addColumn<QByteArrayList>("here");
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<QByteArray>("asked");
    QTest::addColumn<QString>("route"); // here, elsewhere <server>, kept
    QTest::newRow("local") << QByteArrayList{"alice"} << QStringList{"s1=bob"} << QByteArray("alice") << "here";
    QTest::newRow("local, in other letters") << QByteArrayList{"Alice"} << QStringList{} << QByteArray("aLICE") << "here";
    QTest::newRow("remote") << QByteArrayList{"alice"} << QStringList{"s1=bob,carol", "s2=dave"} << QByteArray("dave")
                            << "elsewhere s2";
    QTest::newRow("both: here first") << QByteArrayList{"bob"} << QStringList{"s1=bob"} << QByteArray("bob") << "here";
    // Lower-case "lan" is announced and capital-I "Ian" is asked for: the two spellings must meet
    // in one key.
    QTest::newRow("a look-alike elsewhere") << QByteArrayList{} << QStringList{"s1=lan"} << QByteArray("Ian")
                                            << "elsewhere s1";
    QTest::newRow("a look-alike with ё") << QByteArrayList{} << QStringList{"s1=Пётр"}
                                         << wire::toWindows1251(QStringLiteral("Петр")) << "elsewhere s1";
    QTest::newRow("nobody") << QByteArrayList{"alice"} << QStringList{"s1=bob"} << QByteArray("nobody") << "kept";
    QTest::newRow("a server gone") << QByteArrayList{} << QStringList{"s1=bob", "s2=dave", "s1 gone"}
                                   << QByteArray("bob") << "kept";
    // s1's second announcement replaces its first, so bob is held by nobody until s2 lists him.
    QTest::newRow("presence moves the nick") << QByteArrayList{} << QStringList{"s1=bob,carol", "s2=dave", "s1=carol", "s2=dave,bob"}
                                             << QByteArray("bob") << "elsewhere s2";
    QTest::newRow("presence drops the nick") << QByteArrayList{} << QStringList{"s1=bob,carol", "s1=carol"}
                                             << QByteArray("bob") << "kept";
    QTest::newRow("a user kept, the rest new") << QByteArrayList{} << QStringList{"s1=bob,carol", "s1=carol,erin"}
                                               << QByteArray("CAROL") << "elsewhere s1";
}

void tst_Directory::linesAreRoutedByWhoHoldsTheNick()
{
    QFETCH(QByteArrayList, here);
    QFETCH(QStringList, told);
    QFETCH(QByteArray, asked);
    QFETCH(QString, route);
    cluster::OtherServers others;
    NickDirectory<Local> directory(others);
    std::vector<Local> locals;
    // The directory is given pointers to these elements, so the vector must not reallocate while
    // it grows.
    locals.reserve(here.size());
    for (const QByteArray &nick : here) {
        locals.push_back({nick});
        directory.arrived(nickKey(nick), &locals.back());
    }
    qint64 now = 0;
    QHash<QByteArray, cluster::Presence> last;
    for (const QString &step : told) {
        now += 1000;
        if (step.endsWith(QLatin1String(" gone"))) {
            // Only that one silent for long enough: the others spoke since.
            const QByteArray server = step.section(QLatin1Char(' '), 0, 0).toUtf8();
            // In the "a server gone" row s1 spoke at 1000 and s2 at 2000; now becomes 23000 and s2
            // speaks again. s1 has then been silent for 22000 ms, over the 15000 limit, and is the
            // one forgotten.
            now += 20000;
            for (const cluster::Presence &presence : std::as_const(last))
                if (presence.server != server)
                    others.update(presence, now);
            QCOMPARE(others.forgetSilent(now, 15000).size(), 1);
            continue;
        }
        cluster::Presence presence{step.section(QLatin1Char('='), 0, 0).toUtf8(), {}, false};
        // Skipping empty parts lets "s1=" mean a server with no users, not one user with an empty
        // nick.
        for (const QString &nick : step.section(QLatin1Char('='), 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
            presence.users.append(cluster::User{wire::toWindows1251(nick), "10.0.0.9", now});
        others.update(presence, now);
        last[presence.server] = presence;
    }
    const NickDirectory<Local>::Holder holder = directory.find(asked);
    QString got;
    switch (holder.route(true)) {
    case NickDirectory<Local>::Route::Here:
        got = QStringLiteral("here");
        // Compared without case, since the client keeps the spelling it arrived with: "aLICE"
        // finds "Alice".
        QCOMPARE(holder.here->nick.toLower(), asked.toLower());
        break;
    case NickDirectory<Local>::Route::Elsewhere:
        got = QStringLiteral("elsewhere ") + QString::fromUtf8(holder.server);
        break;
    case NickDirectory<Local>::Route::Kept:
        got = QStringLiteral("kept");
        // The flag matters when nobody holds the nick: true gives Kept, false gives Nowhere.
        QCOMPARE(holder.route(false), NickDirectory<Local>::Route::Nowhere);
        break;
    case NickDirectory<Local>::Route::Nowhere:
        got = QStringLiteral("nowhere");
        break;
    }
    QCOMPARE(got, route);
    // The key is filled in whatever the route, even when no holder was found.
    QCOMPARE(holder.key, nickKey(asked));
}

QTEST_GUILESS_MAIN(tst_Directory)
#include "tst_directory.moc"
