#include "windowset.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Windows hide rather than close; only the main window's close ends
    // the program.
    app.setQuitOnLastWindowClosed(false);
    WindowSet windows;
    QObject::connect(windows.Form1.get(), &TForm1::programEnding, &app, [] { QCoreApplication::exit(0); });
    windows.Form1->show();
    return app.exec();
}
