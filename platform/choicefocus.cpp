#include "choicefocus.h"

#include <QAbstractButton>
#include <QButtonGroup>

namespace platform {
namespace {

void keepOneInTheTabChain(QButtonGroup *group)
{
    const QList<QAbstractButton *> buttons = group->buttons();
    QAbstractButton *chosen = group->checkedButton();
    if (!chosen && !buttons.isEmpty())
        chosen = buttons.first();
    // The others keep the click and the arrows: an exclusive group moves
    // among all its buttons, whatever their focus policy.
    for (QAbstractButton *button : buttons)
        button->setFocusPolicy(button == chosen ? Qt::StrongFocus : Qt::ClickFocus);
}

} // namespace

void tabToTheChosen(QButtonGroup *group)
{
    keepOneInTheTabChain(group);
    QObject::connect(group, &QButtonGroup::buttonToggled, group, [group](QAbstractButton *, bool checked) {
        if (checked)
            keepOneInTheTabChain(group);
    });
}

} // namespace platform
