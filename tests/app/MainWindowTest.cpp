// The main window in-process: its tick against the real engine (no module attached unless a test
// starts the simulated one), its dialogs through the message-box seam, its exit order, and
// pictures of it for a look by eye.

#include "app/Halvex.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramRun.h"
#include "app/AboutF.h"
#include "app/SetForm.h"
#include "mux/CmuxProto.h"
#include "platform/UniqueFd.h"
#include "platform/qt/Dialogs.h"
#include "sim/ModuleSimulator.h"
#include "tests/support/EventWait.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/TempDir.h"
#include "tests/support/TempPrefix.h"
#include "vport/VPortStat.h"

namespace {

using apptest::Client;
using support::RunEventsUntil;

// The tray pictures by their index in MakeTrayPictures' array.
constexpr int kPictureRunning = 0;
constexpr int kPictureRunningBlink = 1;
constexpr int kPictureIdle = 2;
constexpr int kPictureError = 3;
// The status tick's interval, and the slower one after an error.
constexpr int kTickMs = 500;
constexpr int kErrorTickMs = 2000;

// This process's standard error goes to a file while the object lives.
class CapturedStandardError {
public:
    CapturedStandardError() : saved_(::dup(STDERR_FILENO))
    {
        const UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(file.Get(), STDERR_FILENO);
    }
    ~CapturedStandardError() { ::dup2(saved_.Get(), STDERR_FILENO); }
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;

    // The lines written so far that hold the text.
    std::vector<std::string> LinesWith(const std::string& text) const
    {
        std::istringstream all(support::ReadFile(path_));
        std::vector<std::string> lines;
        for (std::string line; std::getline(all, line);) {
            if (line.find(text) != std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }

private:
    support::TempDir dir_;
    const std::filesystem::path path_ = dir_.Path() / "stderr";
    UniqueFd saved_;
};

bool HungUp(const Client& client)
{
    pollfd ready{client.Fd(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) != 0;
}

// Whether this process holds a descriptor of the terminal, by its device number.
bool HoldsTerminal(const std::filesystem::path& terminal)
{
    struct stat wanted {};
    if (::stat(terminal.c_str(), &wanted) == -1)
        return false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat held {};
        if (::stat(entry.path().c_str(), &held) == 0 && S_ISCHR(held.st_mode) && held.st_rdev == wanted.st_rdev)
            return true;
    }
    return false;
}

// Runs the event loop with "Close Application" clicked at its start: answers whether that ended
// the loop within 5 s.
bool CloseApplicationEnds(TMainForm& form)
{
    bool quitByTimeout = false;
    QTimer::singleShot(0, &form, [&form] { form.CloseApplicationClick(); });
    // Ends with the call, so that it cannot quit a later test's event loop.
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, [&quitByTimeout] {
        quitByTimeout = true;
        QCoreApplication::quit();
    });
    timeout.start(5000);
    QApplication::exec();
    return !quitByTimeout;
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        apptest::WriteSettings(prefix.Root(), settings);
        dialogs::SetMessageHandler([this](const dialogs::MessageRequest& request) {
            messages.push_back(request.text.toStdString());
            timerArmedAtBox.push_back(form != nullptr && form->Timer1->isActive());
        });
    }

    void TearDown() override
    {
        form.reset();
        dialogs::SetMessageHandler({});
    }

    void CreateForm() { form = std::make_unique<TMainForm>(); }

    // The form after its first tick.
    void CreateFormAndTick()
    {
        CreateForm();
        form->Timer1Timer();
    }

    // Picks the names of ports 1, 2, ... in the setup dialog and leaves it with OK.
    void ApplyNames(const std::vector<std::string>& names)
    {
        QTimer::singleShot(50, [names] {
            const std::array<QComboBox*, 4> lists{SetupForm->ComboBoxV1, SetupForm->ComboBoxV2,
                                                  SetupForm->ComboBoxV3, SetupForm->ComboBoxV4};
            for (std::size_t k = 0; k < names.size(); ++k)
                lists[k]->setCurrentIndex(lists[k]->findText(QString::fromStdString(names[k])));
            SetupForm->Button1->click();
        });
        form->Setup1Click();
    }

