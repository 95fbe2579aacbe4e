#pragma once

#include "chat/protocol.h"

#include <QString>
#include <QStringView>

#include <optional>

// What the desktop is told of a line while the chat window is away: a
// private line, or a public one that names the user, never the user's own.
// A burst of them is one notice that says how many.
namespace chat {

struct DesktopNotice
{
    QString summary;
    QString body;
};

std::optional<DesktopNotice> desktopNoticeFor(const ShowLine &line, QStringView currentNick);

// "1 новое сообщение", "3 новых сообщения", "5 новых сообщений".
QString newLinesCount(int lines);

class NoticeBurst
{
public:
    // Lines closer than foldMs to the last one join its notice.
    explicit NoticeBurst(qint64 foldMs = 5000) : m_foldMs(foldMs) {}

    struct Shown
    {
        DesktopNotice notice;
        bool replacesLast = false;
    };
    Shown add(const DesktopNotice &notice, qint64 nowMs);
    // The notice shown went (closed, or the window came back): the next
    // line starts a new one.
    void ended() { m_lines = 0; }

private:
    qint64 m_foldMs;
    int m_lines = 0;
    qint64 m_lastMs = 0;
};

} // namespace chat
