#include "application.h"
#include "windowset.h"

#include "platform/failure.h"
#include "platform/messageboxes.h"

#include <QApplication>

#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    startup::prepareApplication(app);
    // A window that cannot be made (a media file that cannot be opened) ends
    // the program before any window is shown.
    std::unique_ptr<WindowSet> windows;
    try {
        windows = std::make_unique<WindowSet>();
    } catch (const platform::Failure &failure) {
        platform::showStartupFailure(failure.text());
        return 1;
    }
    QObject::connect(windows->Form1.get(), &TForm1::programEnding, &app, [] { QCoreApplication::exit(0); });
    windows->Form1->show();
    return app.exec();
}