    std::filesystem::path Entry(const std::string& name) const { return prefix.DosDevices() / name; }

    // Stops the engine's thread, so that the states a test sets stay as set.
    void StopEngine()
    {
        MuxProtocol->Terminate();
        MuxProtocol->Wake();
        MuxProtocol->WaitFor();
    }

    void SetState(MuxState state) { MuxProtocol->State.store(state); }
    QString Status() const { return form->ModemStatus->text(); }
    bool PwsEnabled() const { return form->Pws->menuAction()->isEnabled(); }

    support::TempPrefix prefix;
    apptest::ProgramSettings settings;
    std::vector<std::string> messages;
    std::vector<bool> timerArmedAtBox;
    std::unique_ptr<TMainForm> form;
};

TEST_F(MainWindowTest, ConstructionDeletesTheLogAndLeavesThePanelsToTheFirstTick)
{
    std::filesystem::create_directories(prefix.Root() / "drive_c");
    { std::ofstream(prefix.Root() / "drive_c" / "CmuxLog.txt") << "earlier run\r\n"; }
    CreateForm();
    EXPECT_FALSE(std::filesystem::exists(prefix.Root() / "drive_c" / "CmuxLog.txt"));
    ASSERT_NE(MuxProtocol, nullptr);
    ASSERT_NE(SetupForm, nullptr);
    for (TVPortStatus* panel : form->PortStatus)
        EXPECT_EQ(panel, nullptr);
    for (const QLabel* label : {form->ModemPortName, form->ModemPortBaud, form->ModemStatus, form->ModemModel,
                                form->PythonStatus})
        EXPECT_TRUE(label->text().isEmpty());
    EXPECT_EQ(form->windowTitle(), "Ardevo Chanloom");
    EXPECT_EQ(form->centralWidget()->size(), QSize(392, 574));
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_EQ(form->VPanel4->geometry(), QRect(200, 368, 185, 201));
    // The four tray pictures side by side, four times their size, for a look by eye.
    QPixmap strip(4 * 64, 64);
    strip.fill(Qt::white);
    QPainter painter(&strip);
    for (int i = 0; i < 4; ++i) {
        const QPixmap picture = form->ImageList1[static_cast<std::size_t>(i)].pixmap(16, 16);
        EXPECT_EQ(picture.size(), QSize(16, 16));
        painter.drawPixmap(QRect(64 * i, 0, 64, 64), picture);
    }
    painter.end();
    strip.save(QString::fromStdString(std::string(APP_PICTURE_DIR) + "/tray-pictures.png"));
    // No tray offscreen: no icon, and the window is shown, minimised.
    EXPECT_FALSE(form->TrayIcon1->isVisible());
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
    EXPECT_TRUE(form->Timer1->isActive());
    EXPECT_EQ(form->Timer1->interval(), kTickMs);
    EXPECT_FALSE(PwsEnabled());
    EXPECT_TRUE(form->Setup1->isEnabled());
    EXPECT_EQ(MuxProtocol->State.load(), msIdle);
}

TEST_F(MainWindowTest, TheFirstTickCreatesThePanelsFillsTheLabelsAndShowsIdle)
{
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    CreateFormAndTick();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    const std::array<QGroupBox*, 4> boxes{form->VPanel1, form->VPanel2, form->VPanel3, form->VPanel4};
    const std::array<QComboBox*, 4> lists{SetupForm->ComboBoxV1, SetupForm->ComboBoxV2, SetupForm->ComboBoxV3,
                                          SetupForm->ComboBoxV4};
    EXPECT_FALSE(MuxProtocol->Handlers[0].OnData.IsSet());
    for (int k = 0; k < 4; ++k) {
        const auto slot = static_cast<std::size_t>(k);
        TVPortStatus* panel = form->PortStatus[slot];
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->parentWidget(), boxes[slot]);
        EXPECT_EQ(panel->SetupCombo, lists[slot]);
        EXPECT_EQ(panel->Dlci.load(), k + 1);
        const MuxHandlers& handlers = MuxProtocol->Handlers[k + 1];
        EXPECT_TRUE(handlers.OnData.IsSet() && handlers.OnSignal.IsSet() && handlers.OnReady.IsSet() &&
                    handlers.OnLink.IsSet());
        EXPECT_TRUE(panel->SendFunction.IsSet());
    }
    EXPECT_EQ(form->ModemPortName->text(), "COM3");
    EXPECT_EQ(form->ModemComNumber, 3);
    EXPECT_EQ(form->ModemPortBaud->text(), "115200");
    EXPECT_EQ(form->PythonStatus->text(), "Off");
    EXPECT_EQ(Status(), "Idle");
    EXPECT_EQ(form->IconIndex(), kPictureIdle);
    EXPECT_TRUE(std::filesystem::is_symlink(prefix.DosDevices() / "COM7"));
    EXPECT_FALSE(std::filesystem::exists(prefix.DosDevices() / "COM8"));

