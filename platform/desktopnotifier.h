#pragma once

#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

// The desktop's notifications: the freedesktop notification service on the
// session bus. Every call is sent without waiting for its answer, so where
// no service runs nothing is shown and nothing waits for one.
namespace platform {

class DesktopNotifier : public QObject
{
    Q_OBJECT
public:
    // `icon`: an icon name of the desktop's theme, or a file's path.
    DesktopNotifier(const QString &appName, const QString &icon, QObject *parent = nullptr);

    // A new notification, or in place of the last one while that is shown.
    void show(const QString &summary, const QString &body, bool replaceLast);
    // Every one of ours still there goes.
    void withdraw();

signals:
    // The user chose one of ours, the last or an older one still shown.
    void activated();
    // The last one shown went, by the user, its time or withdraw().
    void ended();

private slots:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    struct Wanted
    {
        QString summary;
        QString body;
    };
    void send(const Wanted &wanted, uint replaces);

    QString m_appName;
    QString m_icon;
    bool m_connected = false;
    // The service's number for the one shown; 0 for none.
    uint m_shown = 0;
    // Every one of ours the service still shows, the last among them.
    QSet<uint> m_open;
    // Sent, its number not back yet; what is to replace it meanwhile.
    bool m_waiting = false;
    std::optional<Wanted> m_next;
    bool m_withdrawn = false;
};

} // namespace platform
