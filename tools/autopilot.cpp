/*
 * Builds a window of three panels and runs two of its features, periodic clearing and a repeating
 * reminder, on timers. Each of these has a work timer and a one-second watcher: ticking the box
 * starts the work timer, while unticking does nothing at once and leaves the watcher to stop it
 * and reset the status label. The choices live only in the widgets and are read when needed,
 * periods at switch-on and the reminder's text and sound at each tick. Clearing itself is left to
 * whoever receives clearTranscript.
 */
#include "autopilot.h"

#include "toolpictures.h"
#include "toolrules.h"

#include "platform/choicefocus.h"
#include "platform/plaintextaccessible.h"
#include "platform/accessibility.h"
#include "platform/colors.h"
#include "platform/failure.h"
#include "platform/fonts.h"
#include "platform/messageboxes.h"

#include <QButtonGroup>
#include <QFrame>
#include <QLineEdit>

namespace {

const QString off = QStringLiteral("Отключено");

QFrame *panel(QWidget *parent, const QRect &geometry)
{
    auto *frame = new QFrame(parent);
    platform::reportAs(frame, platform::AccessibleKind::Panel);
    frame->setFrameShape(QFrame::Panel);
    frame->setFrameShadow(QFrame::Raised);
    frame->setGeometry(geometry);
    return frame;
}

// A note of fixed lines, each kept as written, trailing spaces included.
QPlainTextEdit *note(QWidget *parent, const QStringList &lines, bool readOnly, const QRect &geometry)
{
    auto *edit = new QPlainTextEdit(lines.join(QLatin1Char('\n')), parent);
    edit->setReadOnly(readOnly);
    // Tab moves on to the next control, as everywhere else in the program.
    edit->setTabChangesFocus(true);
    edit->setGeometry(geometry);
    edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    if (readOnly)
        edit->setFont(platform::windowsFont(QStringLiteral("Comic Sans MS"), 11));
    return edit;
}

// Makes a caption and, 16 pixels below it, the value label. Only the value label is returned, as
// the caption doesn't change; both belong to parent.
QLabel *status(QWidget *parent, int y)
{
    auto *caption = new QLabel(QStringLiteral("Статус:"), parent);
    caption->setGeometry(8, y, 134, 16);
    auto *label = new QLabel(off, parent);
    label->setGeometry(8, y + 16, 134, 32);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, Qt::red);
    label->setPalette(pal);
    return label;
}

// The group makes the choice exclusive but doesn't own the button; parent does. The width suits
// the two narrow panels, and the wider message panel sets its own afterwards.
QRadioButton *radio(QWidget *parent, QButtonGroup *group, const QString &text, int y)
{
    auto *button = new QRadioButton(text, parent);
    button->setGeometry(8, y, 134, 20);
    group->addButton(button);
    return button;
}

// Starts a timer as the switch-on does: a timer already running at the same
// period goes on undisturbed; a new period starts it afresh.
void startAt(QTimer *timer, int interval)
{
    // QTimer::start on a running timer begins its count again. Without this test, unticking and
    // ticking a box within the watcher's second would push the next tick back by a full period.
    if (!timer->isActive() || timer->interval() != interval)
        timer->start(interval);
}

} // namespace

MinutesField::MinutesField(QWidget *parent)
    : QAbstractSpinBox(parent)
{
    lineEdit()->setText(QStringLiteral("0"));
}

void MinutesField::stepBy(int steps)
{
    // Page Up and Page Down step by one too: the field steps by 1.
    const int step = steps > 0 ? 1 : steps < 0 ? -1 : 0;
    // Stepping starts from the value the text stands for and writes a plain whole number over it,
    // so a text that is not a whole number is replaced at the first step.
    lineEdit()->setText(QString::number(tools::steppedMinutes(tools::wholeMinutes(text()), step)));
}

QValidator::State MinutesField::validate(QString &input, int &) const
{
    const QChar decimal = locale().decimalPoint().front();
    for (QChar c : input) {
        // Only single characters are judged, not their order. Texts such as "+-" or an empty field
        // pass as acceptable, and wholeMinutes settles their value when they are read.
        if (!c.isDigit() && c != QLatin1Char('+') && c != QLatin1Char('-') && c != decimal)
            return QValidator::Invalid;
    }
    return QValidator::Acceptable;
}

QStringList TForm13::mediaFiles()
{
    // The order matters: the constructor gives entries 0, 1 and 2 to mp2, mp3 and mp4, which go
    // with the buttons m2, m3 and m4.
    return {QStringLiteral("Data\\INTRO.WAV"), QStringLiteral("Data\\intro1.wav"), QStringLiteral("Data\\intro2.wav")};
}