    // Later ticks create no further panels; with nothing held open the engine stays idle.
    const std::array<TVPortStatus*, 4> panels = form->PortStatus;
    form->Timer1Timer();
    EXPECT_EQ(form->PortStatus, panels);
    EXPECT_EQ(MuxProtocol->State.load(), msIdle);
    EXPECT_TRUE(form->Timer1->isActive());
}

TEST_F(MainWindowTest, AModulePortThatFailsToOpenShowsErrorAndIsTriedEveryOtherTick)
{
    CreateFormAndTick();
    form->PortStatus[2]->HeldOpen = 1;  // an application on port 3; there is no COM3
    form->ModemModel->setText("MODEL-OF-THE-LAST-RUN");
    struct Expected {
        const char* status;
        int picture;
        int interval;
    };
    // Start tick, error tick, start tick, error tick.
    const Expected ticks[] = {{"Error", kPictureIdle, kTickMs},
                              {"Error", kPictureError, kErrorTickMs},
                              {"Error", kPictureIdle, kErrorTickMs},
                              {"Error", kPictureError, kErrorTickMs}};
    for (const Expected& expected : ticks) {
        form->Timer1Timer();
        EXPECT_EQ(Status(), expected.status);
        EXPECT_EQ(form->IconIndex(), expected.picture);
        EXPECT_EQ(form->Timer1->interval(), expected.interval);
        EXPECT_TRUE(form->Setup1->isEnabled());
        EXPECT_FALSE(PwsEnabled());
    }
    EXPECT_EQ(MuxProtocol->State.load(), msIdle);
    EXPECT_TRUE(form->ModemModel->text().isEmpty());  // emptied by the start
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainWindowTest, WithTwoPortsHeldAFailedStartShowsConnectingUntilTheNextTick)
{
    CreateFormAndTick();
    form->PortStatus[0]->HeldOpen = 1;
    form->PortStatus[1]->HeldOpen = 1;
    form->Timer1Timer();
    EXPECT_EQ(Status(), "Connecting");
    EXPECT_FALSE(form->Setup1->isEnabled());
    form->Timer1Timer();
    EXPECT_EQ(Status(), "Error");
    EXPECT_TRUE(form->Setup1->isEnabled());
}

