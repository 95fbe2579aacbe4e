#include "mainwindow.h"

#include "chat/porttext.h"
#include "chat/protocol.h"
#include "chat/userorder.h"
#include "platform/autostart.h"
#include "platform/colors.h"
#include "platform/failure.h"

#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>

#include <variant>

using platform::SystemColor;
using platform::systemColor;

namespace {

template<class... Ts>
struct overloaded : Ts...
{
    using Ts::operator()...;
};

QFont pixelFont(const QString &family, int pixels, bool bold, bool underline = false)
{
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setUnderline(underline);
    return font;
}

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

} // namespace

TForm1::TForm1(QWidget *parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    , ClientSocket1(new chat::Connection(this))
{
    setWindowTitle(QString::fromUtf16(caption));
    buildLayout();
    buildMenus();

    connect(ClientSocket1, &chat::Connection::lookup, this, platform::guarded(this, &TForm1::ClientSocket1Lookup));
    connect(ClientSocket1, &chat::Connection::connecting, this,
            platform::guarded(this, &TForm1::ClientSocket1Connecting));
    connect(ClientSocket1, &chat::Connection::connected, this, platform::guarded(this, &TForm1::ClientSocket1Connect));
    connect(ClientSocket1, &chat::Connection::disconnected, this,
            platform::guarded(this, &TForm1::ClientSocket1Disconnect));
    connect(ClientSocket1, &chat::Connection::errorLine, this, platform::guarded(this, &TForm1::ClientSocket1Error));
    connect(ClientSocket1, &chat::Connection::read, this, platform::guarded(this, &TForm1::ClientSocket1Read));
}

TForm1::~TForm1()
{
    // The connection goes down with the window; nothing may report into a
    // half-destroyed window.
    ClientSocket1->disconnect(this);
    ClientSocket1->close();
}

void TForm1::buildLayout()
{
    QFont windowFont = pixelFont(QStringLiteral("MS Sans Serif"), 11, false);
    setFont(windowFont);
    setColors(this, systemColor(SystemColor::BtnFace), systemColor(SystemColor::BtnText));

    auto *client = new QWidget(this);
    client->setFixedSize(555, 309);
    setCentralWidget(client);

    Memo1 = new shell::TranscriptView(client);
    Memo1->setGeometry(0, 0, 421, 263);
    Memo1->setFont(pixelFont(QStringLiteral("Courier New"), 13, true));
    Memo1->setColors(systemColor(SystemColor::AppWorkSpace), Qt::white);

    Panel2 = new QFrame(client);
    Panel2->setGeometry(421, 0, 134, 263);
    Panel2->setFrameShape(QFrame::Panel);
    Panel2->setFrameShadow(QFrame::Raised);
    setColors(Panel2, systemColor(SystemColor::AppWorkSpace), Qt::black);

    Label1 = new QLabel(QStringLiteral("Чатовцы:"), Panel2);
    Label1->setGeometry(1, 1, 132, 14);
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label1->setFont(pixelFont(QStringLiteral("Arial"), 11, true, true));

    ListBox1 = new shell::UserListBox(Panel2);
    ListBox1->setGeometry(1, 15, 132, 224);
    ListBox1->setFont(pixelFont(QStringLiteral("Comic Sans MS"), 13, true));
    setColors(ListBox1, systemColor(SystemColor::AppWorkSpace), QColor(0xC0, 0xC0, 0xC0));

    CheckBox1 = new QCheckBox(QStringLiteral("В приват"), Panel2);
    CheckBox1->setGeometry(2, 237, 65, 25);
    setColors(CheckBox1, systemColor(SystemColor::AppWorkSpace), Qt::black);

    Button1 = new QPushButton(Panel2);
    Button1->setGeometry(75, 242, 57, 17);

    Panel3 = new QFrame(client);
    Panel3->setGeometry(0, 263, 555, 46);
    Panel3->setFrameShape(QFrame::Panel);
    Panel3->setFrameShadow(QFrame::Raised);

    mp = new QWidget(Panel3);
    mp->setGeometry(4, 6, 29, 33);

    Edit1 = new QLineEdit(Panel3);
    Edit1->setGeometry(40, 11, 361, 23);
    Edit1->setFont(pixelFont(QStringLiteral("Arial"), 12, true));
    QPalette editPalette = Edit1->palette();
    editPalette.setColor(QPalette::Text, QColor(0x00, 0x00, 0x80));
    Edit1->setPalette(editPalette);
    Edit1->setCursor(Qt::IBeamCursor);

    BitBtn1 = new QPushButton(Panel3);
    BitBtn1->setGeometry(406, 6, 41, 33);

    BitBtn2 = new QPushButton(Panel3);
    BitBtn2->setGeometry(452, 6, 49, 33);
    BitBtn2->setToolTip(QStringLiteral("Новости"));

    lan1 = new QLabel(Panel3);
    lan1->setGeometry(516, 6, 33, 33);
    lan2 = new QLabel(Panel3);
    lan2->setGeometry(516, 6, 33, 33);
    lan2->hide();

    setTabOrder(ListBox1, CheckBox1);
    setTabOrder(CheckBox1, Button1);
    setTabOrder(Button1, Edit1);
    setTabOrder(Edit1, BitBtn1);
    setTabOrder(BitBtn1, BitBtn2);
    setTabOrder(BitBtn2, Memo1);
    ListBox1->setFocus();
}

void TForm1::buildMenus()
{
    QMenuBar *bar = menuBar();
    fileMenu = bar->addMenu(QStringLiteral("Файл"));
    connectAction = fileMenu->addAction(QStringLiteral("Connect"));
    disconnectAction = fileMenu->addAction(QStringLiteral("Disconnect"));
    saveAction = fileMenu->addAction(QStringLiteral("Сохранить"));
    printAction = fileMenu->addAction(QStringLiteral("Печать"));
    exitAction = fileMenu->addAction(QStringLiteral("Выход"));
    exitAction->setShortcut(Qt::Key_F10);

    settingsMenu = bar->addMenu(QStringLiteral("Настройка"));
    autopilotAction = settingsMenu->addAction(QStringLiteral("Автопилот"));
    addressAction = settingsMenu->addAction(QStringLiteral("IP-адрес"));
    nickAction = settingsMenu->addAction(QStringLiteral("Ник"));
    soundAction = settingsMenu->addAction(QStringLiteral("Звук"));
    autostartAction = settingsMenu->addAction(QStringLiteral("Автозапуск"));
    // A radio-style entry that is never shown checked.
    autostartAction->setCheckable(false);

    editMenu = bar->addMenu(QStringLiteral("Правка"));
    clearAction = editMenu->addAction(QStringLiteral("Отчистить"));
    clearAction->setShortcut(Qt::Key_F8);
    colorsAction = editMenu->addAction(QStringLiteral("Цвета"));
    sendFileAction = editMenu->addAction(QStringLiteral("Послать файл"));
    sendFileAction->setEnabled(false);
    notebookAction = editMenu->addAction(QStringLiteral("Зап.книжка"));

    helpMenu = bar->addMenu(QStringLiteral("Help"));
    aboutAction = helpMenu->addAction(QStringLiteral("О чате"));
    aboutAction->setShortcut(Qt::Key_F1);

    connect(connectAction, &QAction::triggered, this, platform::guarded(this, &TForm1::ConnectClick));
    connect(disconnectAction, &QAction::triggered, this, platform::guarded(this, &TForm1::DisconnectClick));
    connect(autostartAction, &QAction::triggered, this, platform::guarded(this, &TForm1::AutostartClick));
}

void TForm1::setTranscriptColors(const QColor &background, const QColor &text)
{
    Memo1->setColors(background, text);
}

void TForm1::ConnectClick()
{
    Memo1->clear();
    const QString host = m_fields.address ? m_fields.address->text() : QString();
    const QString portText = m_fields.port ? m_fields.port->text() : QString();
    CurrentNick = m_fields.nick ? m_fields.nick->text() : QString();
    ClientSocket1->close();
    const std::optional<quint16> port = chat::parsePortText(portText);
    if (!port)
        throw platform::Failure(chat::notAnIntegerText(portText));
    ClientSocket1->open(host, *port);
    Label1->setText(QStringLiteral("Online"));
}

void TForm1::DisconnectClick()
{
    if (!ClientSocket1->isEstablished())
        return;
    Label1->setText(QStringLiteral("Offline"));
    ClientSocket1->close();
    ListBox1->users()->clear();
}

void TForm1::AutostartClick()
{
    platform::writeAutostartEntry();
}

void TForm1::ClientSocket1Lookup()
{
    insertTranscriptLine(QString::fromUtf16(chat::lookupLine));
}

void TForm1::ClientSocket1Connecting()
{
    insertTranscriptLine(QString::fromUtf16(chat::connectingLine));
}

void TForm1::ClientSocket1Connect()
{
    insertTranscriptLine(QString::fromUtf16(chat::connectedLine));
}

void TForm1::ClientSocket1Disconnect()
{
    insertTranscriptLine(QString::fromUtf16(chat::disconnectedLine));
    Label1->setText(QStringLiteral("Offline"));
}

void TForm1::ClientSocket1Error(int code)
{
    insertTranscriptLine(chat::socketErrorLine(code));
    // Every error leaves no connection behind, so nothing may claim one.
    Label1->setText(QStringLiteral("Offline"));
}

void TForm1::ClientSocket1Read(const QByteArray &message)
{
    std::visit(overloaded{
                   [&](const chat::ReplaceUsers &u) { replaceUserList(u.names); },
                   [&](const chat::ShowLine &l) { insertTranscriptLine(l.text); },
                   [&](const chat::AnswerNick &n) { ClientSocket1->send(n.reply); },
                   [](const chat::Ignore &) {},
               },
               chat::interpret(message, CurrentNick));
}

void TForm1::insertTranscriptLine(const QString &line)
{
    Memo1->insertLine(line);
}

void TForm1::replaceUserList(const QStringList &names)
{
    // The icon comes first: a missing or broken file leaves the old list.
    const QPixmap icon = shell::loadUserIcon(QString::fromUtf16(userIconPath));
    ListBox1->users()->replace(chat::sortedUserNames(names), icon);
}
