#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QSystemTrayIcon>

#include <optional>

// The notification-area icon. On Windows the icon reports mouse events as
// window messages; here QSystemTrayIcon reports activations, which are
// translated to the same event codes so the window reacts to exactly the
// events it always did.
namespace platform {

enum TrayMouseEvent : int {
    TrayLeftButtonDown = 0x0201,
    TrayLeftButtonDoubleClick = 0x0203,
    TrayRightButtonDown = 0x0204,
    TrayMiddleButtonDown = 0x0207,
};

TrayMouseEvent trayMouseEvent(QSystemTrayIcon::ActivationReason reason);

class TrayIcon : public QObject
{
    Q_OBJECT
public:
    TrayIcon(const QIcon &icon, const QString &tip, QObject *parent = nullptr);

    // Whether this desktop has a notification area. Tests decide it with
    // overrideAvailability(); nullopt asks the desktop again.
    static bool available();
    static void overrideAvailability(std::optional<bool> available);

    // Adds the icon once; a desktop without a tray gets none.
    void add();
    void remove();
    bool isAdded() const { return m_added; }
    QString tip() const { return m_tip; }

    // What a mouse event on the icon looks like to the window; tests call
    // it the way the desktop would.
    void deliver(TrayMouseEvent event);

signals:
    void mouseEvent(int event, const QPoint &cursor);

private:
    QSystemTrayIcon *m_icon = nullptr;
    QIcon m_image;
    QString m_tip;
    bool m_added = false;
};

} // namespace platform