// The same error of a tick is shown once, until it changes or the settings are applied again;
// the timer is armed again before the box is shown, so it runs whatever the box does.
TEST_F(MainWindowTest, ATickErrorIsShownOnceAndTheTimerRunsOn)
{
    CreateFormAndTick();
    SetupForm->ModemSpeed->setCurrentIndex(-1);
    form->ApplySettings();
    EXPECT_EQ(form->ModemPortBaud->text(), "");
    form->PortStatus[0]->HeldOpen = 1;
    const std::string noSpeed = "'' is not a valid integer value";
    struct Step {
        const char* what;
        std::function<void()> before;
        std::vector<std::string> shown;
    };
    const Step steps[] = {
        {"first failing tick", [] {}, {noSpeed}},
        {"same error again", [] {}, {noSpeed}},
        {"and again", [] {}, {noSpeed}},
        {"settings applied again", [this] { form->ApplySettings(); }, {noSpeed, noSpeed}},
        {"another error", [this] { form->ModemPortBaud->setText("x"); }, {noSpeed, noSpeed, "'x' is not a valid integer value"}},
        {"that one again", [] {}, {noSpeed, noSpeed, "'x' is not a valid integer value"}},
    };
    for (const Step& step : steps) {
        step.before();
        form->Timer1Timer();
        EXPECT_EQ(messages, step.shown) << step.what;
        EXPECT_TRUE(form->Timer1->isActive()) << step.what;
        EXPECT_EQ(MuxProtocol->State.load(), msIdle) << step.what;
    }
    EXPECT_EQ(timerArmedAtBox, std::vector<bool>(messages.size(), true));
    form->PortStatus[0]->HeldOpen = 0;
}

// A stored port index outside the list selects nothing: port 2's empty name is no number. Its
// error is shown once, and every other port is made and gets its send function all the same.
TEST_F(MainWindowTest, APortNameThatIsNoNumberCostsOnlyItsOwnPort)
{
    settings.virtualPorts = {6, 99, 9, 0};
    apptest::WriteSettings(prefix.Root(), settings);
    CreateFormAndTick();
    EXPECT_EQ(messages, std::vector<std::string>{"'' is not a valid integer value"});
    for (TVPortStatus* panel : form->PortStatus)
        EXPECT_TRUE(panel->SendFunction.IsSet());
    EXPECT_EQ(form->PortStatus[0]->VPortName->text().toStdString(), "COM7");
    EXPECT_EQ(form->PortStatus[2]->VPortName->text().toStdString(), "COM9");
    EXPECT_TRUE(std::filesystem::is_symlink(prefix.DosDevices() / "COM7"));
    EXPECT_TRUE(std::filesystem::is_symlink(prefix.DosDevices() / "COM9"));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    form->Timer1Timer();
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(Status(), "Idle");
    EXPECT_TRUE(form->Timer1->isActive());
}

// Names that one Apply moves between ports are this program's own: every port is made anew, each
// link leads to its own port, and the application on a moved port is told its closing and hung up.
TEST_F(MainWindowTest, AnApplyThatMovesNamesBetweenThePortsMakesEveryPort)
{
    struct Case {
        const char* what;
        std::vector<std::string> before;  // ports 1, 2, 3
        std::vector<std::string> after;
        std::size_t held;  // the port an application holds during the Apply
    };
    const std::vector<Case> cases{
        {"swap of two", {"COM7", "COM8", "not used"}, {"COM8", "COM7", "not used"}, 1},
        {"rotation of three", {"COM7", "COM8", "COM9"}, {"COM8", "COM9", "COM7"}, 0},
    };
    CreateFormAndTick();
    for (const Case& c : cases) {
        ApplyNames(c.before);
        TVPortStatus* held = form->PortStatus[c.held];
        Client application(Entry(c.before[c.held]));
        ASSERT_TRUE(application.IsOpen()) << c.what;
        ASSERT_TRUE(RunEventsUntil([&] { return held->HeldOpen.load() != 0; })) << c.what;

        ApplyNames(c.after);
        EXPECT_EQ(held->HeldOpen.load(), 0) << c.what;
        EXPECT_TRUE(HungUp(application)) << c.what;
        for (std::size_t k = 0; k < c.after.size(); ++k) {
            TVPortStatus* panel = form->PortStatus[k];
            EXPECT_EQ(panel->VPortName->text().toStdString(), c.after[k]) << c.what << " " << k;
            if (c.after[k] == "not used") {
                EXPECT_EQ(panel->VPortStatus->text().toStdString(), "") << c.what << " " << k;
                continue;
            }
            EXPECT_EQ(panel->VPortStatus->text().toStdString(), "Idle") << c.what << " " << k;
            // What an application writes into the link arrives at this port's control.
            Client writer(Entry(c.after[k]));
            ASSERT_TRUE(writer.IsOpen()) << c.what << " " << k;
            ASSERT_TRUE(RunEventsUntil([&] { return panel->HeldOpen.load() != 0; })) << c.what << " " << k;
            panel->VSPortAx->SetCts(1);
            const std::string sent = "to port " + std::to_string(k + 1) + "\r";
            ASSERT_TRUE(writer.Write(sent)) << c.what << " " << k;
            const int count = static_cast<int>(sent.size());
            ASSERT_TRUE(RunEventsUntil([&] { return panel->VSPortAx->InQUsedBytes() >= count; })) << c.what << " " << k;
            std::string got(sent.size(), '\0');
            const int read = panel->VSPortAx->ReadArray(reinterpret_cast<std::uint8_t*>(got.data()), count, 0);
            got.resize(static_cast<std::size_t>(read));
            EXPECT_EQ(got, sent) << c.what << " " << k;
            writer.Close();
            ASSERT_TRUE(RunEventsUntil([&] { return panel->HeldOpen.load() == 0; })) << c.what << " " << k;
        }
    }
}

