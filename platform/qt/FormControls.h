#pragma once

#include <QRect>

#include <initializer_list>

class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

// The controls the forms of both programs build themselves from. Main thread only.

// Controls placed at their given pixel positions; a label takes the size of its caption.
QLabel* CreateLabel(QWidget* parent, const char* caption, int left, int top);
QComboBox* CreateCombo(QWidget* parent, const char* name, int left, int top, int width);
QPushButton* CreateButton(QWidget* parent, const char* name, const char* caption, QRect place);

// Places the window at the middle of the desktop.
void CentreOnDesktop(QWidget* window);

// The tab order of the windows' controls, in the order given.
void ChainTabOrder(std::initializer_list<QWidget*> controls);