TForm13::TForm13(QWidget *parent)
    : QWidget(parent, Qt::Window)
{
    platform::installAccessibleInterface<QPlainTextEdit, platform::PlainTextAccessible>();
    platform::reportAs(this, platform::AccessibleKind::Window);
    setWindowTitle(QStringLiteral("Автопилот"));
    platform::paintBackground(this, platform::systemColor(platform::SystemColor::Background));

    QFrame *clearPanel = panel(this, QRect(8, 8, 150, 320));
    clearNote = note(clearPanel,
                     {QStringLiteral("Автоматическая "), QStringLiteral("отчистка экрана "),
                      QStringLiteral("через заданный "), QStringLiteral("промежуток "), QStringLiteral("времяни!")},
                     true, QRect(8, 8, 134, 124));
    clearNote->setAccessibleName(QStringLiteral("Автоматическая отчистка экрана"));
    clear = new QCheckBox(QStringLiteral("Вкл/Откл"), clearPanel);
    clear->setGeometry(8, 140, 134, 20);
    // The group has no place in the layout; it ties the three periods together and is owned by the
    // window.
    auto *periods = new QButtonGroup(this);
    r1 = radio(clearPanel, periods, QStringLiteral("15 Минут"), 166);
    r2 = radio(clearPanel, periods, QStringLiteral("30 Минут"), 188);
    r3 = radio(clearPanel, periods, QStringLiteral("1 Час"), 210);
    r2->setChecked(true);
    platform::tabToTheChosen(periods);
    Label2 = status(clearPanel, 238);

    QFrame *reminderPanel = panel(this, QRect(166, 8, 150, 320));
    reminderNote = note(reminderPanel,
                        {QStringLiteral("Напоминалка "), QStringLiteral("событий. "), QStringLiteral("Напишите "),
                         QStringLiteral("событие и через "), QStringLiteral("сколько "), QStringLiteral("напомнить!")},
                        true, QRect(8, 8, 134, 124));
    reminderNote->setAccessibleName(QStringLiteral("Напоминалка событий"));
    Edit2 = new QLineEdit(QStringLiteral("Событие"), reminderPanel);
    Edit2->setAccessibleName(QStringLiteral("Событие"));
    Edit2->setGeometry(8, 138, 134, 21);
    t = new MinutesField(reminderPanel);
    t->setGeometry(8, 164, 80, 21);
    auto *minutes = new QLabel(QStringLiteral("Мин"), reminderPanel);
    minutes->setGeometry(94, 166, 48, 16);
    minutes->setBuddy(t);
    clock = new QCheckBox(QStringLiteral("Вкл/Откл"), reminderPanel);
    clock->setGeometry(8, 190, 134, 20);
    auto *sounds = new QButtonGroup(this);
    m2 = radio(reminderPanel, sounds, QStringLiteral("короткий 1"), 212);
    m3 = radio(reminderPanel, sounds, QStringLiteral("короткий 2"), 232);
    m4 = radio(reminderPanel, sounds, QStringLiteral("короткий 3"), 252);
    m2->setChecked(true);
    platform::tabToTheChosen(sounds);
    Label5 = status(reminderPanel, 274);
    // The value label starts at 274 + 16 = 290. With the usual height of 32 it would end at 322,
    // beyond the panel's 320; with 28 it ends at 318.
    Label5->setFixedHeight(28);

    QFrame *messagePanel = panel(this, QRect(324, 8, 200, 320));
    messageNote = note(messagePanel,
                       {QStringLiteral("Если клиент "), QStringLiteral("свернут в трэй "), QStringLiteral("и пришло "),
                        QStringLiteral("сообщение-то "), QStringLiteral("чат клиент "), QStringLiteral("автоматически "),
                        QStringLiteral("покажется!")},
                       false, QRect(8, 8, 184, 124));
    messageNote->setAccessibleName(QStringLiteral("Показ свёрнутого клиента при сообщении"));
    auto *reactions = new QButtonGroup(this);
    mess1 = radio(messagePanel, reactions, QStringLiteral("Любое сообщение"), 140);
    mess2 = radio(messagePanel, reactions, QStringLiteral("Не реагировать на сообщения"), 162);
    mess1->setFixedWidth(184);
    mess2->setFixedWidth(184);
    mess1->setChecked(true);
    platform::tabToTheChosen(reactions);

    BitBtn1 = new QPushButton(this);
    // The right edge, 483 + 41 = 524, meets that of the message panel, 324 + 200. The bottom, 334
    // + 33 = 367, leaves 8 pixels in the window's height of 375.
    BitBtn1->setGeometry(483, 334, 41, 33);
    BitBtn1->setIcon(tools::pictures::closeButton());
    BitBtn1->setIconSize(QSize(28, 24));
    BitBtn1->setToolTip(QStringLiteral("Закрыть"));
    BitBtn1->setAccessibleName(QStringLiteral("Закрыть"));

    Timer1 = new QTimer(this);
    Timer2 = new QTimer(this);
    // Runs from the start although nothing is switched on; its ticks return early until Timer1 is
    // active.
    Timer2->start(1000);
    Timer3 = new QTimer(this);
    Timer4 = new QTimer(this);
    // Only the interval is set here. The first switch-on of the reminder starts this watcher, and
    // it goes on ticking from then on.
    Timer4->setInterval(1000);

    const QStringList media = mediaFiles();
    mp2 = new platform::MediaPlayer(media[0], nullptr, this);
    mp3 = new platform::MediaPlayer(media[1], nullptr, this);
    mp4 = new platform::MediaPlayer(media[2], nullptr, this);

    // Resizable; the controls keep their places.
    resize(532, 375);
    move(200, 150);

    // A switch acts on every change of its state, whether a click, Space or
    // a screen reader's toggle made it: a toggle emits no click.
    connect(clear, &QCheckBox::toggled, this, platform::guarded(this, &TForm13::clearClick));
    connect(clock, &QCheckBox::toggled, this, platform::guarded(this, &TForm13::clockClick));
    connect(Timer1, &QTimer::timeout, this, platform::guarded(this, &TForm13::Timer1Timer));
    connect(Timer2, &QTimer::timeout, this, platform::guarded(this, &TForm13::Timer2Timer));
    connect(Timer3, &QTimer::timeout, this, platform::guarded(this, &TForm13::Timer3Timer));
    connect(Timer4, &QTimer::timeout, this, platform::guarded(this, &TForm13::Timer4Timer));
    // The constructor asks for no deletion on close, so closing just hides the window and running
    // timers carry on.
    connect(BitBtn1, &QPushButton::clicked, this, &QWidget::close);
}

