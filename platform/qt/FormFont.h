#pragma once

#include <QFont>

// The forms' font, the class library's "MS Sans Serif"; a sans-serif font stands in where it is
// not installed. Forms use it 11 pixels high, and 13 for their larger groups.
constexpr int kFormFontPixels = 11;
constexpr int kLargeFontPixels = 13;
QFont FormFont(int pixels);
