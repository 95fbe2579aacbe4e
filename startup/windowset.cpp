#include "windowset.h"

#include "platform/messageboxes.h"

#include "settingsfiles.h"

#include "platform/enterkey.h"
#include "platform/failure.h"
#include "platform/paths.h"

#include <QFile>

#include <QCoreApplication>
#include <QMenu>
#include <QTimer>

#include <functional>

namespace {

// X11 desktops are told of an owner (WM_TRANSIENT_FOR) only for dialog-type
// windows; the caption keeps its minimise and maximise buttons.
Qt::WindowFlags ownedWindowFlags(Qt::WindowFlags flags)
{
    return (flags & ~Qt::WindowType_Mask) | Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
           | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint;
}

void present(QWidget *window)
{
    window->show();
    window->raise();
    window->activateWindow();
}

// Runs a step once the watched window has painted for the first time, when
// the event loop next turns.
class AfterFirstPaint : public QObject
{
public:
    AfterFirstPaint(QWidget *window, std::function<void()> then)
        : QObject(window)
        , m_then(std::move(then))
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                m_then();
                deleteLater();
            });
        }
        return false;
    }

private:
    std::function<void()> m_then;
};

} // namespace

WindowSet::WindowSet(Making making)
    : Form1(made<TForm1>())
{
    platform::pressFocusedButtonOnEnter();
    platform::setMessageBoxOwner(Form1.get());
    // The start-up tick needs every window.
    QObject::connect(Form1->Timer1, &QTimer::timeout, Form1.get(), [this] {
        makeTheRest();
        startupTick();
    });
    if (making == Making::AllAtOnce) {
        makeTheRest();
        return;
    }
    for (const QString &file : TForm13::mediaFiles())
        platform::MediaPlayer::checkOpens(file);
    new AfterFirstPaint(Form1.get(), [this] {
        try {
            makeTheRest();
        } catch (const platform::Failure &failure) {
            Form1->hide();
            platform::showStartupFailure(failure.text());
            QCoreApplication::exit(1);
        }
    });
}

void WindowSet::makeTheRest()
{
    if (complete())
        return;
    Form3 = made<TForm3>();
    Form6 = made<TForm6>();
    Form7 = made<TForm7>();
    Form9 = made<TForm9>();
    Form10 = made<TForm10>();
    Form11 = made<TForm11>();
    Form12 = made<TForm12>();
    Form13 = made<TForm13>();
    Form15 = made<TForm15>();
    Form5 = made<TForm5>();
    Form16 = made<TForm16>();
    // The other windows belong to the main window (transient for it), as
    // owned windows do where the program comes from: the desktop shows one
    // taskbar entry and keeps them above their owner. The splash stays on
    // its own: it is shown while the main window is hidden. The set still
    // owns every window; they are destroyed before the main window.
    for (QWidget *owned : std::initializer_list<QWidget *>{Form3.get(), Form6.get(), Form7.get(), Form9.get(),
                                                            Form10.get(), Form11.get(), Form13.get(), Form15.get(),
                                                            Form5.get(), Form16.get()})
        owned->setParent(Form1.get(), ownedWindowFlags(owned->windowFlags()));
    wire();
}

WindowSet::~WindowSet()
{
    platform::setMessageBoxOwner(nullptr);
}

