#include "app/LogWriter.h"

#include <sys/stat.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/EventWait.h"
#include "tests/support/PlantedFile.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

using support::ReadFile;
using support::TempDir;
using support::WaitUntil;

std::unique_ptr<std::uint8_t[]> Buffer(const std::string& bytes)
{
    auto buffer = std::make_unique<std::uint8_t[]>(bytes.size());
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    return buffer;
}

// What thread t logs as its line i. Appended piece by piece: g++ 12 at -O3 warns falsely of an
// overlapping copy in "t" + std::to_string(t).
std::string ThreadLine(int t, int i)
{
    std::string line = "t";
    line += std::to_string(t);
    line += ' ';
    line += std::to_string(i);
    return line;
}

class LogWriterTest : public ::testing::Test {
protected:
    void Write(const std::string& bytes) { writer.WriteLogMessage(Buffer(bytes), bytes.size()); }
    std::string File() const { return ReadFile(file); }

    TempDir dir;
    std::filesystem::path file = dir.Path() / "CmuxLog.txt";
    TLogWriter writer{file};
};

struct EscapeCase {
    std::string bytes;
    std::string line;
};

TEST_F(LogWriterTest, EscapesEveryByteOutsideThePrintableRange)
{
    const std::vector<EscapeCase> cases = {
        {std::string("\x1F", 1), "<1F>"},
        {" ", " "},
        {"}", "}"},
        {"~", "<7E>"},
        {"\x7F", "<7F>"},
        {"\x80", "<80>"},
        {"\n", "<0A>"},
        {"\r", "<0D>"},
        {std::string(1, '\0'), "<00>"},
        {"\xFF", "<FF>"},
        {"Serial   s->m 3 \xF9\x03\xEF", "Serial   s->m 3 <F9><03><EF>"},
        // An escape's text stands unchanged and reads like an escaped line feed.
        {"<0A>", "<0A>"},
        {"", ""},
    };
    std::string expected;
    for (const EscapeCase& c : cases) {
        Write(c.bytes);
        expected += c.line + "\r\n";
    }
    EXPECT_EQ(File(), expected);
}

TEST_F(LogWriterTest, CutsALineAt65534BytesEvenInsideAnEscape)
{
    const std::vector<EscapeCase> cases = {
        {std::string(70000, 'a'), std::string(65534, 'a')},
        {std::string(65533, 'b') + std::string(1, '\0'), std::string(65533, 'b') + "<"},
        {std::string(65532, 'c') + "\n", std::string(65532, 'c') + "<0"},
        {std::string(65531, 'd') + "\n", std::string(65531, 'd') + "<0A"},
        {std::string(65530, 'e') + "\nzz", std::string(65530, 'e') + "<0A>"},
        {std::string(70000, '\xFF'), [] {
             std::string escaped;
             while (escaped.size() < 65534)
                 escaped += "<FF>";
             return escaped.substr(0, 65534);
         }()},
    };
    std::string expected;
    for (const EscapeCase& c : cases) {
        Write(c.bytes);
        expected += c.line + "\r\n";
    }
    EXPECT_EQ(File(), expected);
}

TEST_F(LogWriterTest, CreatesTheFileForItsOwnerOnlyAndAppendsToIt)
{
    ASSERT_FALSE(std::filesystem::exists(file));
    Write("one");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Write("two");
    EXPECT_EQ(File(), "one\r\ntwo\r\n");
}

TEST_F(LogWriterTest, AWriterDeletesTheFileOfTheRunBefore)
{
    Write("old run");
    TLogWriter next(file);
    EXPECT_FALSE(std::filesystem::exists(file));
    next.WriteLogMessage(Buffer("new run"), 7);
    EXPECT_EQ(File(), "new run\r\n");
}

