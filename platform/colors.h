#pragma once

#include <QColor>
#include <QList>
#include <QString>

class QWidget;

// This desktop has no Windows system colours, so each named one takes one
// fixed value (the classic Windows scheme), the same throughout the program.
namespace platform {

enum class SystemColor {
    ActiveBorder, ActiveCaption, AppWorkSpace, Background, BtnFace, BtnHighlight, BtnShadow, BtnText,
    CaptionText, GradientActiveCaption, GradientInactiveCaption, GrayText, Highlight, HighlightText,
    InactiveBorder, InactiveCaption, InactiveCaptionText, InfoBk, InfoText, Menu, MenuText, ScrollBar,
    DkShadow3D, Light3D, Window, WindowFrame, WindowText,
};

QColor systemColor(SystemColor which);

// A window's own colour, and optionally the colour of the text drawn on it.
void paintBackground(QWidget *window, const QColor &color, const QColor &text = QColor());

struct NamedColor
{
    QString name;
    QColor color;
};

// The colour pickers' list: 16 standard colours, 4 extra ones and 27 system
// colours, in that order.
const QList<NamedColor> &namedColors();

} // namespace platform
