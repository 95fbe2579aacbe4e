#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <QElapsedTimer>

#include <optional>

// What the server decides about one message, apart from sockets: the label
// a relayed line carries, a private line's addressee, and whether a nick is
// acceptable. Wire bytes are Windows-1251.
namespace server {

// The line with the label's nick part (everything before the label's first
// space) replaced by the sender's own nick; the time and the text stay.
// "#M" label ";" text, and "#P" recipient ";" label ";" text.
QByteArray withSendersNick(const QByteArray &message, QByteArrayView nick);

// The recipient field of a "#P" line; nothing when the line has none.
std::optional<QByteArray> privateRecipient(const QByteArray &message);

// Why a first "#N" answer cannot name its connection, as the user is told;
// nothing when it can. Taken nicks are checked by the server itself.
std::optional<QString> nickProblem(const QByteArray &nick, int maxBytes);
QString nickTooLong(int maxBytes);
// For a nick another user holds, here or on another server of the chat.
QString nickTaken(const QString &nick);

// A line from the server to one user, as "#M" from "Сервер".
QByteArray serverLine(const QString &text);

// A budget that refills at a steady rate up to its burst: what a sender
// may post (lines, or bytes) without flooding every other user.
class Budget
{
public:
    Budget(double burst, double perSecond)
        : m_burst(burst), m_perSecond(perSecond), m_left(burst)
    {
        m_clock.start();
    }
    // Whether `amount` fits now; spent only when every budget asked agrees,
    // so first ask, then spend.
    bool allows(double amount)
    {
        refill();
        return m_left >= amount;
    }
    void spend(double amount) { m_left -= amount; }
    bool full() const { return m_left >= m_burst; }

private:
    void refill()
    {
        m_left = qMin(m_burst, m_left + m_clock.restart() / 1000.0 * m_perSecond);
    }

    double m_burst;
    double m_perSecond;
    double m_left;
    QElapsedTimer m_clock;
};

} // namespace server
