/*
 * Builds the chat's main window and joins its widgets, menus, tray icon and timers to one
 * chat::Connection. A received message passes m_keptLines, chat::interpret() and m_roomPast before
 * it reaches the transcript, the user list or a reply; typed text goes through chat::compose() to
 * the connection. Three flags steer reconnecting: m_keepConnected is set once a connection stands,
 * m_ownAttempt marks the tries the program makes by itself, and m_closed stops both for good. The
 * settings controls in m_fields, m_sounds and m_autoShow may be null, so handlers test for that
 * before they read them.
 */
#include "mainwindow.h"

#include "chatannouncer.h"
#include "desktopnotices.h"
#include "pictures.h"

#include "chat/porttext.h"
#include "chat/protocol.h"
#include "wire/overloaded.h"
#include "chat/sending.h"
#include "chat/servertrust.h"
#include "chat/swearguard.h"
#include "chat/userorder.h"
#include "platform/accessibility.h"
#include "platform/autostart.h"
#include "wire/codec.h"
#include "wire/tlsidentity.h"
#include "platform/colors.h"
#include "platform/dialogs.h"
#include "platform/failure.h"
#include "platform/fonts.h"
#include "platform/lanprobe.h"
#include "platform/messageboxes.h"
#include "platform/paths.h"
#include "platform/printing.h"
#include "platform/readonlyedit.h"
#include "platform/textfilter.h"
#include "platform/textfiles.h"

#include <QGuiApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMouseEvent>
#include <QScreen>

#include <limits>
#include <utility>
#include <variant>

using platform::SystemColor;
using platform::systemColor;

namespace {


using platform::windowsFont;
using Picture = shell::pictures::MenuPicture;

// Sets the roles for frames and labels (Window, WindowText) and those for lists and edits (Base,
// Text) alike, so one call suits either kind. Without the auto-fill a plain child widget would
// show its parent's background.
void setColors(QWidget *widget, const QColor &background, const QColor &text)
{
    QPalette pal = widget->palette();
    pal.setColor(QPalette::Window, background);
    pal.setColor(QPalette::Base, background);
    pal.setColor(QPalette::WindowText, text);
    pal.setColor(QPalette::Text, text);
    widget->setPalette(pal);
    widget->setAutoFillBackground(true);
}

constexpr auto caption = u"Чат сети Vortenix v1.8";
constexpr auto userIconPath = u"Data\\1.bmp";
constexpr auto printCopyPath = u"Log\\log.txt";
constexpr auto onlineCaption = u"Online";
// This path and pinsFile go through platform::runtimePath() in encryptionFor() before they are
// used.
constexpr auto identityPath = u"data\\identity.pem";
constexpr auto pinsFile = u"data\\servers.dat";
constexpr auto offlineCaption = u"Offline";

} // namespace

