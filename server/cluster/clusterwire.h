#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

#include <QString>

#include <optional>
#include <variant>

// What servers of one chat tell each other through NATS, apart from the
// connection: the messages, how they are encoded, and who keeps a nick that
// two servers accepted at the same moment. Nicks and lines are the clients'
// Windows-1251 bytes.
namespace server::cluster {

// One named user as its server announces it.
struct User
{
    QByteArray nick;
    QByteArray address; // the client machine, as text
    qint64 since = 0;   // when the nick was taken, ms since the epoch
    // The SHA-256 of the public key the client presented over TLS; empty
    // for a plain connection.
    QByteArray key = {};
    bool operator==(const User &) const = default;
};

// A server's users, sent when they change and at least every few seconds;
// the list is always whole. With ask set, every other server answers with
// its own at once: a server that has just (re)joined wants the chat's list.
struct Presence
{
    QByteArray server; // the sender's id, new at every start
    QList<User> users;
    bool ask = false;
    bool operator==(const Presence &) const = default;
};

// A line a client posted, after its server's checks, with the sender's nick
// already in its label: "#M…" for everybody, "#P…" for its addressee.
struct Line
{
    QByteArray server;
    QByteArray nick;
    QByteArray message;
    // A private line's number at its sender's server, which the addressee's
    // server answers with a receipt; 0 for a public line.
    quint64 id = 0;
    bool operator==(const Line &) const = default;
};

// The addressee's server's answer to a private line, on the sender's
// server's own subject: whether the addressee had it. No answer in time
// means the other server is gone or the way is cut.
struct Receipt
{
    QByteArray server; // the answering server
    quint64 id = 0;
    bool delivered = false;
    // Why not, as its sender is told (UTF-8), when the addressee is there
    // but the line was held back; empty when the addressee was not there.
    QByteArray told = {};
    // With id 0, no answer but a line unasked for one of the receiving
    // server's users, this one: `told` is the line.
    QByteArray nick = {};
    bool operator==(const Receipt &) const = default;
};

class ChatKey;

// What a server puts on NATS, sealed with the chat key for its subject:
// the message, who sent it, its number among that server's messages, and
// when. Nobody without the key can read, change or move it; the number and
// the time tell a message sent again from a new one.
struct Envelope
{
    QByteArray server;
    quint64 number = 0;
    qint64 sentMs = 0; // ms since the epoch, by the sender's clock
    QByteArray message;
    bool operator==(const Envelope &) const = default;
};
QByteArray seal(const ChatKey &key, const QByteArray &subject, const Envelope &envelope);
std::optional<Envelope> open(const ChatKey &key, const QByteArray &subject, const QByteArray &bytes);

// Whether a message that opened is new: no number from one server twice, and
// nothing older than a moment or from before this server listened, so that
// what someone recorded and sends again is never believed.
class Freshness
{
public:
    enum class Verdict { Fresh, Repeated, Stale };
    // How far the servers' clocks may differ, and a message be on its way.
    static constexpr qint64 maxAgeMs = 30000;

    explicit Freshness(qint64 startMs);
    Verdict judge(const QByteArray &server, quint64 number, qint64 sentMs, qint64 nowMs);

private:
    struct Seen
    {
        quint64 highest = 0;
        quint64 below = 0; // which of the 64 numbers under it came, a bit each
        qint64 lastMs = 0;
    };
    qint64 m_startMs;
    qint64 m_swept = 0;
    QHash<QByteArray, Seen> m_servers;
};

// What one message on the chat's subjects says, in one call: opened with
// the chat key, judged fresh, decoded as what its subject carries, and
// spoken by the server that sealed it (a server of the chat speaks for
// itself alone). Anything else is dropped, with the words for the log.
class Inbound
{
public:
    struct Dropped
    {
        const char *kind = ""; // one log line a kind, however many come
        QString why;
    };
    // Nothing: this server's own, come back.
    using Message = std::variant<std::monostate, Presence, Line, Receipt, Dropped>;

    Inbound(const ChatKey &key, const QByteArray &chat, const QByteArray &serverId, qint64 startMs);
    Message read(const QByteArray &subject, const QByteArray &bytes, qint64 nowMs);

    const QByteArray &presenceSubject() const { return m_presence; }
    const QByteArray &lineSubject() const { return m_line; }
    const QByteArray &ownSubject() const { return m_own; }

private:
    const ChatKey &m_key;
    QByteArray m_serverId;
    QByteArray m_presence;
    QByteArray m_line;
    QByteArray m_own;
    Freshness m_freshness;
};

QByteArray encode(const Presence &presence);
QByteArray encode(const Line &line);
QByteArray encode(const Receipt &receipt);
// Nothing for bytes that are not a whole message of that kind: anything on
// the subject may come from any NATS client.
std::optional<Presence> decodePresence(const QByteArray &bytes);
std::optional<Line> decodeLine(const QByteArray &bytes);
std::optional<Receipt> decodeReceipt(const QByteArray &bytes);

// The subjects of one chat: its name is their prefix, so one NATS carries
// several chats.
QByteArray presenceSubject(const QByteArray &chat);
QByteArray lineSubject(const QByteArray &chat);
// One server's own: the private lines to its users, and nothing else.
QByteArray serverSubject(const QByteArray &chat, const QByteArray &server);
// Whether a chat name can be a subject prefix (letters, digits, "-", "_").
bool isChatName(const QByteArray &chat);

// Two servers hold the same nick: whether the first holder keeps it. Both
// servers decide alike from what both know. From one machine, or with one
// key, the later holder wins, since that is the same user come back through
// another server; otherwise the earlier one does. Ties go by server id.
bool keepsNick(const User &holder, const QByteArray &holderServer, const User &other, const QByteArray &otherServer);

} // namespace server::cluster
