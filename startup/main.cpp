#include "application.h"
#include "windowset.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    startup::prepareApplication(app);
    WindowSet windows;
    QObject::connect(windows.Form1.get(), &TForm1::programEnding, &app, [] { QCoreApplication::exit(0); });
    windows.Form1->show();
    return app.exec();
}
