/*
 * Installs an application-wide event filter that turns a plain Enter or Return press on a focused
 * push button into a click.
 */
#include "enterkey.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>

namespace platform {
namespace {

class EnterPressesButton : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        // Keypad Enter carries KeypadModifier, so that bit is masked out; Ctrl+Enter still passes
        // through. Auto-repeat is excluded so that holding the key clicks once.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || key->isAutoRepeat()
            || (key->modifiers() & ~Qt::KeypadModifier))
            return false;
        auto *button = qobject_cast<QPushButton *>(watched);
        if (!button || !button->hasFocus() || !button->isEnabled() || qobject_cast<QDialog *>(button->window()))
            return false;
        button->click();
        // Consumes the key press, so the button does not receive it after the click.
        return true;
    }
};

} // namespace

void pressFocusedButtonOnEnter()
{
    static EnterPressesButton *filter = [] {
        auto *f = new EnterPressesButton(qApp);
        qApp->installEventFilter(f);
        return f;
    }();
    Q_UNUSED(filter);
}

} // namespace platform