// Offscreen nobody sees a panel's "Error": why its port cannot be made goes to standard error,
// once for each new reason.
TEST_F(MainWindowTest, APortThatCannotBeMadeSaysWhyOnStandardErrorOncePerReason)
{
    support::PseudoTerminal module;
    ASSERT_FALSE(module.slave.empty());
    prefix.Link("COM8", module.slave);
    { std::ofstream(Entry("COM9")) << "not a port"; }
    settings.virtualPorts = {7, 8, 0, 0};  // COM8 on ports 1 and 2
    apptest::WriteSettings(prefix.Root(), settings);
    const CapturedStandardError errors;
    const std::string own = std::string(program_invocation_short_name) + ": cannot make virtual port ";
    CreateFormAndTick();
    EXPECT_EQ(form->PortStatus[0]->VPortStatus->text().toStdString(), "Error");
    EXPECT_EQ(form->PortStatus[1]->VPortStatus->text().toStdString(), "Error");
    const std::string inUse = own + "COM8: " + Entry("COM8").string() + " is taken: it leads to " + module.slave +
                              ", a terminal in use";
    EXPECT_EQ(errors.LinesWith(own), std::vector<std::string>{inUse});

    ApplyNames({"COM9", "COM8"});
    EXPECT_EQ(form->PortStatus[0]->VPortStatus->text().toStdString(), "Error");
    const std::string noPort = own + "COM9: " + Entry("COM9").string() + " is taken: it is no virtual port";
    EXPECT_EQ(errors.LinesWith(own), (std::vector<std::string>{inUse, noPort}));
}

// The setup dialog offers the program's own ports as module ports. Chosen as one, its port is
// refused like one that cannot be opened: the program never holds it, and ends as usual.
TEST_F(MainWindowTest, AModulePortThatIsOneOfItsOwnVirtualPortsIsRefused)
{
    settings.stored["Modem Port"] = "COM8";
    settings.virtualPorts = {6, 8, 0, 0};  // COM7 and COM8
    apptest::WriteSettings(prefix.Root(), settings);
    const CapturedStandardError errors;
    CreateFormAndTick();
    const std::filesystem::path ownTerminal = std::filesystem::read_symlink(Entry("COM8"));

    Client application(Entry("COM7"));
    ASSERT_TRUE(application.IsOpen());
    ASSERT_TRUE(RunEventsUntil([this] { return form->PortStatus[0]->HeldOpen.load() != 0; }));
    form->Timer1Timer();
    EXPECT_EQ(Status(), "Error");
    EXPECT_FALSE(HoldsTerminal(ownTerminal));
    const std::string own = std::string(program_invocation_short_name) + ": cannot open module port ";
    EXPECT_EQ(errors.LinesWith(own), std::vector<std::string>{own + "COM8 (" + ownTerminal.string() +
                                                              "): it is one of this program's virtual ports"});

    application.Close();
    ASSERT_TRUE(RunEventsUntil([this] { return form->PortStatus[0]->HeldOpen.load() == 0; }));
    form->Timer1Timer();
    EXPECT_FALSE(HoldsTerminal(ownTerminal));
    EXPECT_EQ(form->PortStatus[1]->HeldOpen.load(), 0);
    EXPECT_TRUE(form->Setup1->isEnabled());
    EXPECT_TRUE(CloseApplicationEnds(*form));
    EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(messages);
}