// The order of the build steps matters: the layout makes mpDisplay, which buildPlayers() needs,
// and the widgets, timers and tray icon have to exist before connectHandlers() connects them.
// m_announcer is made before any signal that uses it is connected.
TForm1::TForm1(QWidget *parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    , ClientSocket1(new chat::Connection(this))
    , m_reconnect(new chat::Reconnector(this))
{
    setWindowTitle(QString::fromUtf16(caption));
    buildLayout();
    m_announcer = new shell::ChatAnnouncer(this);
    // Asked again at each line, so a change of the setting counts at once. Until m_sounds is set,
    // notices are on.
    m_desktopNotices = new shell::DesktopNotices(this, [this] { return !m_sounds || m_sounds->notify->isChecked(); });
    // A file that cannot be opened ends start-up here, before the tray icon.
    buildPlayers();
    buildMenus();
    // The window keeps the size of its content: 563 x 363 with the frame.
    setFixedSize(centralWidget()->width(), centralWidget()->height() + menuBar()->sizeHint().height());
    // Without a primary screen the window stays where the system puts it.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    R = new QTextDocument(this);
    buildTimers();
    buildTray();
    connectHandlers();
}

TForm1::~TForm1()
{
    // The connection goes down with the window; nothing may report into a
    // half-destroyed window.
    ClientSocket1->disconnect(this);
    ClientSocket1->close();
    // The players go before the widgets their video is drawn in.
    qDeleteAll(players());
}

// Everything made by `every` runs from here on. `block` only gets its interval: Timer4Timer()
// starts it when a forbidden text is found.
void TForm1::buildTimers()
{
    const auto every = [this](int ms) {
        auto *timer = new QTimer(this);
        timer->setInterval(ms);
        timer->start();
        return timer;
    };
    Timer1 = every(1000);
    Timer2 = every(1000);
    Timer3 = every(1000);
    Timer4 = every(chat::guardInterval);
    block = new QTimer(this);
    block->setInterval(chat::blockDuration);
    connect(Timer2, &QTimer::timeout, this, platform::guarded(this, &TForm1::Timer2Timer));
    connect(Timer3, &QTimer::timeout, this, platform::guarded(this, &TForm1::Timer3Timer));
    connect(Timer4, &QTimer::timeout, this, platform::guarded(this, &TForm1::Timer4Timer));
    connect(block, &QTimer::timeout, this, platform::guarded(this, &TForm1::blockTimer));
}

// Only mp has a picture to show and so gets a display widget; the others are sounds. mp2 belongs
// to the user list, type1 to typing, and the rest are the message sounds that playMessageSound()
// picks from.
void TForm1::buildPlayers()
{
    mp = new platform::MediaPlayer(QStringLiteral("Data\\ICQworking.avi"), mpDisplay, this);
    mp1 = new platform::MediaPlayer(QStringLiteral("Data\\Global.wav"), nullptr, this);
    mp2 = new platform::MediaPlayer(QStringLiteral("Data\\Online.wav"), nullptr, this);
    mp3 = new platform::MediaPlayer(QStringLiteral("Data\\1.wav"), nullptr, this);
    mp4 = new platform::MediaPlayer(QStringLiteral("Data\\2.wav"), nullptr, this);
    mp5 = new platform::MediaPlayer(QStringLiteral("Data\\3.wav"), nullptr, this);
    mp6 = new platform::MediaPlayer(QStringLiteral("Data\\4.wav"), nullptr, this);
    type1 = new platform::MediaPlayer(QStringLiteral("Data\\type.wav"), nullptr, this);
}

void TForm1::paintEvent(QPaintEvent *event)
{
    QMainWindow::paintEvent(event);
    // The players are prepared a moment after the window is first on screen,
    // so the first paint does not wait for them and the first sound does
    // not either.
    if (!m_playersScheduled) {
        // Set before the timer is started, so further paints within the 300 ms do not schedule the
        // players again. With `this` as its context the call is dropped if the window goes first.
        m_playersScheduled = true;
        QTimer::singleShot(300, this, &TForm1::preparePlayers);
    }
}

// The one list that both preparePlayers() and the destructor go through: a player left out would
// be neither prepared ahead of its first use nor deleted before the widgets.
QList<platform::MediaPlayer *> TForm1::players() const
{
    return {mp, mp1, mp2, mp3, mp4, mp5, mp6, type1};
}

void TForm1::preparePlayers()
{
    for (platform::MediaPlayer *player : players())
        player->prepare();
}

// Reads windowTitle(), so the title has to be set earlier, as the constructor does. The icon is
// added last, when the menu and the handlers are ready for its events.
void TForm1::buildTray()
{
    // FormCreate: the tray icon lives from here to the end of the program.
    const QIcon icon = shell::pictures::programIcon();
    setWindowIcon(icon);
    trayIcon = new platform::TrayIcon(icon, windowTitle(), this);
    PopupMenu1 = new QMenu(this);
    trayExitAction = PopupMenu1->addAction(QStringLiteral("Выход"));
    trayAboutAction = PopupMenu1->addAction(QStringLiteral("О программе"));
    trayRestoreAction = PopupMenu1->addAction(QStringLiteral("Развернуть"));
    // QMenu chooses an entry on the release of any button; the tray menu's
    // entries are chosen with the left button only.
    PopupMenu1->installEventFilter(this);
    connect(trayIcon, &platform::TrayIcon::mouseEvent, this, platform::guarded(this, &TForm1::TrayCallback));
    connect(trayExitAction, &QAction::triggered, this, platform::guarded(this, &TForm1::FormClose));
    connect(trayRestoreAction, &QAction::triggered, this, platform::guarded(this, &TForm1::RestoreClick));
    trayIcon->add();
}

// Signals go to member functions, while keys in Edit1 and double-clicks on lan2 and Panel3 come
// through eventFilter(). The widgets, the timers and the tray icon must all exist by now.
void TForm1::connectHandlers()
{
    connect(BitBtn1, &QPushButton::clicked, this, platform::guarded(this, &TForm1::BitBtn1Click));
    Edit1->installEventFilter(this);
    lan2->installEventFilter(this);
    Panel3->installEventFilter(this);
    connect(Memo1, &shell::TranscriptView::doubleClicked, this, &TForm1::hideMainWindow);
    connect(Memo1, &shell::TranscriptView::changed, this, platform::guarded(this, &TForm1::Memo1Change));

    connect(ClientSocket1, &chat::Connection::lookup, this, platform::guarded(this, &TForm1::ClientSocket1Lookup));
    connect(ClientSocket1, &chat::Connection::connecting, this,
            platform::guarded(this, &TForm1::ClientSocket1Connecting));
    connect(ClientSocket1, &chat::Connection::connected, this, platform::guarded(this, &TForm1::ClientSocket1Connect));
    connect(ClientSocket1, &chat::Connection::disconnected, this,
            platform::guarded(this, &TForm1::ClientSocket1Disconnect));
    connect(ClientSocket1, &chat::Connection::errorLine, this, platform::guarded(this, &TForm1::ClientSocket1Error));
    connect(ClientSocket1, &chat::Connection::read, this, platform::guarded(this, &TForm1::ClientSocket1Read));
    // The line is shown and spoken when the trying starts; the single attempts after it stay
    // silent, because their lines are held back in m_attemptLines.
    connect(m_reconnect, &chat::Reconnector::startedTrying, this,
            [this] {
                insertTranscriptLine(QString::fromUtf16(chat::reconnectingLine));
                m_announcer->noticeArrived(QString::fromUtf16(chat::reconnectingLine));
            });
    connect(m_reconnect, &chat::Reconnector::attempt, this, &TForm1::attemptAgain);
    // Inserted at once even during an attempt of the program's own, unlike the lookup and
    // connecting lines, which wait until that attempt succeeds.
    connect(ClientSocket1, &chat::Connection::encrypted, this, [this](const QByteArray &digest) {
        insertTranscriptLine(chat::encryptedLine(wire::shortFingerprint(digest)));
    });
    connect(ClientSocket1, &chat::Connection::tlsFailed, this, [this](const QString &why) {
        // Said only for a connect the user asked for; otherwise each failed retry would add
        // another line to the transcript.
        if (!m_ownAttempt)
            insertTranscriptLine(chat::tlsFailureLine(why));
    });
    connect(ClientSocket1, &chat::Connection::tlsBroken, this,
            [this](const QString &why) { insertTranscriptLine(chat::tlsBrokenLine(why)); });
    // A server whose key is not trusted is not tried again by itself.
    connect(ClientSocket1, &chat::Connection::untrusted, this, [this] {
        // Cleared as well as stopping the reconnector: a disconnect or error reported after this
        // reaches connectionLost(), which would otherwise start the trying anew.
        m_keepConnected = false;
        m_reconnect->stop();
        insertTranscriptLine(chat::untrustedLine());
    });
}

// Places each control at fixed pixels in a client area of 555 x 309. The parts fill it exactly:
// the transcript and Panel2 share the width (421 + 134 = 555), and the strip Panel3 lies below
// them (263 + 46 = 309). Changing one size means changing its neighbours too.
void TForm1::buildLayout()
{
    setFont(windowsFont(QStringLiteral("MS Sans Serif"), 11));
    QPalette windowPalette = palette();
    windowPalette.setColor(QPalette::Window, systemColor(SystemColor::BtnFace));
    windowPalette.setColor(QPalette::WindowText, systemColor(SystemColor::BtnText));
    setPalette(windowPalette);
    setAutoFillBackground(true);

    auto *client = new QWidget(this);
    client->setFixedSize(555, 309);
    setCentralWidget(client);

    Memo1 = new shell::TranscriptView(client);
    Memo1->setGeometry(0, 0, 421, 263);
    Memo1->setFont(windowsFont(QStringLiteral("Courier New"), 13, true));
    Memo1->setColors(systemColor(SystemColor::AppWorkSpace), Qt::white);
    Memo1->setAccessibleName(QStringLiteral("Сообщения чата"));

    Panel2 = new QFrame(client);
    platform::reportAs(Panel2, platform::AccessibleKind::Panel);
    Panel2->setGeometry(421, 0, 134, 263);
    Panel2->setFrameShape(QFrame::Panel);
    Panel2->setFrameShadow(QFrame::Raised);
    setColors(Panel2, systemColor(SystemColor::AppWorkSpace), Qt::black);

    Label1 = new QLabel(QStringLiteral("Чатовцы:"), Panel2);
    Label1->setGeometry(1, 1, 132, 14);
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label1->setFont(windowsFont(QStringLiteral("Arial"), 11, true, true));

    ListBox1 = new shell::UserListBox(Panel2);
    ListBox1->setGeometry(1, 15, 132, 224);
    ListBox1->setFont(windowsFont(QStringLiteral("Comic Sans MS"), 13, true));
    setColors(ListBox1, systemColor(SystemColor::AppWorkSpace), QColor(0xC0, 0xC0, 0xC0));
    ListBox1->setAccessibleName(QStringLiteral("Чатовцы"));

    CheckBox1 = new QCheckBox(QStringLiteral("В приват"), Panel2);
    CheckBox1->setGeometry(2, 237, 65, 25);
    QPalette checkPalette = CheckBox1->palette();
    checkPalette.setColor(QPalette::WindowText, Qt::black);
    CheckBox1->setPalette(checkPalette);

    // Timer2Timer() writes the time on this button, and BitBtn1Click() reads it back for the
    // message.
    Button1 = new QPushButton(Panel2);
    Button1->setGeometry(75, 242, 57, 17);
    // Its name is the time it shows; what it does goes in the description.
    Button1->setAccessibleDescription(QStringLiteral("Календарь"));

    Panel3 = new QFrame(client);
    platform::reportAs(Panel3, platform::AccessibleKind::Panel);
    Panel3->setGeometry(0, 263, 555, 46);
    Panel3->setFrameShape(QFrame::Panel);
    Panel3->setFrameShadow(QFrame::Raised);

    mpDisplay = new QWidget(Panel3);
    mpDisplay->setGeometry(4, 6, 29, 33);
    mpDisplay->setAccessibleName(QStringLiteral("Анимация набора"));

    Edit1 = new QLineEdit(Panel3);
    platform::keepReadOnlyText(Edit1);
    Edit1->setGeometry(40, 11, 361, 23);
    Edit1->setFont(windowsFont(QStringLiteral("Arial"), 12, true));
    QPalette editPalette = Edit1->palette();
    editPalette.setColor(QPalette::Text, QColor(0x00, 0x00, 0x80));
    Edit1->setPalette(editPalette);
    Edit1->setCursor(Qt::IBeamCursor);
    Edit1->setAccessibleName(QStringLiteral("Сообщение"));
    platform::restrictToWindows1251(Edit1);
    // A line of any length: QLineEdit's own limit would cut a long paste
    // without a word, and send what is left.
    Edit1->setMaxLength(std::numeric_limits<int>::max());

    BitBtn1 = new QPushButton(Panel3);
    BitBtn1->setGeometry(406, 6, 41, 33);
    BitBtn1->setIcon(shell::pictures::sendButton());
    BitBtn1->setIconSize(QSize(30, 26));
    BitBtn1->setAccessibleName(QStringLiteral("Отправить"));

    BitBtn2 = new QPushButton(Panel3);
    BitBtn2->setGeometry(452, 6, 49, 33);
    BitBtn2->setToolTip(QStringLiteral("Новости"));
    BitBtn2->setIcon(shell::pictures::newsButton());
    BitBtn2->setIconSize(QSize(36, 26));
    BitBtn2->setAccessibleName(QStringLiteral("Новости"));

    lan1 = new QLabel(Panel3);
    lan1->setGeometry(516, 6, 33, 33);
    lan1->setPixmap(shell::pictures::lanOffline());
    lan1->setAccessibleName(QStringLiteral("Локальная сеть недоступна"));
    // Lies exactly over lan1; Timer3Timer() shows one of the two. Hidden at first, so the network
    // counts as unavailable until the first tick.
    lan2 = new QLabel(Panel3);
    lan2->setGeometry(516, 6, 33, 33);
    lan2->setPixmap(shell::pictures::lanOnline());
    lan2->setAccessibleName(QStringLiteral("Локальная сеть доступна"));
    lan2->hide();

    // Each call links just one pair, so the calls form a chain and their order matters; a control
    // added between two others needs both its links set.
    setTabOrder(ListBox1, CheckBox1);
    setTabOrder(CheckBox1, Button1);
    setTabOrder(Button1, Edit1);
    setTabOrder(Edit1, BitBtn1);
    setTabOrder(BitBtn1, BitBtn2);
    setTabOrder(BitBtn2, Memo1);
    ListBox1->setFocus();
}

// Makes the menus and connects the entries this window handles by itself. Exit here, the tray's
// exit and closing the window all end in FormClose(), which acts only once.
void TForm1::buildMenus()
{
    QMenuBar *bar = menuBar();
    fileMenu = bar->addMenu(QStringLiteral("Файл"));
    using shell::pictures::menu;
    connectAction = fileMenu->addAction(menu(Picture::Connect), QStringLiteral("Connect"));
    disconnectAction = fileMenu->addAction(menu(Picture::Disconnect), QStringLiteral("Disconnect"));
    saveAction = fileMenu->addAction(menu(Picture::Save), QStringLiteral("Сохранить"));
    printAction = fileMenu->addAction(menu(Picture::Print), QStringLiteral("Печать"));
    exitAction = fileMenu->addAction(menu(Picture::Exit), QStringLiteral("Выход"));
    exitAction->setShortcut(Qt::Key_F10);

    settingsMenu = bar->addMenu(QStringLiteral("Настройка"));
    autopilotAction = settingsMenu->addAction(menu(Picture::Autopilot), QStringLiteral("Автопилот"));
    addressAction = settingsMenu->addAction(menu(Picture::Address), QStringLiteral("IP-адрес"));
    nickAction = settingsMenu->addAction(menu(Picture::Nick), QStringLiteral("Ник"));
    soundAction = settingsMenu->addAction(menu(Picture::Sound), QStringLiteral("Звук"));
    autostartAction = settingsMenu->addAction(menu(Picture::Autostart), QStringLiteral("Автозапуск"));
    // A radio-style entry that is never shown checked.
    autostartAction->setCheckable(false);

    editMenu = bar->addMenu(QStringLiteral("Правка"));
    clearAction = editMenu->addAction(menu(Picture::Clear), QStringLiteral("Отчистить"));
    clearAction->setShortcut(Qt::Key_F8);
    colorsAction = editMenu->addAction(menu(Picture::Colors), QStringLiteral("Цвета"));
    sendFileAction = editMenu->addAction(menu(Picture::SendFile), QStringLiteral("Послать файл"));
    sendFileAction->setEnabled(false);
    notebookAction = editMenu->addAction(menu(Picture::Notebook), QStringLiteral("Зап.книжка"));

    helpMenu = bar->addMenu(QStringLiteral("Help"));
    aboutAction = helpMenu->addAction(menu(Picture::About), QStringLiteral("О чате"));
    aboutAction->setShortcut(Qt::Key_F1);

    connect(connectAction, &QAction::triggered, this, platform::guarded(this, &TForm1::ConnectClick));
    connect(disconnectAction, &QAction::triggered, this, platform::guarded(this, &TForm1::DisconnectClick));
    connect(autostartAction, &QAction::triggered, this, platform::guarded(this, &TForm1::AutostartClick));
    connect(exitAction, &QAction::triggered, this, platform::guarded(this, &TForm1::FormClose));
    connect(clearAction, &QAction::triggered, this, platform::guarded(this, &TForm1::ClearClick));
    connect(saveAction, &QAction::triggered, this, platform::guarded(this, &TForm1::SaveClick));
    connect(printAction, &QAction::triggered, this, platform::guarded(this, &TForm1::PrintClick));
}

void TForm1::setTranscriptColors(const QColor &background, const QColor &text)
{
    Memo1->setColors(background, text);
}

// Ends whatever connection or attempt there is and starts a new one from the settings.
// m_keepConnected stays false until ClientSocket1Connect(), so a first connect that fails is not
// retried.
void TForm1::ConnectClick()
{
    // The user decides now: no attempt of the program's own goes on.
    m_keepConnected = false;
    m_reconnect->stop();
    m_ownAttempt = false;
    ClientSocket1->setQuiet(false);
    Memo1->clear();
    // A control not there counts as empty text. All three are read again at each connect, so later
    // edits of the settings do not touch a running connection.
    const QString host = m_fields.address ? m_fields.address->text() : QString();
    const QString portText = m_fields.port ? m_fields.port->text() : QString();
    CurrentNick = m_fields.nick ? m_fields.nick->text() : QString();
    ClientSocket1->close();
    const std::optional<quint16> port = chat::parsePortText(portText);
    // By now the transcript is cleared and the old connection closed, so a bad port leaves the
    // user disconnected. m_host and m_port still hold the last valid pair.
    if (!port)
        throw platform::Failure(chat::notAnIntegerText(portText));
    // Kept for attemptAgain(), which reconnects to this place whatever the settings say by then.
    m_host = host;
    m_port = *port;
    // encryptionFor() may ask the user, and throws when it gets no encryption; nothing has been
    // opened then. An unchecked or absent box passes std::nullopt instead.
    ClientSocket1->setEncryption(m_fields.tls && m_fields.tls->isChecked() ? encryptionFor(host, *port) : std::nullopt);
    ClientSocket1->open(host, *port);
    // Shown as soon as the attempt starts, not when it succeeds; ClientSocket1Error() and
    // ClientSocket1Disconnect() set it back.
    Label1->setText(QString::fromUtf16(onlineCaption));
    if (m_sounds)
        m_sounds->r1->setChecked(true);
}

void TForm1::DisconnectClick()
{
    m_keepConnected = false;
    m_reconnect->stop();
    // An attempt of the program's own is not established yet, so the return below would skip it;
    // it has to be closed here. The flag also stays set between two tries, and then this clears
    // it.
    if (m_ownAttempt) {
        m_ownAttempt = false;
        ClientSocket1->setQuiet(false);
        ClientSocket1->close();
    }
    if (!ClientSocket1->isEstablished())
        return;
    Label1->setText(QString::fromUtf16(offlineCaption));
    ClientSocket1->close();
    // Cleared together, so that the list on the screen and the one the announcer compares with
    // stay in step.
    ListBox1->users()->clear();
    m_announcer->usersForgotten();
}

void TForm1::AutostartClick()
{
    platform::writeAutostartEntry();
}

// Sends what is in the input line, for the button, for Enter and for the announcement of
// Timer4Timer(). chat::compose() decides between two refusals, each shown to the user, and a
// chat::Post. The time given to it is the text on Button1, so a message carries the clock as last
// drawn.
void TForm1::BitBtn1Click()
{
    const chat::Outgoing outgoing = chat::compose({Edit1->text(), CheckBox1->isChecked(), ListBox1->selectedName(),
                                                   CurrentNick, Button1->text()});
    if (std::holds_alternative<chat::RefuseEmptyLine>(outgoing))
        return platform::showConfirm(QString::fromUtf16(chat::emptyLineText));
    if (std::holds_alternative<chat::RefuseNoRecipient>(outgoing))
        return platform::showPlain(QString::fromUtf16(chat::noRecipientText));
    // With no connection nothing can be sent, so the text stays for later
    // instead of vanishing as if it had gone out.
    if (!ClientSocket1->isEstablished())
        return;
    // A failed send throws and leaves the text and the focus as they are.
    ClientSocket1->send(std::get<chat::Post>(outgoing).message);
    Edit1->clear();
    Edit1->setFocus();
}

// Called from eventFilter() before Edit1 itself sees the key, so Enter sends the text as it
// stands. The animation plays for every key, blocked or not.
void TForm1::Edit1KeyDown(int key)
{
    // While blocked the input line is read-only and Enter sends nothing.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !Edit1->isReadOnly())
        platform::runGuarded([this] { BitBtn1Click(); });
    playActivityAnimation();
}

// Called for keys that carry text, so Shift alone makes no sound.
void TForm1::Edit1KeyPress()
{
    if (m_sounds && m_sounds->vvod->isChecked())
        type1->play();
}

void TForm1::playActivityAnimation()
{
    mp->play();
}

// Looks at the input line at each tick, while the user is still typing, not when a line is sent. A
// forbidden text is replaced by the announcement, which is sent, and then the input is locked
// until blockTimer().
void TForm1::Timer4Timer()
{
    if (!chat::isForbidden(Edit1->text()))
        return;
    Edit1->clear();
    Edit1->setText(QString::fromUtf16(chat::blockAnnouncement));
    // The announcement goes out like a typed line; a send that fails throws
    // here, and then no block follows.
    BitBtn1Click();
    // Only a throw keeps the block off. When BitBtn1Click() merely returns, as it does with no
    // connection, the block follows all the same.
    BitBtn1->setEnabled(false);
    // The notice is written just before the line turns read-only: from then
    // on nothing changes it, a screen reader included.
    Edit1->setText(QString::fromUtf16(chat::blockNotice));
    Edit1->setReadOnly(true);
    // `block` may still be ticking from an earlier block; start() begins the interval anew, so
    // this block lasts its full time and not just what was left.
    block->start();
}

// Unlocks the line but does not clear it: the notice stays there until the user changes it.
void TForm1::blockTimer()
{
    // Left running: its later ticks while free change nothing.
    Edit1->setReadOnly(false);
    BitBtn1->setEnabled(true);
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    // Returning true swallows the release, so the menu does not see it and chooses nothing; a left
    // release goes on to it.
    if (watched == PopupMenu1 && event->type() == QEvent::MouseButtonRelease)
        return static_cast<QMouseEvent *>(event)->button() != Qt::LeftButton;
    // Every key-down counts, auto-repeats of a held key included; a key that
    // produces a character (Enter and Backspace too) also types.
    if (watched == Edit1 && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Enter runs both handlers, since its text is a carriage return: the line is sent, then
        // the typing sound plays. The event still goes on to Edit1 afterwards.
        Edit1KeyDown(key->key());
        if (!key->text().isEmpty())
            Edit1KeyPress();
    }
    else if (watched == lan2 && event->type() == QEvent::MouseButtonDblClick)
        platform::runGuarded([this] { lan2DblClick(); });
    else if (watched == Panel3 && event->type() == QEvent::MouseButtonDblClick) {
        // A double-click that a control in the strip left unhandled (the LAN
        // pictures, the animation area) reaches the strip as well; only one
        // aimed at the strip itself hides the window.
        if (!Panel3->childAt(static_cast<QMouseEvent *>(event)->position().toPoint()))
            hideMainWindow();
    }
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // Every close request of the main window ends the program.
    FormClose();
    event->accept();
}

void TForm1::FormClose()
{
    if (m_closed)
        return;
    // Set first, because the steps below emit signals that can lead back here or into
    // connectionLost(); both then return at once. With m_keepConnected false as well, the close()
    // below does not count as a lost connection.
    m_closed = true;
    m_keepConnected = false;
    m_reconnect->stop();
    ClientSocket1->close();
    trayIcon->remove();
    emit programEnding();
}

void TForm1::hideMainWindow()
{
    // Into the tray only while our icon is there to bring the window back.
    if (trayIcon->isDocked())
        hide();
    else
        showMinimized();
}

void TForm1::showMainWindow()
{
    // Enabled or not stays as it is: during the splash this shows a
    // disabled window.
    if (isMinimized())
        showNormal();
    else
        show();
}

void TForm1::RestoreClick()
{
    if (!isShownOnScreen())
        showMainWindow();
}

void TForm1::TrayCallback(int event, const QPoint &cursor)
{
    // Only the right button opens the menu; left clicks and double-clicks
    // do nothing.
    if (event == platform::TrayRightButtonDown)
        PopupMenu1->popup(cursor);
}

// Runs whenever the transcript reports a change, so the program's own lines can bring up the
// window and play the sound just as chat lines do.
void TForm1::Memo1Change()
{
    // Without the settings the window always comes up; with them, only if anyMessage is checked
    // and noReaction is not. Only anyMessage is tested for null, so the two must be set together.
    const bool showOnMessage = !m_autoShow.anyMessage
                               || (m_autoShow.anyMessage->isChecked() && !m_autoShow.noReaction->isChecked());
    if (showOnMessage && !isShownOnScreen()) {
        showMainWindow();
        // Tells ClientSocket1Read() that this very line brought the window up, so that no desktop
        // notice follows.
        m_broughtUpByLine = true;
    }
    playMessageSound();
}

void TForm1::playMessageSound()
{
    if (!m_sounds)
        return;
    // messageSound() is an index into this array and has to stay below 5; a negative value means
    // silence. For example, 2 picks mp4, which plays "Data\2.wav".
    platform::MediaPlayer *const messageSounds[] = {mp1, mp3, mp4, mp5, mp6};
    if (const int chosen = m_sounds->messageSound(); chosen >= 0)
        messageSounds[chosen]->play();
}

void TForm1::Timer2Timer()
{
    Button1->setText(chat::clockText(QTime::currentTime()));
}

void TForm1::Timer3Timer()
{
    // One answer drives both pictures, so exactly one of them is visible after each tick.
    const bool offline = platform::isOffline();
    lan1->setVisible(offline);
    lan2->setVisible(!offline);
}

void TForm1::lan2DblClick()
{
    platform::showConfirm(QStringLiteral("Соединение с локальной сетью установленно!"));
}

void TForm1::ClearClick()
{
    Memo1->clear();
}

void TForm1::SaveClick()
{
    // No name means the user cancelled the dialog, and nothing is written.
    const std::optional<QString> file = platform::dialogs().saveFileName(this, QStringLiteral("*.txt"));
    if (!file)
        return;
    platform::writeLinesFile(*file, platform::linesAsWindows1251(Memo1->lines()), *file);
}

void TForm1::PrintClick()
{
    // Printed as plain text in the window's own font, not the transcript's.
    platform::printThroughCopy(*R, QString::fromUtf16(printCopyPath),
                               platform::linesAsWindows1251(Memo1->lines()), font(), this);
}

// During an attempt of the program's own the line is kept in m_attemptLines. It is shown if the
// attempt succeeds and dropped if it fails, so an hour of failed tries leaves no trail in the
// transcript.
void TForm1::ClientSocket1Lookup()
{
    if (m_ownAttempt)
        return m_attemptLines.append(QString::fromUtf16(chat::lookupLine));
    insertTranscriptLine(QString::fromUtf16(chat::lookupLine));
}

void TForm1::ClientSocket1Connecting()
{
    if (m_ownAttempt)
        return m_attemptLines.append(QString::fromUtf16(chat::connectingLine));
    insertTranscriptLine(QString::fromUtf16(chat::connectingLine));
}

void TForm1::ClientSocket1Connect()
{
    if (m_ownAttempt) {
        // Back: the attempt's lines as any connect shows them.
        m_ownAttempt = false;
        ClientSocket1->setQuiet(false);
        m_reconnect->back();
        // std::exchange() empties the list before the first line is inserted, so the lines come
        // out once, in the order they were kept, and ahead of the connected line.
        for (const QString &line : std::exchange(m_attemptLines, {}))
            insertTranscriptLine(line);
        Label1->setText(QString::fromUtf16(onlineCaption));
    }
    // The only place that sets it: from here on a loss is followed by attempts to come back.
    m_keepConnected = true;
    insertTranscriptLine(QString::fromUtf16(chat::connectedLine));
}

// For an attempt of the program's own nothing is shown: the loss that started the attempts has
// already been reported and the label already says offline.
void TForm1::ClientSocket1Disconnect()
{
    if (m_ownAttempt)
        return connectionLost();
    insertTranscriptLine(QString::fromUtf16(chat::disconnectedLine));
    Label1->setText(QString::fromUtf16(offlineCaption));
    connectionLost();
}

void TForm1::ClientSocket1Error(int code)
{
    if (m_ownAttempt)
        return connectionLost();
    insertTranscriptLine(chat::socketErrorLine(code));
    // Every error leaves no connection behind, so nothing may claim one.
    Label1->setText(QString::fromUtf16(offlineCaption));
    connectionLost();
}

// Common end of disconnects and errors, both after a live connection and after a failed retry.
// m_ownAttempt is left as it is, so after a failed retry it stays set until the next success or
// the user's own choice.
void TForm1::connectionLost()
{
    // Only a connection that was there, and that the user did not end. A
    // chat that silently stays away after its server restarts loses what
    // the user writes next.
    if (!m_keepConnected || m_closed || ClientSocket1->isEstablished())
        return;
    m_attemptLines.clear();
    m_reconnect->lost();
}

void TForm1::attemptAgain()
{
    // Checked again, since the user may have disconnected or closed the window between the loss
    // and this attempt.
    if (!m_keepConnected || m_closed)
        return;
    m_ownAttempt = true;
    m_attemptLines.clear();
    // Undone in ClientSocket1Connect(), ConnectClick() and DisconnectClick(), each time together
    // with m_ownAttempt; the two have to change as a pair.
    ClientSocket1->setQuiet(true);
    // encryptionFor() is not run for a retry, so no question of trust comes up through it while
    // the user is elsewhere.
    ClientSocket1->open(m_host, m_port);
}

// Gets the encryption for this server, or throws with the problem as its text; it does not return
// an empty value. The plain connection is chosen in ConnectClick() without calling this.
std::optional<chat::Connection::Encryption> TForm1::encryptionFor(const QString &host, quint16 port)
{
    // Nothing is online while the user decides whom to trust.
    const auto ask = [this](const QString &question) {
        Label1->setText(QString::fromUtf16(offlineCaption));
        // After a "no" the label stays offline, which fits what follows if no encryption comes of
        // it: the throw below skips the open() in ConnectClick().
        const bool yes = platform::askYesNo(question);
        if (yes)
            Label1->setText(QString::fromUtf16(onlineCaption));
        return yes;
    };
    QString problem;
    std::optional<chat::Connection::Encryption> encryption = chat::serverEncryption(
        chat::serverPlace(host, port), platform::runtimePath(QString::fromUtf16(identityPath)),
        platform::runtimePath(QString::fromUtf16(pinsFile)), chat::officePinsPath(), ask, platform::reportError, &problem);
    if (!encryption)
        throw platform::Failure(problem);
    return encryption;
}

// Sorts each message in three stages: m_keptLines may drop it, m_roomPast tells lines of the past
// from live ones, and what is left is handled by its kind. The two filters keep state, so each
// message should pass through them once and in the order it came.
void TForm1::ClientSocket1Read(const QByteArray &message)
{
    if (!m_keptLines.take(message))
        return;
    const chat::Incoming incoming = chat::interpret(message, CurrentNick);
    switch (m_roomPast.take(message)) {
    case chat::RoomPast::Is::Copy:
        return;
    // A heading message is itself the first past line: the heading is inserted, then the
    // fall-through inserts the line's own text. Past lines skip the announcer and the notices,
    // which get one summary from pastArrived() instead.
    case chat::RoomPast::Is::Heading:
        Memo1->insertPastLine(chat::pastHeading(m_roomPast.count()));
        [[fallthrough]];
    case chat::RoomPast::Is::Past:
        if (const auto *line = std::get_if<chat::ShowLine>(&incoming))
            Memo1->insertPastLine(line->text);
        return;
    case chat::RoomPast::Is::AsEver:
        break;
    }
    // Runs with the first message after the past, before that message is handled, so the summary
    // comes ahead of the live line. A count of 0 means there is nothing to report.
    if (const int past = m_roomPast.takeEnded(); past > 0)
        pastArrived(past);
    std::visit(wire::overloaded{
                   [&](const chat::ReplaceUsers &u) { replaceUserList(u.names); },
                   [&](const chat::ShowLine &l) {
                       // Before the line may bring the window up itself.
                       const bool away = m_desktopNotices->windowAway();
                       // Has to be cleared before insertLine(), since the transcript's change
                       // signal runs Memo1Change(), which may set it; cleared later, the answer
                       // would be lost.
                       m_broughtUpByLine = false;
                       Memo1->insertLine(l.text);
                       m_roomPast.shownLive(l);
                       m_announcer->lineArrived(l, CurrentNick);
                       // If the window was hidden and the line brought it up, `away` is true but
                       // the flag is too, so no notice is shown. If it was hidden and stayed so,
                       // the notice goes out.
                       m_desktopNotices->lineArrived(l, CurrentNick, away && !m_broughtUpByLine);
                   },
                   [&](const chat::AnswerNick &n) { ClientSocket1->send(n.reply); },
                   [](const chat::Ignore &) {},
               },
               incoming);
}

// One summary and one sound stand for all the past lines together, however many there were.
void TForm1::pastArrived(int lines)
{
    const QString summary = chat::pastSummary(lines);
    m_desktopNotices->pastArrived(summary);
    m_announcer->noticeArrived(summary);
    playMessageSound();
}

// For the program's own lines: they go to the transcript only, not to m_roomPast, the announcer or
// the desktop notices. A caller that wants one spoken calls noticeArrived() as well.
void TForm1::insertTranscriptLine(const QString &line)
{
    Memo1->insertLine(line);
}

void TForm1::replaceUserList(const QStringList &names)
{
    // The icon comes first: a missing or broken file leaves the old list.
    const QPixmap icon = shell::loadUserIcon(QString::fromUtf16(userIconPath));
    mp2->play();
    // The same sorted list goes to the list box and to the announcer, so both work from the same
    // names in the same order.
    const QStringList sorted = chat::sortedUserNames(names);
    ListBox1->users()->replace(sorted, icon);
    m_announcer->usersReplaced(sorted);
}
