/*
 * Lets whole Membership objects talk to one another in one process, joined by a test Hub. Each
 * Server owns a membership that reads its user list and hands over lines and notices through the
 * callbacks from room(), which fill heard and told. The tests wait until presence has spread, then
 * post, freeze or cut the link, and compare those lists. The timeouts are real but short, and the
 * event loop has to run for them to pass.
 */
#include "server/cluster/membership.h"
#include "server/rules/nickrules.h"

#include "wire/codec.h"

#include "../../support/hubtransport.h"

#include <QTest>

using namespace server::cluster;
using testhub::Hub;
using testhub::HubTransport;

namespace {

// One server's side: its users, and what reached them.
struct Server
{
    // The hub and the callbacks keep pointers into this object, so a Server has to stay where it
    // was built. The link is reported up last, once the membership is joined to the transport.
    Server(Hub &hub, const QByteArray &id)
        : transport(hub, id)
        , membership(settings(), room())
    {
        hub.members.append(&transport);
        membership.join(&transport);
        transport.setConnected(true);
    }
    // The receipt timeout lies well below the presence timeout, so a server gone quiet still
    // counts as present when its receipt is overdue. Tests that wait add a margin to these values.
    static Membership::Settings settings()
    {
        Membership::Settings s;
        s.presenceIntervalMs = 200;
        s.presenceTimeoutMs = 2000;
        s.receiptTimeoutMs = 400;
        s.lossWindowMs = 300;
        return s;
    }
    Membership::Room room()
    {
        return {
            [this] { return users; },
            [this](const QString &key) -> const User * {
                // The pointer handed out leads into users and holds only until that list changes.
                for (const User &u : std::as_const(users))
                    if (server::nickKey(u.nick) == key)
                        return &u;
                return nullptr;
            },
            [](const QByteArray &) {},
            [] {},
            [this](const QByteArray &, const User &, const QString &, const QByteArray &line) { heard.append(line); },
            [this](const QByteArray &, const User &, const QString &, const QByteArray &recipient, const QByteArray &line) {
                const bool here = std::any_of(users.cbegin(), users.cend(), [&](const User &u) { return u.nick == recipient; });
                if (here)
                    heard.append(line);
                // A false here travels back as the receipt, and the writer is told that the
                // recipient is not in the chat.
                return server::cluster::Membership::Room::Delivery{here, {}};
            },
            [this](const QByteArray &nick, const QString &text) { told.append(nick + ": " + wire::toWindows1251(text)); },
        };
    }
    void add(const QByteArray &nick)
    {
        // The list changes first, because the membership reads it through the callback.
        users.append(User{nick, "10.0.0.1", 1});
        membership.localUsersChanged();
    }
    bool knows(const QByteArray &nick) const { return membership.remoteHolder(nick) != nullptr; }

    QList<User> users;
    QByteArrayList heard;
    QByteArrayList told;
    HubTransport transport;
    // Declared last, so the lists and the transport its callbacks and link rely on exist before it
    // and outlive it.
    Membership membership;
};

// Two servers of one chat, alice on a and bob on b.
struct TwoServers
{
    TwoServers()
    {
        a.add("alice");
        b.add("bob");
    }
    // Once each knows the other's user.
    bool joined() { return QTest::qWaitFor([&] { return a.knows("bob") && b.knows("alice"); }); }

    Hub hub;
    Server a{hub, "a"};
    Server b{hub, "b"};
};

} // namespace

class tst_Membership : public QObject
{
    Q_OBJECT
private slots:
    void privateLineArrivesWithoutAWord();
    void privateLineToOneWhoJustLeftIsTold();
    void privateLineToAFrozenServerIsTold();
    void lostLinkTellsWhoPostedJustBefore();
    void linesOnlyFromTheirOwnServersUsers();
};

void tst_Membership::privateLineArrivesWithoutAWord()
{
    TwoServers chat;
    Server &a = chat.a, &b = chat.b;
    QVERIFY(chat.joined());
    a.membership.publishPrivate("bob", "alice", "#Pbob;alice 12:00>;psst");
    QTRY_COMPARE(b.heard, QByteArrayList{"#Pbob;alice 12:00>;psst"});
    // 700 ms in all, against a receipt timeout of 400: had no receipt come, alice would have been
    // told by now.
    QTest::qWait(Server::settings().receiptTimeoutMs + 300);
    QVERIFY2(a.told.isEmpty(), a.told.join('\n').constData());
}

