#pragma once

#include <QString>

#include <functional>

class Exception;

// The one way the programs show message boxes. Every box is modal with a single OK button. On the
// offscreen platform a box is one line on standard error instead, answered at once; tests replace
// what shows them and so answer them without a screen.
namespace dialogs {

enum class MessageKind { Information, Error };

struct MessageRequest {
    MessageKind kind;
    QString caption;
    QString text;
};

// Shows one box and returns once it is answered. The default shows a QMessageBox, or offscreen
// writes "<program>: <caption>: <text>" to standard error.
using MessageHandler = std::function<void(const MessageRequest&)>;

// Replaces what shows the boxes; an empty handler brings back the QMessageBox. Main thread only.
void SetMessageHandler(MessageHandler handler);

}  // namespace dialogs

// A box with the text and an OK button, captioned with the application's name.
void ShowMessage(const QString& text);

// A box with the text, the caption and an OK button.
void MessageBox(const QString& text, const QString& caption);

// The class library's error box for an exception: its message, captioned with the application's
// name.
void ShowException(const Exception& error);

// Runs an event handler the way the class library's message loop does: an exception that leaves
// it is shown with ShowException and goes no further.
void RunGuarded(const std::function<void()>& handler);
