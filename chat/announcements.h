#pragma once

// What a screen reader is told of the chat wherever the user's focus is:
// each new line with its sender, and who came and who left. A reader
// speaks what it is given one after another, so a burst or a flood would
// keep it talking for minutes; past a few announcements in a row, the lines
// that wait are told as one count with the newest of them.

#include "protocol.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace chat {

// What a line says to someone who cannot see it: "Алиса: привет" or
// "Алиса лично вам: привет", without the time. Nothing for the user's own
// lines, which the server sends back: the user has just typed them.
std::optional<QString> spokenLine(const ShowLine &line, QStringView currentNick);

class Announcements
{
public:
    struct Settings
    {
        // A burst that arrives together is told together.
        qint64 settleMs = 80;
        // Announcements in a row before the reader gets a count instead,
        // and how soon one more may follow.
        int burst = 4;
        qint64 refillMs = 1500;
        // A pasted page is not read out: its start is enough to know it.
        int longestText = 300;
    };

    Announcements() : Announcements(Settings{}) {}
    explicit Announcements(Settings settings);

    void lineArrived(QString spoken, qint64 now);
    void usersReplaced(const QStringList &names, qint64 now);
    // The list was emptied: the next one is told as a count, not as
    // everyone coming in.
    void forgetUsers();

    // When take() has something to say; nothing while nothing waits.
    std::optional<qint64> dueAt() const;
    // What to say now, in the order it happened; empty when it is not yet
    // time.
    QStringList take(qint64 now);

private:
    void refill(qint64 now);
    std::optional<QString> usersChange();
    QString shortened(const QString &text, int longest) const;

    Settings m_settings;
    int m_tokens;
    qint64 m_refilledAt = 0;

    QStringList m_lines; // the first few waiting, told one by one when they fit
    qsizetype m_lineCount = 0;
    QString m_newestLine;
    std::optional<qint64> m_waitingSince;
    bool m_usersFirst = false;

    bool m_usersKnown = false;
    bool m_usersWaiting = false;
    QSet<QString> m_toldUsers;
    QStringList m_users;
};

} // namespace chat
