/*
 * Checks that, on the offscreen platform, the message boxes, the exception box and the guard
 * around throwing code each write one line to standard error and return without waiting. A helper
 * points the process's standard error descriptor at a file for as long as it lives, so the whole
 * output can be compared. Each line starts with the program's short name, then the caption and the
 * text.
 */
#include "platform/qt/Dialogs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/TempPrefix.h"
#include "platform/Convert.h"

namespace {

using support::TempPrefix;

// Standard error into a file of the test's prefix while it lives.
class CapturedStandardError {
public:
    explicit CapturedStandardError(const std::filesystem::path& file) : file_(file)
    {
        // Flushed first so that text already buffered for standard error is not written into the
        // capture file.
        std::fflush(stderr);
        // Kept so Restore can put the original back; saved_ of -1 marks the capture as ended, so
        // Text and the destructor may both call Restore.
        saved_ = ::dup(STDERR_FILENO);
        const int capture = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(capture, STDERR_FILENO);
        ::close(capture);
    }
    ~CapturedStandardError() { Restore(); }

    // Ends the capture; what was written.
    std::string Text()
    {
        Restore();
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    void Restore()
    {
        if (saved_ == -1)
            return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    std::filesystem::path file_;
    int saved_ = -1;
};

// Offscreen nobody can answer a box: each is one line on standard error and returns at once.
TEST(DialogsTest, OffscreenEveryBoxIsOneLineOnStandardError)
{
    ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
    TempPrefix prefix;
    CapturedStandardError captured(prefix.Root() / "stderr");
    ShowMessage("Virtual Port Still Opened!!! Close Before Exit");
    MessageBox("VCOM #1 is equal to VCOM #2", "Error");
    // The newline inside the message becomes a space in the captured line.
    ShowException(Exception("first line\nsecond line"));
    RunGuarded([] { throw EConvertError("'x' is not a valid integer value"); });
    const std::string program = program_invocation_short_name;
    const std::string caption = QApplication::applicationName().toStdString();
    EXPECT_EQ(captured.Text(), program + ": " + caption + ": Virtual Port Still Opened!!! Close Before Exit\n" +
                                   program + ": Error: VCOM #1 is equal to VCOM #2\n" + program + ": " + caption +
                                   ": first line second line\n" + program + ": " + caption +
                                   ": 'x' is not a valid integer value\n");
}

}  // namespace
