#pragma once

#include "server/budgets/budget.h"
#include "server/budgets/roombudget.h"
#include "server/budgets/senderid.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QString>

#include <limits>
#include <unordered_map>

namespace server {

// Every budget a named client's line must pass, asked once for each line:
// its connection's; its address's, or for a connection whose key the TLS
// handshake proved, its key's (colleagues behind one NAT address each have
// their own); the room's for a public line, and for a private one its
// addressee's, shared among whoever writes to that person as the room is
// among its senders. The verdict carries what its sender is told.
class LineBudgets
{
public:
    struct Settings
    {
        // One connection: a burst, then so many a second; and their bytes.
        int postBurst = 20;
        int postsPerSecond = 10;
        int byteBurst = 128 * 1024;
        int bytesPerSecond = 64 * 1024;
        // Every connection from one address together: twenty sockets from
        // one machine must not push twenty times one connection's budget.
        int addressPostBurst = 40;
        int addressPostsPerSecond = 20;
        int addressByteBurst = 256 * 1024;
        int addressBytesPerSecond = 128 * 1024;
        // One key, as one address is held.
        int keyPostBurst = 40;
        int keyPostsPerSecond = 20;
        int keyByteBurst = 256 * 1024;
        int keyBytesPerSecond = 128 * 1024;
        RoomBudget::Settings room;
        // What may reach one person: well under what pacing lets through
        // to a client (1000 / gap a second), so that one person's queue
        // never grows while the flood lasts.
        RoomBudget::Settings addressee{20, 40, 128 * 1024, 128 * 1024};
    };

    // What one connection keeps between its lines.
    struct Sender
    {
        explicit Sender(const Settings &settings)
            : lines(settings.postBurst, settings.postsPerSecond), bytes(settings.byteBurst, settings.bytesPerSecond)
        {
        }
        Budget lines;
        Budget bytes;
        // Told of its flood, until its budget has filled up again.
        bool toldOfFlood = false;
        // Lines a full room or addressee dropped that it was not told of
        // yet, and when it was last told.
        int untold = 0;
        QElapsedTimer told;
    };
    enum class Kind { Public, Private, Other };
    struct Line
    {
        Kind kind = Kind::Other;
        qsizetype bytes = 0;
        // Kept apart for the room's and the addressee's shares: the
        // connection, or another server's user.
        SenderId sender;
        // When the sender joined, or first held its key (the caller's clock,
        // ns): those there before a flood keep their lines.
        qint64 since = std::numeric_limits<qint64>::max();
        // A private line's addressee, kept apart as the sender is, and its
        // nick as its senders are told it.
        SenderId addressee;
        QString addresseeNick;
    };
    struct Verdict
    {
        bool passes = false;
        // A "Сервер" line for the sender; empty for none.
        QString tell;
        enum class Logged { Nothing, Flood, RoomFull, AddresseeFull } logged = Logged::Nothing;
    };

    explicit LineBudgets(const Settings &settings);

    // A line of a local connection, held to its address's budget unless
    // the connection has a key, then to its key's.
    Verdict judge(Sender &sender, const QHostAddress &address, const QByteArray &key, const Line &line, qint64 now);
    // A line another server already held to its sender's budgets: the
    // room's or the addressee's share alone. A public line its own server
    // let into the room and this one still drops reached only some of the
    // room: its sender is told so, once in a while.
    Verdict judgeRemote(const Line &line, qint64 now);
    // Other servers share the room (see RoomBudget::admitFromElsewhere).
    void shareTheRoom() { m_room.keepRoomForOtherServers(); }

    // What the sender lost since it was last told, once that is a while
    // ago: a flood that stopped leaves nothing it lost untold. Empty when
    // there is nothing to tell yet.
    static QString overdueNotice(Sender &sender);
    // How often a run of losses is told at most.
    static constexpr qint64 tellEveryMs = 3000;

    void forgetSender(const SenderId &sender);
    // The room carries at most this many lines a second (see RoomBudget).
    void carryAtMost(double roomLinesPerSecond) { m_room.carryAtMost(roomLinesPerSecond); }
    void forgetAddressee(const SenderId &addressee) { m_addressees.erase(addressee); }
    // Keys and addresses whose budget is full again: a new line finds it so.
    void forgetIdleKeys();

private:
    // What the connections of one address, or of one key, share.
    struct Group
    {
        Budget lines;
        Budget bytes;
    };
    RoomBudget::Verdict share(const Line &line, qint64 now);
    void tellOfLoss(Sender &sender, RoomBudget::Verdict dropped, const Line &line, Verdict *verdict);

    struct ByQHash
    {
        size_t operator()(const QByteArray &key) const { return qHash(key); }
    };

    Settings m_settings;
    RoomBudget m_room;
    // When each other server's user was last told that a line of theirs
    // missed this server's users (ns).
    bool remoteIsDue(const SenderId &sender, qint64 now);
    QHash<SenderId, qint64> m_remoteTold;
    qint64 m_remoteSwept = 0;
    std::unordered_map<SenderId, RoomBudget> m_addressees;
    std::unordered_map<QByteArray, Group, ByQHash> m_keys;
    QHash<QHostAddress, Group> m_addresses;
};

} // namespace server
