/*
 * Makes the forms' font at the given pixel height, with any sans-serif font as the fallback.
 */
#include "platform/qt/FormFont.h"

QFont FormFont(int pixels)
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    return font;
}