void WindowSet::wire()
{
    TForm1 *main = Form1.get();
    main->bindSettingsFields({Form3->Edit1, Form15->Edit1, Form15->Edit2, Form15->CheckBox1});
    main->bindSoundDialog(Form7.get());
    main->bindAutoShowChoice({Form13->mess1, Form13->mess2});
    QObject::connect(main->nickAction, &QAction::triggered, Form3.get(), [this] { present(Form3.get()); });
    QObject::connect(main->addressAction, &QAction::triggered, Form15.get(), [this] { present(Form15.get()); });
    QObject::connect(main->soundAction, &QAction::triggered, Form7.get(), [this] { present(Form7.get()); });
    // Acts at once, as the dialog's other choices do, and is kept, however
    // it changed: a click, the keyboard, a screen reader's toggle action.
    QObject::connect(Form7->notify, &QCheckBox::toggled, Form7.get(), [](bool on) {
        platform::runGuarded([on] {
            startup::writeSettingsFile(QString::fromUtf16(startup::notifyFile),
                                       on ? QStringLiteral("1") : QStringLiteral("0"), false);
        });
    });
    QObject::connect(main->autopilotAction, &QAction::triggered, Form13.get(), [this] { present(Form13.get()); });
    QObject::connect(Form13.get(), &TForm13::clearTranscript, main, &TForm1::ClearClick);
    // Disabled, as the program has always shipped it; the window is whole.
    QObject::connect(main->sendFileAction, &QAction::triggered, Form10.get(),
                     platform::guarded(Form10.get(), &TForm10::open));
    QObject::connect(main->notebookAction, &QAction::triggered, Form11.get(), [this] { Form11->open(); });
    QObject::connect(main->aboutAction, &QAction::triggered, Form6.get(), [this] { present(Form6.get()); });
    QObject::connect(main->trayAboutAction, &QAction::triggered, Form6.get(), [this] { present(Form6.get()); });
    QObject::connect(main->BitBtn2, &QPushButton::clicked, Form16.get(), [this] { present(Form16.get()); });
    QObject::connect(main->Button1, &QPushButton::clicked, Form5.get(), [this] { present(Form5.get()); });
    QObject::connect(main->colorsAction, &QAction::triggered, Form9.get(), [this] { present(Form9.get()); });
    QObject::connect(Form9.get(), &TForm9::colorsChosen, main, &TForm1::setTranscriptColors);
    QObject::connect(Form12.get(), &TForm12::entered, main, [this] { enterChat(); });
}

void WindowSet::startupTick()
{
    Form1->Timer1->stop();
    Form12->present();
    Form1->hide();

    // A file that cannot be read is reported once; the fields that could be
    // read are filled, so the user can put the rest right in the dialogs.
    std::optional<QString> firstFailure;
    const auto load = [&](QLineEdit *field, const char16_t *file) {
        try {
            field->setText(startup::readFirstLine(QString::fromUtf16(file)));
        } catch (const platform::Failure &failure) {
            if (!firstFailure)
                firstFailure = failure.text();
        }
    };
    load(Form3->Edit1, startup::nickFile);
    load(Form15->Edit1, startup::addressFile);
    load(Form15->Edit2, startup::portFile);
    // Plain unless the user or the office chose TLS: a folder from before
    // has no such file, and that is no failure.
    if (QFile::exists(platform::runtimePath(QString::fromUtf16(startup::tlsFile)))) {
        try {
            Form15->CheckBox1->setChecked(startup::readFirstLine(QString::fromUtf16(startup::tlsFile)).trimmed()
                                          == QLatin1String("1"));
        } catch (const platform::Failure &failure) {
            if (!firstFailure)
                firstFailure = failure.text();
        }
    }
    if (QFile::exists(platform::runtimePath(QString::fromUtf16(startup::notifyFile)))) {
        try {
            // What the file says is no change to write back.
            const QSignalBlocker reading(Form7->notify);
            Form7->notify->setChecked(startup::readFirstLine(QString::fromUtf16(startup::notifyFile)).trimmed()
                                      != QLatin1String("0"));
        } catch (const platform::Failure &failure) {
            if (!firstFailure)
                firstFailure = failure.text();
        }
    }
    if (firstFailure)
        platform::reportError(*firstFailure);

    Form1->setEnabled(false);
}

void WindowSet::enterChat()
{
    Form1->show();
    Form1->setEnabled(true);
    Form1->activateWindow();
    Form1->ListBox1->setFocus();
    Form12->hide();
}