void tst_Membership::privateLineToOneWhoJustLeftIsTold()
{
    TwoServers chat;
    Server &a = chat.a, &b = chat.b;
    QVERIFY(chat.joined());
    // Bob leaves; server a has not heard yet when alice writes to him.
    b.users.clear();
    // Sent before the event loop runs again, as the next presence from b would take bob off a's
    // list.
    a.membership.publishPrivate("bob", "alice", "#Pbob;alice 12:00>;psst");
    QTRY_COMPARE(a.told.size(), 1);
    QCOMPARE(a.told.first(), "alice: " + wire::toWindows1251(u"«bob» нет в чате, личное сообщение не доставлено"));
    QTest::qWait(Server::settings().receiptTimeoutMs + 300);
    QCOMPARE(a.told.size(), 1); // told once, not again when the wait is over
}

void tst_Membership::privateLineToAFrozenServerIsTold()
{
    TwoServers chat;
    Server &a = chat.a, &b = chat.b;
    QVERIFY(chat.joined());
    b.transport.frozen = true;
    a.membership.publishPrivate("bob", "alice", "#Pbob;alice 12:00>;psst");
    // No receipt comes from b, so this notice appears only when the 400 ms run out.
    QTRY_COMPARE(a.told.size(), 1);
    QCOMPARE(a.told.first(),
             "alice: " + wire::toWindows1251(u"Сообщение для «bob» не доставлено: сервер этого пользователя не отвечает"));
}

void tst_Membership::lostLinkTellsWhoPostedJustBefore()
{
    TwoServers chat;
    Server &a = chat.a;
    a.add("carol");
    a.add("dave");
    QVERIFY(chat.joined());
    a.membership.publish("carol", "#Mcarol 12:00>;long ago");
    // 500 ms against a loss window of 300: carol's line is too old to be in doubt, and she is told
    // nothing.
    QTest::qWait(Server::settings().lossWindowMs + 200);
    // The link froze; alice and dave post before it is noticed.
    a.transport.frozen = true;
    a.membership.publish("alice", "#Malice 12:00>;hello?");
    a.membership.publishPrivate("bob", "dave", "#Pbob;dave 12:00>;psst");
    a.transport.setConnected(false);
    const QByteArray lost = wire::toWindows1251(
        u"Связь с другими серверами чата потеряна: ваши последние сообщения могли не дойти до их пользователей");
    // Compared without waiting: both are told within the setConnected call.
    QCOMPARE(a.told, (QByteArrayList{"alice: " + lost, "dave: " + lost}));
    QTest::qWait(Server::settings().receiptTimeoutMs + 300);
    // dave's private line was also waiting for a receipt. The loss notice has to end that wait, or
    // he would be told twice.
    QCOMPARE(a.told.size(), 2);
}

void tst_Membership::linesOnlyFromTheirOwnServersUsers()
{
    Hub hub;
    Server a(hub, "a"), b(hub, "b"), c(hub, "c");
    a.add("alice");
    b.add("bob");
    QTRY_VERIFY(a.knows("bob") && c.knows("bob") && c.knows("alice"));
    // Server c (or any NATS client) speaks for users it never announced:
    // one of a's, one of b's, and nobody's.
    c.transport.publish(Line{"c", "alice", "#Malice 12:00>;forged"});
    // Goes straight to the transport, past c's own membership, so refusing it is up to the servers
    // that receive it.
    c.transport.publish(Line{"c", "bob", "#Mbob 12:00>;forged"});
    c.transport.publish(Line{"c", "ghost", "#Mghost 12:00>;forged"});
    // A list with nicks no client could take is believed only in part.
    c.transport.publish(Presence{"c", {User{"x;#Ueve;", "10.0.0.9", 1}, User{"", "10.0.0.9", 1},
                                       User{wire::toWindows1251(u"Сервер"), "10.0.0.9", 1}, User{"carl", "10.0.0.9", 1}},
                                 false});
    QTRY_VERIFY(a.knows("carl"));
    QVERIFY(!a.knows("x;#Ueve;") && !a.knows(wire::toWindows1251(u"Сервер")));
    b.membership.publish("bob", "#Mbob 12:00>;genuine");
    // The exact list shows that none of c's three lines was heard on a.
    QTRY_COMPARE(a.heard, QByteArrayList{"#Mbob 12:00>;genuine"});
}

QTEST_GUILESS_MAIN(tst_Membership)
#include "tst_membership.moc"
