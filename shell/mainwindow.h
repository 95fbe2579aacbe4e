#pragma once

#include "sounddialog.h"
#include "transcriptview.h"
#include "userlist.h"

#include "chat/connection.h"
#include "chat/keptlines.h"
#include "chat/roompast.h"
#include "chat/reconnector.h"
#include "platform/mediaplayer.h"
#include "platform/tray.h"

#include <QAbstractButton>

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

// The chat window and the application's main window.
namespace shell {
class ChatAnnouncer;
class DesktopNotices;
}

class TForm1 : public QMainWindow
{
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // The settings dialogs' fields that Connect reads at the moment it runs.
    struct SettingsFields
    {
        QLineEdit *nick = nullptr;
        QLineEdit *address = nullptr;
        QLineEdit *port = nullptr;
        QAbstractButton *tls = nullptr; // unbound: plain
    };
    void bindSettingsFields(const SettingsFields &fields) { m_fields = fields; }

    // The sound dialog whose choices a new line and a typed character read,
    // and which Connect sets to the first message sound. Unbound: silent.
    void bindSoundDialog(TForm7 *dialog) { m_sounds = dialog; }

    // The autopilot's show-on-message choice: a new line brings the hidden
    // window back while "any message" is chosen and "do not react" is not.
    // Unbound, it stands at "any message".
    struct AutoShowChoice
    {
        QAbstractButton *anyMessage = nullptr;
        QAbstractButton *noReaction = nullptr;
    };
    void bindAutoShowChoice(const AutoShowChoice &choice) { m_autoShow = choice; }

    void setTranscriptColors(const QColor &background, const QColor &text);

    // Controls.
    QFrame *Panel2;
    QLabel *Label1;
    shell::UserListBox *ListBox1;
    QCheckBox *CheckBox1;
    QPushButton *Button1;
    QFrame *Panel3;
    QWidget *mpDisplay; // the 29 x 33 area the activity animation plays in
    QLineEdit *Edit1;
    QPushButton *BitBtn1;
    QPushButton *BitBtn2;
    QLabel *lan1;
    QLabel *lan2;
    shell::TranscriptView *Memo1;
    chat::Connection *ClientSocket1;
    QTimer *Timer1; // start-up: its one tick is handled by the window set
    QTimer *Timer2; // clock
    QTimer *Timer3; // LAN indicator
    QTimer *Timer4; // swearing guard
    QTimer *block;  // the end of a block
    // Players, each bound to its file for the whole run.
    platform::MediaPlayer *mp;    // activity animation, on every key down
    platform::MediaPlayer *mp1;   // message sound 1
    platform::MediaPlayer *mp2;   // the user list changed
    platform::MediaPlayer *mp3;   // message sound 2
    platform::MediaPlayer *mp4;   // message sound 3
    platform::MediaPlayer *mp5;   // message sound 4
    platform::MediaPlayer *mp6;   // message sound 5
    platform::MediaPlayer *type1; // a typed character
    // The hidden document the transcript copy is loaded into for printing.
    QTextDocument *R;

    // Menu bar.
    QMenu *fileMenu;
    QAction *connectAction;
    QAction *disconnectAction;
    QAction *saveAction;
    QAction *printAction;
    QAction *exitAction;
    QMenu *settingsMenu;
    QAction *autopilotAction;
    QAction *addressAction;
    QAction *nickAction;
    QAction *soundAction;
    QAction *autostartAction;
    QMenu *editMenu;
    QAction *clearAction;
    QAction *colorsAction;
    QAction *sendFileAction;
    QAction *notebookAction;
    QMenu *helpMenu;
    QAction *aboutAction;

    // Tray icon and its menu.
    platform::TrayIcon *trayIcon;
    QMenu *PopupMenu1;
    QAction *trayExitAction;
    QAction *trayAboutAction;
    QAction *trayRestoreAction;

    // The nick fixed at the last Connect.
    QString CurrentNick;

    // Handlers.
    void ConnectClick();
    void DisconnectClick();
    void AutostartClick();
    void BitBtn1Click();
    void Edit1KeyDown(int key);
    void Edit1KeyPress();
    void Timer4Timer();
    void blockTimer();
    void Timer2Timer();
    void Timer3Timer();
    void ClearClick();
    void SaveClick();
    void PrintClick();
    void lan2DblClick();
    void Memo1Change();
    void TrayCallback(int event, const QPoint &cursor);
    void RestoreClick();
    void FormClose();

    // Hides to the tray; without a tray the window is minimised instead, so
    // it can always come back.
    void hideMainWindow();
    void showMainWindow();
    bool isShownOnScreen() const { return isVisible() && !isMinimized(); }

    void ClientSocket1Lookup();
    void ClientSocket1Connecting();
    void ClientSocket1Connect();
    void ClientSocket1Disconnect();
    void ClientSocket1Error(int code);
    void ClientSocket1Read(const QByteArray &message);
    // The lines of the past have all come: told once, heard once.
    void pastArrived(int lines);
    void playMessageSound();

signals:
    // FormClose has run: the program ends now.
    void programEnding();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void buildLayout();
    void buildTimers();
    void buildTray();
    void buildPlayers();
    void preparePlayers();
    QList<platform::MediaPlayer *> players() const;
    void connectHandlers();
    void playActivityAnimation();
    void buildMenus();
    void insertTranscriptLine(const QString &line);
    void replaceUserList(const QStringList &names);
    // A connection lost without the user asking is tried again by itself.
    void connectionLost();
    void attemptAgain();
    // What TLS to the server at host:port takes, with its trust question.
    std::optional<chat::Connection::Encryption> encryptionFor(const QString &host, quint16 port);

    chat::Reconnector *m_reconnect = nullptr;
    // What the screen reader hears of arriving lines and list changes.
    shell::ChatAnnouncer *m_announcer = nullptr;
    shell::DesktopNotices *m_desktopNotices = nullptr;
    // The line being shown brought the window up itself (the autopilot):
    // the user sees it there, and needs no notice of it.
    bool m_broughtUpByLine = false;
    // Across reconnections: which kept lines were shown.
    chat::KeptLines m_keptLines;
    chat::RoomPast m_roomPast;
    QString m_host;
    quint16 m_port = 0;
    // The user connected, and has not disconnected since.
    bool m_keepConnected = false;
    // An attempt of the program's own: its lines are shown only if it
    // succeeds, and its failure is no message box.
    bool m_ownAttempt = false;
    QStringList m_attemptLines;

    SettingsFields m_fields;
    TForm7 *m_sounds = nullptr;
    AutoShowChoice m_autoShow;
    bool m_closed = false;
    bool m_playersScheduled = false;
};
