#pragma once

#include "settingsdialogs.h"
#include "splash.h"

#include "shell/mainwindow.h"
#include "tools/autopilot.h"
#include "tools/infowindows.h"
#include "tools/notebook.h"
#include "transfer/sendfilewindow.h"

#include <memory>

// Every window of the program, created once at start in a fixed order and
// kept until the program ends. Windows reach each other only through here.
class WindowSet
{
    // First, so it exists while the windows below are made.
    QList<QWidget *> m_order;

public:
    // All windows before the event loop runs, or the main window first and
    // the others as soon as it is on screen, which is how the program starts:
    // the window the user waits for comes up without waiting for eleven
    // hidden ones. What would stop a later window from being made (a media
    // file it cannot open) is checked at once, so start-up still ends before
    // any window shows.
    enum class Making { AllAtOnce, MainWindowFirst };
    explicit WindowSet(Making making = Making::AllAtOnce);
    ~WindowSet();

    // Makes the windows not made yet; later calls do nothing.
    void makeTheRest();
    bool complete() const { return Form16 != nullptr; }

    // Every window, in the order it was made.
    const QList<QWidget *> &inCreationOrder() const { return m_order; }

    // Declared, and so created, in the program's window order.
    std::unique_ptr<TForm1> Form1;
    std::unique_ptr<TForm3> Form3;
    std::unique_ptr<TForm6> Form6;
    std::unique_ptr<TForm7> Form7;
    std::unique_ptr<TForm9> Form9;
    std::unique_ptr<TForm10> Form10;
    std::unique_ptr<TForm11> Form11;
    std::unique_ptr<TForm12> Form12;
    std::unique_ptr<TForm13> Form13;
    std::unique_ptr<TForm15> Form15;
    std::unique_ptr<TForm5> Form5;
    std::unique_ptr<TForm16> Form16;

    // The main window's start-up tick: the splash comes up, the settings
    // files fill the dialogs' fields, the main window waits disabled.
    void startupTick();
    // The splash picture was clicked: into the chat window.
    void enterChat();

private:
    template<class Window>
    std::unique_ptr<Window> made()
    {
        auto window = std::make_unique<Window>();
        m_order.append(window.get());
        return window;
    }
    void wire();
};
