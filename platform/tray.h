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

    // Tests without a desktop decide whether a tray holds the icon; nullopt
    // asks the desktop again.
    static void overrideAvailability(std::optional<bool> available);

    // Adds the icon once. Where the desktop has no tray yet the icon waits
    // for one and docks when it appears, and again after a tray restart.
    void add();
    void remove();
    bool isAdded() const { return m_added; }
    // Whether the icon is in a tray now, so that hiding the window to it
    // leaves a way back.
    bool isDocked() const;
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