// As DeleteFileA, which removes no directory: one in the file's place is left, and the lines of
// the run are dropped.
TEST_F(LogWriterTest, AWriterLeavesADirectoryInTheFilesPlace)
{
    std::filesystem::create_directory(file);
    TLogWriter next(file);
    next.WriteLogMessage(Buffer("new run"), 7);
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(LogWriterTest, DropsLinesWhileTheFileCannotBeOpenedAndGoesOnAfterwards)
{
    std::filesystem::create_directory(file);  // a directory where the file should be
    Write("lost");
    std::filesystem::remove(file);
    Write("kept");
    EXPECT_EQ(File(), "kept\r\n");
}

// The log carries the ports' data and is written on the main thread: what is put where the file
// goes that is no regular file of the user's alone (a link, whether its target exists or not, a
// second name of a file outside, a named pipe that would hold the open for ever) is neither waited
// on nor written through, and the line is dropped. Once it is gone, the next line makes the file.
TEST_F(LogWriterTest, AnythingButTheUsersOwnFileInItsPlaceIsRefusedAndTheLineDropped)
{
    using support::PlantedFile;
    const PlantedFile planted;
    for (const PlantedFile::Kind kind : PlantedFile::Kinds()) {
        SCOPED_TRACE(PlantedFile::What(kind));
        if (!planted.Plant(kind, file))
            continue;  // another user's file needs the superuser
        const std::optional<std::string> written = support::RunInChildWithin([this] {
            Write("port data");
            return std::string("returned");
        });
        EXPECT_EQ(written, std::string("returned")) << (written ? "" : "no answer: the write waited or died");
        EXPECT_EQ(planted.Changes(kind, file), "");
        std::filesystem::remove(file);
    }
    Write("kept");
    EXPECT_EQ(File(), "kept\r\n");
}

// The hand-over needs the main thread's event loop for the lines of other threads.
class LogHandOverTest : public ::testing::Test {
protected:
    void SetUp() override { handOver.Attach(&writer, &level); }
    void TearDown() override { handOver.Detach(); }

    static void Log(LogHandOver& target, const std::string& text)
    {
        target.HandOver(Buffer(text), text.size());
    }

    std::string File() const { return ReadFile(file); }
    int LinesInFile() const
    {
        const std::string text = File();
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    // The file holds lines[t] lines of each thread t, in the order the thread logged them, and
    // nothing else.
    void ExpectEveryThreadsLinesInOrder(const std::vector<int>& lines) const
    {
        const std::string text = File();
        int total = 0;
        for (std::size_t t = 0; t < lines.size(); ++t) {
            std::size_t at = 0;
            for (int i = 0; i < lines[t]; ++i) {
                const std::string line = ThreadLine(static_cast<int>(t), i) + "\r\n";
                const std::size_t found = text.find(line, at);
                ASSERT_NE(found, std::string::npos) << line;
                at = found + line.size();
            }
            total += lines[t];
        }
        EXPECT_EQ(LinesInFile(), total);
    }

    int argc = 1;
    char name[8] = "test";
    char* argv[1] = {name};
    QCoreApplication application{argc, argv};
    TempDir dir;
    std::filesystem::path file = dir.Path() / "CmuxLog.txt";
    TLogWriter writer{file};
    std::atomic<int> level{2};
    LogHandOver handOver;
};

TEST_F(LogHandOverTest, ReadsTheAttachedDebugLevelAfreshAndZeroOnceDetached)
{
    EXPECT_EQ(handOver.DebugLevel(), 2);
    level = 0;
    EXPECT_EQ(handOver.DebugLevel(), 0);
    level = -1;
    EXPECT_EQ(handOver.DebugLevel(), -1);
    handOver.Detach();
    EXPECT_EQ(handOver.DebugLevel(), 0);
}

TEST_F(LogHandOverTest, WritesAMainThreadLineAtOnce)
{
    Log(handOver, "main");
    EXPECT_EQ(File(), "main\r\n");
}

// Threads that log as fast as they can while the main thread writes: none gets ahead of the file,
// so the lines waiting for the main thread never outnumber the threads.
TEST_F(LogHandOverTest, AThreadGoesOnOnlyOnceItsLineIsWrittenSoFewLinesWait)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 1000;
    std::atomic<int> begun{0};
    std::atomic<int> returned{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                ++begun;
                Log(handOver, ThreadLine(t, i));
                ++returned;
            }
            ++finished;
        });
    }
    int mostWaiting = 0;           // lines begun and not yet in the file
    int mostReturnedUnwritten = 0;  // lines whose call returned before they were in the file
    const bool done = support::RunEventsUntil(
        [&] {
            const int wasBegun = begun.load();
            const int wasReturned = returned.load();
            const int written = LinesInFile();
            mostWaiting = std::max(mostWaiting, wasBegun - written);
            mostReturnedUnwritten = std::max(mostReturnedUnwritten, wasReturned - written);
            return finished.load() == kThreads;
        },
        60000);
    if (!done)
        handOver.Detach();  // lets the threads go, so that the joins end
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(done);
    EXPECT_LE(mostWaiting, kThreads);
    EXPECT_LE(mostReturnedUnwritten, 0);
    ExpectEveryThreadsLinesInOrder(std::vector<int>(kThreads, kLines));
}

