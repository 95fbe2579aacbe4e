#pragma once

#include "settingsdialogs.h"

#include "shell/mainwindow.h"

#include <memory>

// Every window of the program, created once at start in a fixed order and
// kept until the program ends. Windows reach each other only through here.
class WindowSet
{
public:
    WindowSet();
    ~WindowSet();

    std::unique_ptr<TForm1> Form1;
    std::unique_ptr<TForm3> Form3;
    std::unique_ptr<TForm9> Form9;
    std::unique_ptr<TForm15> Form15;

private:
    void wire();
};
