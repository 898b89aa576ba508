/*
 * Routes every message box through one replaceable handler. ShowMessage, MessageBox and
 * ShowException build a MessageRequest for Show, which calls whatever Handler holds. The handler
 * starts as ShowMessageBox; SetMessageHandler swaps it and restores that default when given an
 * empty one. RunGuarded turns exceptions that leave an event handler into error boxes.
 */
#include "platform/qt/Dialogs.h"

#include "platform/Convert.h"
#include "platform/Diagnostics.h"

#include <QApplication>
#include <QMessageBox>

#include <utility>

namespace dialogs {
namespace {

// Offscreen nobody can answer a box: it is told on standard error and answered at once with its
// default button, its only one.
void ShowMessageBox(const MessageRequest& request)
{
    // Checked before any box is built, so an offscreen run returns here instead of blocking in
    // exec.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        WriteDiagnostic((request.caption + QStringLiteral(": ") + request.text).toStdString());
        return;
    }
    const QMessageBox::Icon icon =
        request.kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon;
    QMessageBox box(icon, request.caption, request.text, QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

MessageHandler& Handler()
{
    // A function-local static made on first use, so the default is in place before any
    // replacement.
    static MessageHandler handler = ShowMessageBox;
    return handler;
}

void Show(MessageKind kind, const QString& caption, const QString& text)
{
    Handler()(MessageRequest{kind, caption, text});
}

}  // namespace

void SetMessageHandler(MessageHandler handler)
{
    Handler() = handler ? std::move(handler) : MessageHandler(ShowMessageBox);
}

}  // namespace dialogs

void ShowMessage(const QString& text)
{
    dialogs::Show(dialogs::MessageKind::Information, QApplication::applicationName(), text);
}

void MessageBox(const QString& text, const QString& caption)
{
    dialogs::Show(dialogs::MessageKind::Information, caption, text);
}

void ShowException(const Exception& error)
{
    dialogs::Show(dialogs::MessageKind::Error, QApplication::applicationName(),
                  QString::fromStdString(error.Message()));
}

void RunGuarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const Exception& error) {
        ShowException(error);
    } catch (const std::exception& error) {
        // A standard exception is wrapped so it reaches the same error box; exceptions of other
        // types pass on.
        ShowException(Exception(error.what()));
    }
}
