/*
 * Holds the program's fixed colour table and applies colours to widgets. systemColor is the one
 * place where a SystemColor gets its value, and namedColors takes its system entries from there,
 * so a value changed in the switch also changes in the pickers' list. paintBackground stands
 * apart: it takes whatever colours the caller passes and puts them into the widget's palette.
 */
#include "colors.h"

#include <QPalette>
#include <QWidget>

namespace platform {

QColor systemColor(SystemColor which)
{
    // There is no default case, so a compiler that checks switches over enums can warn about an
    // enumerator left out.
    switch (which) {
    // Several entries share one value: this grey is also BtnFace, InactiveBorder,
    // InactiveCaptionText, Menu, ScrollBar and Light3D. A colour therefore cannot be turned back
    // into a single SystemColor.
    case SystemColor::ActiveBorder: return QColor(0xD4, 0xD0, 0xC8);
    case SystemColor::ActiveCaption: return QColor(0x0A, 0x24, 0x6A);
    case SystemColor::AppWorkSpace: return QColor(0x80, 0x80, 0x80);
    case SystemColor::Background: return QColor(0x3A, 0x6E, 0xA5);
    case SystemColor::BtnFace: return QColor(0xD4, 0xD0, 0xC8);
    case SystemColor::BtnHighlight: return QColor(0xFF, 0xFF, 0xFF);
    case SystemColor::BtnShadow: return QColor(0x80, 0x80, 0x80);
    case SystemColor::BtnText: return QColor(0x00, 0x00, 0x00);
    case SystemColor::CaptionText: return QColor(0xFF, 0xFF, 0xFF);
    case SystemColor::GradientActiveCaption: return QColor(0xA6, 0xCA, 0xF0);
    case SystemColor::GradientInactiveCaption: return QColor(0xC0, 0xC0, 0xC0);
    case SystemColor::GrayText: return QColor(0x80, 0x80, 0x80);
    case SystemColor::Highlight: return QColor(0x0A, 0x24, 0x6A);
    case SystemColor::HighlightText: return QColor(0xFF, 0xFF, 0xFF);
    case SystemColor::InactiveBorder: return QColor(0xD4, 0xD0, 0xC8);
    case SystemColor::InactiveCaption: return QColor(0x80, 0x80, 0x80);
    case SystemColor::InactiveCaptionText: return QColor(0xD4, 0xD0, 0xC8);
    case SystemColor::InfoBk: return QColor(0xFF, 0xFF, 0xE1);
    case SystemColor::InfoText: return QColor(0x00, 0x00, 0x00);
    case SystemColor::Menu: return QColor(0xD4, 0xD0, 0xC8);
    case SystemColor::MenuText: return QColor(0x00, 0x00, 0x00);
    case SystemColor::ScrollBar: return QColor(0xD4, 0xD0, 0xC8);
    case SystemColor::DkShadow3D: return QColor(0x40, 0x40, 0x40);
    case SystemColor::Light3D: return QColor(0xD4, 0xD0, 0xC8);
    case SystemColor::Window: return QColor(0xFF, 0xFF, 0xFF);
    case SystemColor::WindowFrame: return QColor(0x00, 0x00, 0x00);
    case SystemColor::WindowText: return QColor(0x00, 0x00, 0x00);
    }
    // Reached only by a value that is none of the enumerators; the result is an invalid QColor,
    // which isValid tells apart from black.
    return {};
}

const QList<NamedColor> &namedColors()
{
    // The list is built on the first call and kept until the program ends, so the returned
    // reference stays good and later calls cost nothing.
    static const QList<NamedColor> colors = [] {
        // Position follows the order written here: Black is at index 0, Money Green at 16, and the
        // system colours appended below run from Active Border at 20 to Window Text at 46.
        QList<NamedColor> c = {
            {QStringLiteral("Black"), QColor(0x00, 0x00, 0x00)},
            {QStringLiteral("Maroon"), QColor(0x80, 0x00, 0x00)},
            {QStringLiteral("Green"), QColor(0x00, 0x80, 0x00)},
            {QStringLiteral("Olive"), QColor(0x80, 0x80, 0x00)},
            {QStringLiteral("Navy"), QColor(0x00, 0x00, 0x80)},
            {QStringLiteral("Purple"), QColor(0x80, 0x00, 0x80)},
            {QStringLiteral("Teal"), QColor(0x00, 0x80, 0x80)},
            {QStringLiteral("Gray"), QColor(0x80, 0x80, 0x80)},
            {QStringLiteral("Silver"), QColor(0xC0, 0xC0, 0xC0)},
            {QStringLiteral("Red"), QColor(0xFF, 0x00, 0x00)},
            {QStringLiteral("Lime"), QColor(0x00, 0xFF, 0x00)},
            {QStringLiteral("Yellow"), QColor(0xFF, 0xFF, 0x00)},
            {QStringLiteral("Blue"), QColor(0x00, 0x00, 0xFF)},
            {QStringLiteral("Fuchsia"), QColor(0xFF, 0x00, 0xFF)},
            {QStringLiteral("Aqua"), QColor(0x00, 0xFF, 0xFF)},
            {QStringLiteral("White"), QColor(0xFF, 0xFF, 0xFF)},
            {QStringLiteral("Money Green"), QColor(0xC0, 0xDC, 0xC0)},
            {QStringLiteral("Sky Blue"), QColor(0xA6, 0xCA, 0xF0)},
            {QStringLiteral("Cream"), QColor(0xFF, 0xFB, 0xF0)},
            {QStringLiteral("Medium Gray"), QColor(0xA4, 0xA0, 0xA0)},
        };
        // Pairs each shown name with an enumerator instead of a colour, so no value is written
        // twice. A new SystemColor needs a row here as well as a case in systemColor, because
        // nothing ties this table to the enum.
        const std::pair<const char *, SystemColor> system[] = {
            {"Active Border", SystemColor::ActiveBorder},
            {"Active Caption", SystemColor::ActiveCaption},
            {"Application Workspace", SystemColor::AppWorkSpace},
            {"Background", SystemColor::Background},
            {"Button Face", SystemColor::BtnFace},
            {"Button Highlight", SystemColor::BtnHighlight},
            {"Button Shadow", SystemColor::BtnShadow},
            {"Button Text", SystemColor::BtnText},
            {"Caption Text", SystemColor::CaptionText},
            {"Gradient Active Caption", SystemColor::GradientActiveCaption},
            {"Gradient Inactive Caption", SystemColor::GradientInactiveCaption},
            {"Gray Text", SystemColor::GrayText},
            {"Highlight Background", SystemColor::Highlight},
            {"Highlight Text", SystemColor::HighlightText},
            {"Inactive Border", SystemColor::InactiveBorder},
            {"Inactive Caption", SystemColor::InactiveCaption},
            {"Inactive Caption Text", SystemColor::InactiveCaptionText},
            {"Info Background", SystemColor::InfoBk},
            {"Info Text", SystemColor::InfoText},
            {"Menu Background", SystemColor::Menu},
            {"Menu Text", SystemColor::MenuText},
            {"Scroll Bar", SystemColor::ScrollBar},
            {"3D Dark Shadow", SystemColor::DkShadow3D},
            {"3D Light", SystemColor::Light3D},
            {"Window Background", SystemColor::Window},
            {"Window Frame", SystemColor::WindowFrame},
            {"Window Text", SystemColor::WindowText},
        };
        // Names are unique but colours are not: Gray and Button Shadow are both 0x80, 0x80, 0x80,
        // so a search by colour from the front stops at Gray.
        for (const auto &[name, which] : system)
            c.append({QString::fromLatin1(name), systemColor(which)});
        return c;
    }();
    return colors;
}

void paintBackground(QWidget *window, const QColor &color, const QColor &text)
{
    // Starting from the widget's current palette keeps the roles that are not set here.
    QPalette pal = window->palette();
    pal.setColor(QPalette::Window, color);
    // The default argument is an invalid QColor, so a caller who gives no text colour leaves the
    // present one in place.
    if (text.isValid())
        pal.setColor(QPalette::WindowText, text);
    window->setPalette(pal);
    // A child widget does not fill its own background by default; without this the parent would
    // show through and the new Window colour would not be seen.
    window->setAutoFillBackground(true);
}

} // namespace platform