// The About box opens centred on the desktop the first time, then at the main window's corner.
TEST_F(MainWindowTest, TheAboutBoxIsCentredAtItsFirstShowingOnly)
{
    CreateFormAndTick();
    std::vector<QRect> shownAt;
    const auto showAbout = [&] {
        QTimer::singleShot(50, [&] {
            shownAt.push_back(AboutForm->frameGeometry());
            AboutForm->Button1->click();
        });
        form->About2Click();
    };
    showAbout();
    showAbout();
    ASSERT_EQ(shownAt.size(), 2u);
    const QPoint desktopCentre = AboutForm->screen()->availableGeometry().center();
    EXPECT_LE((shownAt[0].center() - desktopCentre).manhattanLength(), 1)
        << shownAt[0].center().x() << "," << shownAt[0].center().y();
    EXPECT_EQ(shownAt[1].topLeft(), form->pos());
}

TEST_F(MainWindowTest, RunningTicksBlinkOnEveryFifthTick)
{
    CreateFormAndTick();
    SetState(msMuxRunning);
    form->Timer1Timer();
    EXPECT_TRUE(form->ModemModel->text().isEmpty());  // the engine found no model text
    // The first running tick shows the running picture; it then toggles on every fifth tick.
    std::vector<int> pictures{form->IconIndex()};
    for (int tick = 0; tick < 12; ++tick) {
        form->Timer1Timer();
        pictures.push_back(form->IconIndex());
    }
    EXPECT_EQ(pictures.front(), kPictureRunning);
    std::vector<std::size_t> changes;
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        EXPECT_TRUE(pictures[i] == kPictureRunning || pictures[i] == kPictureRunningBlink);
        if (pictures[i] != pictures[i - 1])
            changes.push_back(i);
    }
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[1] - changes[0], 5u);
}

// A tick shows the modem lines of the ports held open and leaves the others as they were.
TEST_F(MainWindowTest, HeldPortsShowTheirLines)
{
    CreateFormAndTick();
    StopEngine();
    SetState(msMuxRunning);
    MuxProtocol->Step.store(stRunning);
    TVPortStatus* held = form->PortStatus[1];
    held->HeldOpen = 1;
    held->DSROn = 1;
    held->DCDOn = 1;
    held->CTSOn = 1;
    held->RIOn = 0;
    form->Timer1Timer();
    EXPECT_EQ(held->LabelDSR->text(), "On");
    EXPECT_EQ(held->LabelDCD->text(), "On");
    EXPECT_EQ(held->LabelCTS->text(), "On");
    EXPECT_EQ(held->LabelRI->text(), "Off");
    EXPECT_EQ(form->PortStatus[0]->LabelDSR->text(), "-");  // not held: left as it was
    held->HeldOpen = 0;
}

// The window a row's tick starts from.
enum class Before {
    FirstTick,          // "Idle", the idle picture, the normal tick, Setup on, Pws off
    Running,            // one running tick after the first: "Connected", the normal tick, Pws on
    StartAfterAnError,  // an error tick, then what a start leaves: "Connecting", Setup off
};

