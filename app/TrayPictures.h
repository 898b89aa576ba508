#pragma once

#include <array>

#include <QIcon>

// The tray icon's four 16 x 16 pictures, drawn at start-up, by index: the module on a clear
// background, on cyan (the two phases of the running blink), on red (idle), and crossed by a red
// circle with a slash (error).
std::array<QIcon, 4> MakeTrayPictures();