void TForm13::clearClick()
{
    // Switching off is left to Timer2Timer, which sees the empty box at its next tick, up to a
    // second later.
    if (!clear->isChecked())
        return;
    int period = 0;
    // The period is read only here, at switch-on. Choosing another one while the box is ticked
    // changes nothing until it is unticked and ticked again. Periods are in milliseconds: 15 * 60
    // * 1000 = 900000.
    if (r1->isChecked()) {
        period = 900000;
        Label2->setText(QStringLiteral("Отчистка через каждые 15 мин!"));
    } else if (r2->isChecked()) {
        period = 1800000;
        Label2->setText(QStringLiteral("Отчистка через каждые 30 мин!"));
    } else {
        period = 3600000;
        Label2->setText(QStringLiteral("Отчистка через каждый Час!"));
    }
    startAt(Timer1, period);
    // The watcher stops itself after each switch-off, so it has to be started again, or the next
    // switch-off would go unseen.
    if (!Timer2->isActive())
        Timer2->start();
}

void TForm13::Timer1Timer()
{
    emit clearTranscript();
}

void TForm13::Timer2Timer()
{
    // Nothing to do while the box is ticked, nor before the first switch-on, when Timer1 isn't
    // running yet. A box unticked and ticked again between two ticks therefore looks as if it had
    // stayed on.
    if (clear->isChecked() || !Timer1->isActive())
        return;
    Timer1->stop();
    Label2->setText(off);
    Timer2->stop();
}

void TForm13::clockClick()
{
    // As with clearing, switching off is done by the watcher, here Timer4Timer. The minutes are
    // read below, once per switch-on, so later edits of the field wait for the next one.
    if (!clock->isChecked())
        return;
    // A period that would not tick, or would wrap around in 32 bits, leaves
    // the reminder on and silent, as a period of 0 does.
    if (const std::optional<int> period = tools::reminderPeriod(tools::wholeMinutes(t->text())))
        startAt(Timer3, *period);
    else
        Timer3->stop();
    // The watcher starts even when the period is refused, since the label set below says the
    // reminder is on and must be reset later.
    if (!Timer4->isActive())
        Timer4->start();
    Label5->setText(QStringLiteral("Включен"));
}

void TForm13::Timer3Timer()
{
    // The sound and the event text are read at each tick, so a change made while the reminder runs
    // is used the next time.
    if (m2->isChecked())
        mp2->play();
    else if (m3->isChecked())
        mp3->play();
    else if (m4->isChecked())
        mp4->play();
    // The next reminder comes at its time, on top of a box still open.
    platform::announcePlain(Edit2->text());
}

void TForm13::Timer4Timer()
{
    if (clock->isChecked())
        return;
    // Unlike Timer2, this watcher doesn't stop itself. While the box stays empty, it repeats these
    // two steps each second, which changes nothing further.
    Timer3->stop();
    Label5->setText(off);
}
