#include "windowset.h"

#include <QMenu>

namespace {

void present(QWidget *window)
{
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace

WindowSet::WindowSet()
    : Form1(std::make_unique<TForm1>())
    , Form3(std::make_unique<TForm3>())
    , Form9(std::make_unique<TForm9>())
    , Form15(std::make_unique<TForm15>())
{
    wire();
}

WindowSet::~WindowSet() = default;

void WindowSet::wire()
{
    TForm1 *main = Form1.get();
    main->bindSettingsFields({Form3->Edit1, Form15->Edit1, Form15->Edit2});
    QObject::connect(main->nickAction, &QAction::triggered, Form3.get(), [this] { present(Form3.get()); });
    QObject::connect(main->addressAction, &QAction::triggered, Form15.get(), [this] { present(Form15.get()); });
    QObject::connect(main->colorsAction, &QAction::triggered, Form9.get(), [this] { present(Form9.get()); });
    QObject::connect(Form9.get(), &TForm9::colorsChosen, main, &TForm1::setTranscriptColors);
}
