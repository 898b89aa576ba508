// The application's data on its way into the engine: the plus-character escape with its guard
// times, and the CTS grant.

#include <cstdint>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QMouseEvent>

#include "PanelFixture.h"

namespace {

// One moment of a case: at atMs after the base tick, either the application writes or CheckEscape
// runs.
struct EscapeStep {
    std::uint32_t atMs;
    const char* chunk;  // what the application writes; nullptr: a status-timer tick
};

struct EscapeCase {
    const char* name;
    bool dcdOn;
    std::vector<EscapeStep> steps;
    std::vector<std::string> sends;  // data as text, "<break>" for the break
    // Expected TxBytes after the last step; each break case expects 0.
    int txBytes;
};

// Times are in ms from the base. In the third case the tick at 1400, 1100 ms after the plus
// characters, releases them, while 900 and 1300 do not; in the sixth, 3 and then 2 held plus
// characters still make a single break.
const EscapeCase kEscapeCases[] = {
    {"three plus after a pause become one break", true,
     {{300, "+++"}, {800, nullptr}, {900, nullptr}, {2000, nullptr}}, {"<break>"}, 0},
    {"three plus under 200 ms after data go as data", true,
     {{300, "a"}, {450, "+++"}, {2000, nullptr}}, {"a", "+++"}, 1},
    {"two held plus go as data after 1100 ms", true,
     {{300, "++"}, {900, nullptr}, {1300, nullptr}, {1400, nullptr}}, {"++"}, 2},
    {"held plus go before other data and make no break", true,
     {{300, "+++"}, {800, "abc"}, {2000, nullptr}}, {"+++", "abc"}, 6},
    {"plus characters join held ones without a pause", true,
     {{300, "+"}, {350, "++"}, {900, nullptr}, {1000, nullptr}}, {"<break>"}, 0},
    {"five held plus become one break", true,
     {{300, "+++"}, {400, "++"}, {1100, nullptr}}, {"<break>"}, 0},
    {"a chunk mixing plus with other bytes is data", true,
     {{300, "++"}, {400, "a+"}, {2000, nullptr}}, {"++", "a+"}, 4},
    {"plus while DCD is off are plain data", false,
     {{300, "+++"}, {1000, nullptr}}, {"+++"}, 3},
};

// The parameter is the tick at which each case's port is created.
class EscapeTest : public PanelFixture, public ::testing::WithParamInterface<std::uint32_t> {};

// The table runs from tick 0 and from just before the tick counter wraps.
TEST_P(EscapeTest, GuardTimesDecideBetweenBreakAndData)
{
    for (const EscapeCase& c : kEscapeCases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t base = GetParam();
        // Another name is applied first, so that COM5 is applied anew for each case.
        Name("not used");
        panel->ApplyPortName();
        CreateCom5At(base);
        OpenByApplication();
        Establish();
        // With DCD off, plus characters are plain data, as the last case shows.
        panel->OnMuxSignal(skDcd, c.dcdOn ? 1 : 0);
        // Anything sent while setting up is dropped, so only the case's own sends are compared.
        sends.Clear();

        for (const EscapeStep& step : c.steps) {
            // Unsigned addition wraps: with base 0xFFFFFF00, 300 ms gives tick 44, so each case
            // also runs across the wrap.
            now = base + step.atMs;
            if (step.chunk != nullptr)
                Writes(step.chunk);
            else
                panel->CheckEscape();
        }
        EXPECT_EQ(sends.Sends(), c.sends);
        EXPECT_EQ(panel->TxBytes, c.txBytes);
        // Nothing may still be held after the last step.
        EXPECT_EQ(panel->plusCount, 0);
        // Every send goes on port 1's DLCI.
        EXPECT_EQ(sends.LastDlci(), 1);
    }
}

// 0xFFFFFF00 is 256 ticks before the 32-bit counter wraps.
INSTANTIATE_TEST_SUITE_P(TickBase, EscapeTest, ::testing::Values(0u, 0xFFFFFF00u));

TEST_F(PanelFixture, PlusWithoutPauseIsLoggedWithItsGuardTime)
{
    CreateCom5At(0);
    OpenByApplication();
    Establish();
    panel->OnMuxSignal(skDcd, 1);
    now = 300;
    Writes("a");
    now = 450;
    Writes("+++");
    // The log lines are compared whole, so their wording must stay as written.
    EXPECT_TRUE(log.Has("Virtual0 plusCount:0 diff:1"));
    EXPECT_TRUE(log.Has("Virtual0 pC:0 DCDOn:1"));
}

TEST_F(PanelFixture, EmptyChunkWithDcdOnOnlyRestartsTheGuardTime)
{
    CreateCom5At(0);
    OpenByApplication();
    Establish();
    panel->OnMuxSignal(skDcd, 1);
    now = 300;
    Writes("++");
    // From here reads take nothing, so the next veData gives an empty chunk.
    control->readsTakeNothing = true;
    now = 1000;
    Writes("x");  // the read takes nothing
    // One read for each Writes call.
    EXPECT_EQ(control->readCalls, 2);
    now = 1900;  // 900 ms after the empty chunk, 1600 after the plus characters
    panel->CheckEscape();
    EXPECT_TRUE(sends.Sends().empty());
    // 1200 ms after the empty chunk, past the guard time, so the held plus characters go as data.
    now = 2200;
    panel->CheckEscape();
    EXPECT_EQ(sends.Sends(), std::vector<std::string>{"++"});
}

// Plus characters held back when the session closed are what it wrote last: they go as data once
// the drain has the grant, before anything of the next session, and no break follows.
TEST_F(PanelFixture, HeldPlusOfAClosedSessionAreSentAsItsData)
{
    CreateCom5At(0);
    OpenByApplication();
    Establish();
    panel->OnMuxSignal(skDcd, 1);
    now = 300;
    Writes("+++");
    CloseByApplication();
    // The drain sends only once the engine grants CTS.
    EngineGrants();
    EXPECT_EQ(sends.Sends(), std::vector<std::string>{"+++"});
    OpenByApplication();
    now = 1000;
    // A tick of the new session finds nothing held, so no break is sent.
    panel->CheckEscape();
    now = 1100;
    Writes("AT\r");
    EXPECT_EQ(sends.Sends(), (std::vector<std::string>{"+++", "AT\r"}));
    EXPECT_EQ(panel->plusCount, 0);
}

TEST_F(PanelFixture, GrantIsWithdrawnAtCreationAndWrittenOnlyWhenItChanges)
{
    EXPECT_EQ(panel->CtsGranted, 0);
    EXPECT_EQ(panel->CTSOn, 0);
    EXPECT_EQ(control->ctsWrites, 0);  // no application holds the port

    // Without an open port the grant only updates CTSOn.
    panel->GrantClearToSend(1);
    EXPECT_EQ(panel->CTSOn, 1);
    EXPECT_EQ(control->ctsWrites, 0);

    control->portOpened = 1;
    // The same grant again writes nothing; only a change reaches SetCts.
    panel->GrantClearToSend(1);
    EXPECT_EQ(control->ctsWrites, 0);
    panel->GrantClearToSend(0);
    EXPECT_EQ(control->ctsWrites, 1);
    EXPECT_EQ(control->Cts(), 0);
    panel->GrantClearToSend(1);
    EXPECT_EQ(control->Cts(), 1);
    EXPECT_EQ(panel->CTSOn, 1);
}

TEST_F(PanelFixture, ModuleReadyBitDrivesCtsOnlyWhileGranted)
{
    CreateCom5At(0);
    OpenByApplication();  // withdraws the grant
    // The module's ready bit is ignored while the grant is withdrawn.
    panel->OnMuxSignal(skCts, 1);
    EXPECT_EQ(panel->CTSOn, 0);
    EXPECT_EQ(control->Cts(), 0);

    panel->GrantClearToSend(1);
    panel->OnMuxSignal(skCts, 0);
    EXPECT_EQ(panel->CTSOn, 0);
    EXPECT_EQ(control->Cts(), 0);
    EXPECT_EQ(panel->CtsGranted, 1);
    panel->OnMuxSignal(skCts, 1);
    EXPECT_EQ(control->Cts(), 1);
    panel->OnMuxSignal(skCts, 2);  // only exactly 1 is on
    EXPECT_EQ(control->Cts(), 0);
    panel->GrantClearToSend(0);
    panel->GrantClearToSend(1);  // restoring the grant switches CTS on whatever the bit said
    EXPECT_EQ(control->Cts(), 1);
}

TEST_F(PanelFixture, EngineAnswersBecomeTheGrant)
{
    CreateCom5At(0);
    OpenByApplication();
    Establish();
    // The recorder answers the engine's query with yes; Poll asks it through the call "?".
    sends.answer = true;
    panel->Poll();
    EXPECT_EQ(panel->CtsGranted, 1);
    EXPECT_EQ(sends.Calls(), std::vector<std::string>{"?"});

    sends.answer = false;
    // With the answer no, a write withdraws the grant and CTS.
    Writes("data");
    EXPECT_EQ(panel->CtsGranted, 0);
    EXPECT_EQ(control->Cts(), 0);

    sends.answer = true;
    panel->Poll();
    EXPECT_EQ(control->Cts(), 1);
    // "4" matches the four bytes of "data".
    EXPECT_EQ(Text(panel->LabelTxByte), "4");
}

TEST_F(PanelFixture, PollWithoutSendFunctionWithdrawsTheGrant)
{
    CreateCom5At(0);
    OpenByApplication();
    panel->GrantClearToSend(1);
    // With an empty function nothing can be asked, so Poll withdraws the grant.
    panel->SetSendFunction({});
    panel->Poll();
    EXPECT_EQ(panel->CtsGranted, 0);
    EXPECT_EQ(control->Cts(), 0);
    EXPECT_TRUE(sends.Calls().empty());
}

TEST_F(PanelFixture, ClickOnCtsLabelTogglesTheGrant)
{
    CreateCom5At(0);
    OpenByApplication();
    // A left-button release at (2, 2), inside the label, with no button held after it; each one
    // toggles the grant.
    const auto click = [this] {
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(panel->Label9, &release);
    };
    click();
    EXPECT_EQ(panel->CtsGranted, 1);
    EXPECT_EQ(control->Cts(), 1);
    click();
    EXPECT_EQ(panel->CtsGranted, 0);
    EXPECT_EQ(control->Cts(), 0);
}

}  // namespace