struct StateRow {
    const char* name;
    Before before;
    MuxState state;
    MuxStep step;  // read only while running
    const char* status;
    bool setupEnabled;
    bool pwsEnabled;
    int picture;
    int intervalMs;
    MuxState stateAfter;
};

void PrintTo(const StateRow& row, std::ostream* out) { *out << row.name; }

const StateRow kStateRows[] = {
    // name, before, state, step, status, Setup, Pws, picture, interval, state after
    {"Starting", Before::FirstTick, msMuxStarting, stWaitUa, "Idle", true, false, kPictureIdle, kTickMs,
     msMuxStarting},
    {"Running", Before::FirstTick, msMuxRunning, stRunning, "Connected", true, true, kPictureRunning, kTickMs,
     msMuxRunning},
    {"ErrorAfterRunning", Before::Running, msError, stRunning, "Error", true, false, kPictureError, kErrorTickMs,
     msIdle},
    {"AtStartup", Before::StartAfterAnError, msAtStartup, stAtIdentify, "Connecting", false, false, kPictureError,
     kTickMs, msAtStartup},
    {"ClosingDown", Before::StartAfterAnError, msMuxRunning, stCloseDown, "Disconnecting", false, true,
     kPictureRunning, kTickMs, msMuxRunning},
};

// Each engine state sets only its own items of the window; what a row expects unchanged is what
// its start left.
class EngineStateTest : public MainWindowTest, public ::testing::WithParamInterface<StateRow> {
protected:
    void Arrange(Before before)
    {
        switch (before) {
        case Before::FirstTick:
            break;
        case Before::Running:
            SetState(msMuxRunning);
            MuxProtocol->Step.store(stRunning);
            form->Timer1Timer();
            break;
        case Before::StartAfterAnError:
            SetState(msError);
            form->Timer1Timer();
            form->ModemStatus->setText("Connecting");
            form->Setup1->setEnabled(false);
            break;
        }
    }
};

TEST_P(EngineStateTest, ATickSetsOnlyTheItemsOfItsState)
{
    const StateRow& row = GetParam();
    CreateFormAndTick();
    StopEngine();
    Arrange(row.before);
    SetState(row.state);
    MuxProtocol->Step.store(row.step);
    form->Timer1Timer();
    EXPECT_EQ(Status(), row.status);
    EXPECT_EQ(form->Setup1->isEnabled(), row.setupEnabled);
    EXPECT_EQ(PwsEnabled(), row.pwsEnabled);
    EXPECT_EQ(form->IconIndex(), row.picture);
    EXPECT_EQ(form->Timer1->interval(), row.intervalMs);
    EXPECT_EQ(MuxProtocol->State.load(), row.stateAfter);
}

INSTANTIATE_TEST_SUITE_P(MainWindow, EngineStateTest, ::testing::ValuesIn(kStateRows),
                         [](const ::testing::TestParamInfo<StateRow>& instance) {
                             return std::string(instance.param.name);
                         });

TEST_F(MainWindowTest, LeavingIsRefusedWhileAVirtualPortIsHeldOpen)
{
    CreateFormAndTick();
    form->PortStatus[1]->HeldOpen = 1;
    form->close();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Virtual Port Still Opened!!! Close Before Exit");
    EXPECT_TRUE(form->isVisible());
    form->CloseApplicationClick();
    EXPECT_EQ(messages.size(), 2u);

    form->PortStatus[1]->HeldOpen = 0;
    EXPECT_TRUE(CloseApplicationEnds(*form));
    EXPECT_EQ(messages.size(), 2u);
}

