/*
 * Shows a frameless start-up window with a clickable picture, a status label and a gauge. Timer2
 * to Timer5 form a chain in which each tick updates label and gauge and starts the next timer; the
 * ticks load nothing themselves. The chain starts in the constructor, not in present(), so the
 * window can appear with the gauge already advanced. A click emits entered, and WindowSet then
 * hides the splash.
 */
#include "splash.h"

#include "shell/pictures.h"

#include "platform/accessibility.h"
#include "platform/colors.h"
#include "platform/failure.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

TForm12::TForm12(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
    , start(new QPushButton(this))
    , Label1(new QLabel(QStringLiteral("Ждите..."), this))
    , bar(new PercentGauge(this))
    , Timer1(new QTimer(this))
    , Timer2(new QTimer(this))
    , Timer3(new QTimer(this))
    , Timer4(new QTimer(this))
    , Timer5(new QTimer(this))
{
    platform::reportAs(this, platform::AccessibleKind::Window);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);
    // The height is the sum of the stacked parts: 145 for the picture, 20 for the label and 20 for
    // the gauge.
    setFixedSize(193, 185);
    // Centre minus centre gives the top-left corner: a free area of 1920 by 1080 at the origin has
    // its centre at (959, 539), the window's is (96, 92), so it moves to (863, 447).
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    start->setGeometry(0, 0, 193, 145);
    start->setIconSize(QSize(193, 145));
    start->setFlat(true);
    start->setAutoDefault(true); // Enter counts as a click, like Space
    start->setFocusPolicy(Qt::StrongFocus);
    start->setAccessibleName(QStringLiteral("Войти в чат"));
    // The window has no caption to show; a screen reader still says where it is.
    setAccessibleName(QStringLiteral("Vortenix"));
    bar->setAccessibleName(QStringLiteral("Загрузка"));

    QFont bold = Label1->font();
    bold.setBold(true);
    Label1->setFont(bold);
    QPalette labelPalette = Label1->palette();
    labelPalette.setColor(QPalette::WindowText, platform::systemColor(platform::SystemColor::ScrollBar));
    Label1->setPalette(labelPalette);
    Label1->setGeometry(4, 145, 189, 20);
    bar->setGeometry(0, 165, 193, 20);

    Timer1->setInterval(6000);
    for (QTimer *t : {Timer2, Timer3, Timer4, Timer5})
        t->setInterval(1500);
    connect(Timer1, &QTimer::timeout, this, platform::guarded(this, &TForm12::Timer1Timer));
    connect(Timer2, &QTimer::timeout, this, platform::guarded(this, &TForm12::Timer2Timer));
    connect(Timer3, &QTimer::timeout, this, platform::guarded(this, &TForm12::Timer3Timer));
    connect(Timer4, &QTimer::timeout, this, platform::guarded(this, &TForm12::Timer4Timer));
    connect(Timer5, &QTimer::timeout, this, platform::guarded(this, &TForm12::Timer5Timer));
    connect(start, &QPushButton::clicked, this, &TForm12::entered);
    // Counted from program start, which is when the window set makes this.
    Timer1->start();
    Timer2->start();
}

void TForm12::present()
{
    // Drawn when first needed, so it costs nothing before the main window
    // is on screen.
    if (start->icon().isNull())
        start->setIcon(shell::pictures::splashPicture());
    show();
    raise();
    activateWindow();
    // Enter and Space press the picture only while it has the focus.
    start->setFocus();
}

// These timers repeat until stopped, so without the stop the same step would run again every 1500
// ms. Started together with the window, the chain reaches 25, 50, 75 and 100 after about 1.5, 3,
// 4.5 and 6 seconds.
void TForm12::step(QTimer *timer, const QString &label, int progress, QTimer *next)
{
    timer->stop();
    Label1->setText(label);
    bar->setProgress(progress);
    if (next)
        next->start();
}

void TForm12::Timer1Timer()
{
    Timer1->stop();
    start->setEnabled(true);
}

void TForm12::Timer2Timer()
{
    step(Timer2, QStringLiteral("Загрузка настроек сети"), 25, Timer3);
}

void TForm12::Timer3Timer()
{
    step(Timer3, QStringLiteral("Загрузка личных параметров"), 50, Timer4);
}

void TForm12::Timer4Timer()
{
    step(Timer4, QStringLiteral("Загрузка записной книжки"), 75, Timer5);
}

void TForm12::Timer5Timer()
{
    // The null next timer ends the chain; the full gauge does not close the window, which stays
    // until the picture is pressed.
    step(Timer5, QStringLiteral("Загрузка бота АНТИ-МАТ v0.1"), 100, nullptr);
}
