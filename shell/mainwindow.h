#pragma once

#include "transcriptview.h"
#include "userlist.h"

#include "chat/connection.h"
#include "platform/tray.h"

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
    };
    void bindSettingsFields(const SettingsFields &fields) { m_fields = fields; }

    void setTranscriptColors(const QColor &background, const QColor &text);

    // Controls.
    QFrame *Panel2;
    QLabel *Label1;
    shell::UserListBox *ListBox1;
    QCheckBox *CheckBox1;
    QPushButton *Button1;
    QFrame *Panel3;
    QWidget *mp;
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

signals:
    // FormClose has run: the program ends now.
    void programEnding();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildLayout();
    void buildTimers();
    void buildTray();
    void connectHandlers();
    void playActivityAnimation();
    void buildMenus();
    void insertTranscriptLine(const QString &line);
    void replaceUserList(const QStringList &names);

    SettingsFields m_fields;
    bool m_closed = false;
};