// As at the program's end: while the main thread waits for threads that log as fast as they can,
// none of them waits for it; what they had queued and what they log meanwhile all reach the file,
// each thread's lines in order.
TEST_F(LogHandOverTest, WhileTheMainThreadWaitsForThemThreadsWriteTheirOwnLines)
{
    constexpr int kThreads = 4;
    constexpr int kLinesWhileWaiting = 2000;
    std::atomic<bool> stop{false};
    std::atomic<int> lines{0};
    std::atomic<int> finished{0};
    std::vector<int> logged(kThreads);  // each thread writes its own entry, read after the joins
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            int i = 0;
            for (; !stop.load(); ++i) {
                Log(handOver, ThreadLine(t, i));
                ++lines;
            }
            logged[static_cast<std::size_t>(t)] = i;
            ++finished;
        });
    }
    // The main thread runs no events from here on: each thread comes to wait with a line queued.
    ASSERT_TRUE(WaitUntil([&] { return handOver.QueuedLines() == kThreads; }));
    bool ended = false;
    {
        const MainThreadWait wait(&handOver);
        const int before = lines.load();
        const bool went = WaitUntil([&] { return lines.load() >= before + kLinesWhileWaiting; });
        stop = true;
        ended = went && WaitUntil([&] { return finished.load() == kThreads; });
    }
    if (!ended)
        handOver.Detach();
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(handOver.QueuedLines(), 0u);
    ExpectEveryThreadsLinesInOrder(logged);
}

TEST_F(LogHandOverTest, AMainThreadLineFollowsTheLinesQueuedBeforeIt)
{
    std::thread source([this] { Log(handOver, "queued"); });
    ASSERT_TRUE(WaitUntil([this] { return handOver.QueuedLines() == 1; }));
    Log(handOver, "main");
    source.join();
    EXPECT_EQ(File(), "queued\r\nmain\r\n");
    QCoreApplication::processEvents();
    EXPECT_EQ(File(), "queued\r\nmain\r\n");
}

TEST_F(LogHandOverTest, DetachWritesWhatIsQueuedAndDropsEverythingAfter)
{
    std::thread source([this] { Log(handOver, "before"); });
    ASSERT_TRUE(WaitUntil([this] { return handOver.QueuedLines() == 1; }));
    handOver.Detach();
    source.join();
    std::thread([this] { Log(handOver, "late thread"); }).join();
    Log(handOver, "late main");
    QCoreApplication::processEvents();
    EXPECT_EQ(File(), "before\r\n");
}

TEST_F(LogHandOverTest, LinesKeepFlowingWhileTheMainThreadDrains)
{
    std::atomic<bool> done{false};
    std::thread source([this, &done] {
        for (int i = 0; i < 2000; ++i)
            Log(handOver, "line " + std::to_string(i));
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents();
    source.join();
    QCoreApplication::processEvents();
    const std::string text = File();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000);
    EXPECT_EQ(text.rfind("line 1999\r\n"), text.size() - 11);
}

}  // namespace
