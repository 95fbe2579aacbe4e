#pragma once

#include "chat/desktopnotices.h"

#include <QElapsedTimer>
#include <QObject>

#include <functional>

class QWidget;

namespace platform {
class DesktopNotifier;
}

namespace shell {

// Tells the desktop of the lines that concern the user while the chat
// window is away (hidden, minimised or behind others), one notice a burst.
// Choosing the notice brings the window back; the window coming back takes
// the notice away.
class DesktopNotices : public QObject
{
public:
    // `enabled`: the user's setting, asked at each line.
    DesktopNotices(QWidget *window, std::function<bool()> enabled);

    // `away`: how the window was when the line came, before anything the
    // line itself made it do.
    void lineArrived(const chat::ShowLine &line, QStringView currentNick, bool away);
    // The lines said while the user was away have come: one notice for
    // them all, while the window is away.
    void pastArrived(const QString &summary);
    // Whether the window is away now.
    bool windowAway() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_window;
    std::function<bool()> m_enabled;
    platform::DesktopNotifier *m_notifier;
    chat::NoticeBurst m_burst;
    QElapsedTimer m_clock;
};

} // namespace shell
