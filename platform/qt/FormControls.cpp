/*
 * Builds the forms' labels, combo boxes and buttons at fixed pixel positions as children of the
 * given parent, which then owns them. Also places windows and sets the order their controls are
 * tabbed through.
 */
#include "platform/qt/FormControls.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

namespace {

// Every combo takes this height; only its position and width vary.
constexpr int kComboHeight = 21;

}  // namespace

QLabel* CreateLabel(QWidget* parent, const char* caption, int left, int top)
{
    auto* label = new QLabel(caption, parent);
    label->move(left, top);
    label->adjustSize();
    return label;
}

QComboBox* CreateCombo(QWidget* parent, const char* name, int left, int top, int width)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    combo->setGeometry(left, top, width, kComboHeight);
    return combo;
}

QPushButton* CreateButton(QWidget* parent, const char* name, const char* caption, QRect place)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    button->setGeometry(place);
    button->setAutoDefault(false);  // Enter presses neither button
    return button;
}

void CentreOnDesktop(QWidget* window)
{
    // The frame is known once the window exists; before that it is the window itself.
    QRect frame = window->frameGeometry();
    // The frame is centred, not just the client area, so the whole window, title bar included,
    // sits in the middle of the screen's available area.
    frame.moveCenter(window->screen()->availableGeometry().center());
    window->move(frame.topLeft());
}

void ChainTabOrder(std::initializer_list<QWidget*> controls)
{
    // Each control follows the one before it: {a, b, c} sets a before b, then b before c, and a
    // list of one or none sets nothing.
    QWidget* previous = nullptr;
    for (QWidget* control : controls) {
        if (previous != nullptr)
            QWidget::setTabOrder(previous, control);
        previous = control;
    }
}