TEST_F(MainWindowTest, SetupCancelLeavesTheWindowAndApplyAppliesWithoutNewPanels)
{
    CreateFormAndTick();
    const std::array<TVPortStatus*, 4> panels = form->PortStatus;
    QTimer::singleShot(50, [] {
        SetupForm->ModemSpeed->setCurrentIndex(7);
        SetupForm->Button2->click();
    });
    form->Setup1Click();
    EXPECT_EQ(form->ModemPortBaud->text(), "115200");
    EXPECT_EQ(SetupForm->ModemSpeed->currentText(), "115200");

    form->ModemStatus->setText("Connected");
    QTimer::singleShot(50, [] {
        SetupForm->ModemSpeed->setCurrentIndex(7);
        SetupForm->PythonCheckBox->setChecked(true);
        SetupForm->Button1->click();
    });
    form->Setup1Click();
    EXPECT_EQ(form->ModemPortBaud->text(), "460800");
    EXPECT_EQ(form->PythonStatus->text(), "On");
    EXPECT_EQ(Status(), "Idle");
    EXPECT_EQ(form->PortStatus, panels);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_NE(prefix.ReadHive().find("\"Modem Speed\"=\"7\""), std::string::npos);
}

// The window with a module and an application: pictures for a look by eye, then the exit while
// data flows both ways, which must leave no thread inside a destroyed panel.
TEST_F(MainWindowTest, RunsWithAModuleAndAClientAndEndsWhileDataFlows)
{
    modulesim::Options options;
    options.prefix = prefix.Root();
    modulesim::ModuleSimulator module(options);
    module.Start();
    CreateFormAndTick();
    form->grab().save(QString::fromStdString(std::string(APP_PICTURE_DIR) + "/mainwindow-idle.png"));

    Client client(prefix.DosDevices() / "COM7");
    ASSERT_TRUE(client.IsOpen());
    form->Timer1->start(100);
    ASSERT_TRUE(RunEventsUntil([] { return MuxProtocol->State.load() == msMuxRunning; }, 10000));
    ASSERT_TRUE(RunEventsUntil([&] { return module.IsDlcOpen(1) && form->PortStatus[0]->HeldOpen.load() != 0; },
                               10000));
    ASSERT_TRUE(client.Write("AT\r"));
    ASSERT_TRUE(RunEventsUntil(
        [&] {
            client.ReadFor(0);
            return client.received.find("AT\r") != std::string::npos;
        },
        10000));
    // The ticks show the running link and the model that the engine found.
    ASSERT_TRUE(RunEventsUntil([&] { return Status() == "Connected" && form->ModemModel->text() == "MODEL-X"; },
                               10000));
    EXPECT_EQ(form->centralWidget()->size(), QSize(392, 574));
    EXPECT_EQ(Status(), "Connected");
    EXPECT_EQ(form->ModemModel->text(), "MODEL-X");
    EXPECT_TRUE(PwsEnabled());
    EXPECT_FALSE(form->Setup1->isEnabled());
    form->grab().save(QString::fromStdString(std::string(APP_PICTURE_DIR) + "/mainwindow-running.png"));

    // "PowerSaving" / "Enter" sends the power-saving command on the control channel.
    form->PwsEnter->trigger();
    EXPECT_TRUE(module.WaitFor(
        [&] {
            for (const modulesim::ControlMessage& message : module.ControlMessages()) {
                if ((message.type & ~modulesim::kCr) == modulesim::kMsgPowerSaving)
                    return true;
            }
            return false;
        },
        5000));

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sent{0};
    std::thread traffic([&] {
        const std::string chunk(512, 'x');
        while (!stop) {
            client.Write(chunk, 20);
            client.ReadFor(1);
            module.SendUih(1, std::string(300, 'y'));
            ++sent;
        }
    });
    // The window ends with data on its way both ways.
    const std::size_t before = module.ReceivedBytes().size();
    EXPECT_TRUE(RunEventsUntil([&] { return sent >= 2 && module.ReceivedBytes().size() > before + 1024; }, 10000));
    form.reset();
    stop = true;
    traffic.join();
    EXPECT_EQ(MuxProtocol, nullptr);
    EXPECT_FALSE(std::filesystem::exists(prefix.DosDevices() / "COM7"));
}

}  // namespace

// Qt paints and converts images on its own thread pool, synchronised inside the uninstrumented Qt
// libraries: ThreadSanitizer is to judge only the accesses of instrumented code.
extern "C" const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
