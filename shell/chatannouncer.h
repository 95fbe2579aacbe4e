#pragma once

#include "chat/announcements.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QWidget;

namespace platform {
class Announcer;
}

namespace shell {

// Tells the screen reader what arrives in the chat window, wherever the
// focus is: new lines and changes of the user list, paced as
// chat::Announcements decides. Costs nothing while no reader listens.
class ChatAnnouncer : public QObject
{
public:
    explicit ChatAnnouncer(QWidget *window);

    void lineArrived(const chat::ShowLine &line, QStringView currentNick);
    void usersReplaced(const QStringList &names);
    // A line of the program's own that the user did not ask for.
    void noticeArrived(const QString &text);
    void usersForgotten() { m_announcements.forgetUsers(); }

private:
    void schedule();
    void speak();
    qint64 now() const { return m_clock.elapsed(); }

    chat::Announcements m_announcements;
    platform::Announcer *m_voice;
    QTimer m_due;
    QElapsedTimer m_clock;
};

} // namespace shell
