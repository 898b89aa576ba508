#include "app/Halvex.h"

#include <exception>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/AboutF.h"
#include "app/SetForm.h"
#include "app/TrayPictures.h"
#include "mux/CmuxProto.h"
#include "platform/ComName.h"
#include "platform/Convert.h"
#include "platform/Prefix.h"
#include "platform/qt/Dialogs.h"
#include "platform/qt/FormControls.h"
#include "platform/qt/FormFont.h"
#include "vport/VPortStat.h"

TMainForm* MainForm = nullptr;

namespace {

constexpr int kClientWidth = 392;
constexpr int kClientHeight = 574;
constexpr int kTickMs = 500;
constexpr int kErrorTickMs = 2000;
constexpr int kBlinkTicks = 4;  // the picture toggles when the counter stands here
constexpr int kPictureRunning = 0;
constexpr int kPictureRunningBlink = 1;
constexpr int kPictureIdle = 2;
constexpr int kPictureError = 3;
constexpr char kLogFileName[] = "C:\\CmuxLog.txt";
constexpr char kStillOpenedText[] = "Virtual Port Still Opened!!! Close Before Exit";

// Counts the running ticks between two pictures; lasts as long as the process.
int BlinkCount = 0;

// An empty label that grows with its text.
QLabel* AddValueLabel(QWidget* parent, int left, int top)
{
    auto* label = new QLabel(parent);
    label->move(left, top);
    label->setMinimumWidth(280);
    return label;
}

QGroupBox* AddBox(QWidget* parent, const char* caption, int left, int top, int width, int height)
{
    auto* box = new QGroupBox(QString::fromLatin1(caption), parent);
    box->setGeometry(left, top, width, height);
    return box;
}

// The text of the selected item; empty when none is selected.
QString SelectedText(const QComboBox* list)
{
    return list->currentIndex() >= 0 ? list->itemText(list->currentIndex()) : QString();
}

// The screen cursor back to normal.
void RestoreDefaultCursor()
{
    while (QGuiApplication::overrideCursor() != nullptr)
        QGuiApplication::restoreOverrideCursor();
}

}  // namespace

TMainForm::TMainForm(QWidget* owner) : QMainWindow(owner)
{
    auto* client = new QWidget(this);
    client->setFixedSize(kClientWidth, kClientHeight);
    setCentralWidget(client);
    setWindowTitle(QStringLiteral("Ardevo Chanloom"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(FormFont(kFormFontPixels));
    createModemPortPanel(client);
    createPortBoxes(client);
    createMenus();
    // A single fixed border: the client area and the menu bar, nothing to resize.
    setFixedSize(sizeHint());
    CentreOnDesktop(this);
    Timer1 = new QTimer(this);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    Timer1->start(kTickMs);
    createTrayIcon();

    Log = std::make_unique<TLogWriter>(*prefix::MapWindowsPath(kLogFileName));
    SetupForm = new TSetupForm;
    AboutForm = new TAboutForm;
    LogHandOver::Instance().Attach(Log.get(), &SetupForm->DebugLevel);
    MuxProtocol = new CMuxProtocol(&LogHandOver::Instance());
    // Without a tray the icon is not shown, and the minimised window is the only way back to the
    // program.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        TrayIcon1->setVisible(true);
        setWindowState(Qt::WindowMinimized);
    } else {
        showMinimized();
    }
    ModemModel->clear();
}

TMainForm::~TMainForm()
{
    {
        // The threads waited for here may be logging.
        const MainThreadWait wait(&LogHandOver::Instance());
        // The engine thread ends first; its end closes the module port, after which the reader
        // thread delivers nothing more. Then no thread but a panel's own writer can reach a panel,
        // and the panel's destructor waits for that one.
        MuxProtocol->Terminate();
        MuxProtocol->Wake();
        MuxProtocol->WaitFor();
        for (TVPortStatus*& panel : PortStatus) {
            delete panel;
            panel = nullptr;
        }
        delete MuxProtocol;
        MuxProtocol = nullptr;
    }
    LogHandOver::Instance().Detach();
    Log.reset();
    delete AboutForm;
    AboutForm = nullptr;
    delete SetupForm;
    SetupForm = nullptr;
}

void TMainForm::createModemPortPanel(QWidget* client)
{
    ModemPortPanel = AddBox(client, "Modem Port: ", 8, 0, 377, 153);
    ModemPortPanel->setFont(FormFont(kLargeFontPixels));
    Label1 = CreateLabel(ModemPortPanel, "Com Port:", 8, 24);
    ModemPortName = AddValueLabel(ModemPortPanel, 88, 24);
    Label5 = CreateLabel(ModemPortPanel, "Baudrate:", 8, 48);
    ModemPortBaud = AddValueLabel(ModemPortPanel, 88, 48);
    Label3 = CreateLabel(ModemPortPanel, "Status:", 8, 72);
    ModemStatus = AddValueLabel(ModemPortPanel, 88, 72);
    QPalette green = ModemStatus->palette();
    green.setColor(QPalette::WindowText, QColor(0, 128, 0));
    ModemStatus->setPalette(green);
    Label2 = CreateLabel(ModemPortPanel, "Model:", 8, 96);
    ModemModel = AddValueLabel(ModemPortPanel, 88, 96);
    Label4 = CreateLabel(ModemPortPanel, "Python:", 8, 120);
    PythonStatus = AddValueLabel(ModemPortPanel, 88, 120);
}

void TMainForm::createPortBoxes(QWidget* client)
{
    VPanel1 = AddBox(client, "Virtual Com #1", 8, 160, 185, 201);
    VPanel2 = AddBox(client, "Virtual Com #2", 200, 160, 185, 201);
    VPanel3 = AddBox(client, "Virtual Com #3", 8, 368, 185, 201);
    VPanel4 = AddBox(client, "Virtual Com #4", 200, 368, 185, 201);
}

void TMainForm::createMenus()
{
    MainMenu1 = menuBar();
    Setup1 = MainMenu1->addAction(QStringLiteral("&Setup"));
    Pws = MainMenu1->addMenu(QStringLiteral("PowerSaving"));
    Pws->menuAction()->setEnabled(false);
    PwsEnter = Pws->addAction(QStringLiteral("Enter"));
    PwsExit = Pws->addAction(QStringLiteral("Exit (RTS)"));
    ABout1 = MainMenu1->addMenu(QStringLiteral("&Help"));
    About2 = ABout1->addAction(QStringLiteral("&About"));
    PopupMenu1 = new QMenu(this);
    RestoreApplication1 = PopupMenu1->addAction(QStringLiteral("Restore Application"));
    CloseApplication = PopupMenu1->addAction(QStringLiteral("Close Application"));

    connect(Setup1, &QAction::triggered, this, [this] { RunGuarded([this] { Setup1Click(); }); });
    connect(PwsEnter, &QAction::triggered, this, [this] { RunGuarded([this] { PwsEnterClick(); }); });
    connect(PwsExit, &QAction::triggered, this, [this] { RunGuarded([this] { PwsExitClick(); }); });
    connect(About2, &QAction::triggered, this, [this] { RunGuarded([this] { About2Click(); }); });
    connect(RestoreApplication1, &QAction::triggered, this, &TMainForm::RestoreApplication1Click);
    connect(CloseApplication, &QAction::triggered, this, &TMainForm::CloseApplicationClick);
}

void TMainForm::createTrayIcon()
{
    ImageList1 = MakeTrayPictures();
    TrayIcon1 = new QSystemTrayIcon(this);
    TrayIcon1->setContextMenu(PopupMenu1);
    SetIconIndex(iconIndex_);
    TrayIcon1->setToolTip(windowTitle());
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            RestoreApplication1Click();
    });
}

void TMainForm::ApplySettings()
{
    const QString port = SelectedText(SetupForm->ModemPort);
    ModemPortName->setText(port);
    ModemComNumber = com::LeadingNumberOf(port.toStdString());
    ModemPortBaud->setText(SelectedText(SetupForm->ModemSpeed));
    ModemStatus->setText(QStringLiteral("Idle"));
    Setup1->setEnabled(true);
    PythonStatus->setText(OnOff(SetupForm->PythonCheckBox->isChecked()));
    if (PortStatus[0] == nullptr)
        CreatePanels();
    // Every port that changes its name gives up the old one first: names that move between the
    // ports (a swap, a rotation) are this program's own and must not count as taken.
    for (TVPortStatus* panel : PortStatus)
        panel->ReleaseRenamedPort();
    // A port that fails, as one whose name is no number, costs only that port: the others are
    // still made and get their send functions, and the first error is raised at the end.
    std::exception_ptr portError;
    for (TVPortStatus* panel : PortStatus) {
        try {
            panel->ApplyPortName();
        } catch (const std::exception&) {
            if (!portError)
                portError = std::current_exception();
        }
    }
    for (TVPortStatus* panel : PortStatus)
        panel->SetSendFunction(PortWriteFunction::Of<&CMuxProtocol::PortWrite>(MuxProtocol));
    const QCursor* cursor = QGuiApplication::overrideCursor();
    if (cursor != nullptr && cursor->shape() == Qt::WaitCursor)
        RestoreDefaultCursor();
    shownTickError_.reset();
    if (portError)
        std::rethrow_exception(portError);
}

void TMainForm::CreatePanels()
{
    const std::array<QGroupBox*, 4> boxes{VPanel1, VPanel2, VPanel3, VPanel4};
    const std::array<QComboBox*, 4> lists{SetupForm->ComboBoxV1, SetupForm->ComboBoxV2, SetupForm->ComboBoxV3,
                                          SetupForm->ComboBoxV4};
    for (int k = 0; k < 4; ++k) {
        const auto slot = static_cast<std::size_t>(k);
        auto* panel = new TVPortStatus(boxes[slot], &LogHandOver::Instance(), k);
        PortStatus[slot] = panel;
        panel->SetupCombo = lists[slot];
        panel->Dlci = k + 1;
        MuxHandlers& handlers = MuxProtocol->Handlers[k + 1];
        handlers.OnData = decltype(handlers.OnData)::Of<&TVPortStatus::OnMuxData>(panel);
        handlers.OnSignal = decltype(handlers.OnSignal)::Of<&TVPortStatus::OnMuxSignal>(panel);
        handlers.OnReady = decltype(handlers.OnReady)::Of<&TVPortStatus::OnMuxReady>(panel);
        handlers.OnLink = decltype(handlers.OnLink)::Of<&TVPortStatus::OnMuxLink>(panel);
    }
}

void TMainForm::Timer1Timer()
{
    Timer1->stop();
    std::optional<std::string> error;
    try {
        RunTick();
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    // Armed before any box, so that the ticks go on whatever the box does.
    Timer1->start();
    ShowTickError(error);
}

// A tick's error is shown once, not at every tick that fails the same way, until it changes or
// the settings are applied again.
void TMainForm::ShowTickError(const std::optional<std::string>& error)
{
    if (!error || error == shownTickError_)
        return;
    shownTickError_ = error;
    ShowException(Exception(*error));
}

void TMainForm::RunTick()
{
    if (PortStatus[0] == nullptr)
        ApplySettings();
    for (TVPortStatus* panel : PortStatus)
        panel->Poll();
    ShowPortSignals();

    switch (MuxProtocol->State.load()) {
    case msIdle:
        Pws->menuAction()->setEnabled(false);
        SetIconIndex(kPictureIdle);
        ModemStatus->setText(QStringLiteral("Idle"));
        Setup1->setEnabled(true);
        StartEngine();
        break;
    case msAtStartup:
        Pws->menuAction()->setEnabled(false);
        Timer1->setInterval(kTickMs);
        break;
    case msMuxStarting:
        break;
    case msMuxRunning:
        Pws->menuAction()->setEnabled(true);
        ShowRunningIcon();
        ModemStatus->setText(MuxProtocol->Step.load() == stCloseDown ? QStringLiteral("Disconnecting")
                                                                      : QStringLiteral("Connected"));
        if (ModemModel->text().isEmpty())
            ModemModel->setText(QString::fromStdString(MuxProtocol->ModelTextCopy()));
        Timer1->setInterval(kTickMs);
        break;
    case msError:
        Pws->menuAction()->setEnabled(false);
        SetIconIndex(kPictureError);
        ModemStatus->setText(QStringLiteral("Error"));
        Setup1->setEnabled(true);
        MuxProtocol->State.store(msIdle);
        Timer1->setInterval(kErrorTickMs);
        break;
    }
}

// Every panel held open, or still sending what a closed session wrote, asks for a start; only the
// first can start the engine, the others find it no longer idle and are answered 0.
void TMainForm::StartEngine()
{
    for (TVPortStatus* panel : PortStatus) {
        if (panel->HeldOpen.load() == 0 && !panel->Draining())
            continue;
        ModemModel->clear();
        const int answer = MuxProtocol->Start(ModemComNumber,
                                              static_cast<std::uint32_t>(StrToInt(ModemPortBaud->text().toStdString())),
                                              SetupForm->PythonCheckBox->isChecked());
        if (answer == 1) {
            ModemStatus->setText(QStringLiteral("Error"));
            Setup1->setEnabled(true);
        } else if (answer == 0) {
            ModemStatus->setText(QStringLiteral("Connecting"));
            Setup1->setEnabled(false);
        }
    }
}

void TMainForm::ShowRunningIcon()
{
    if (iconIndex_ != kPictureRunning && iconIndex_ != kPictureRunningBlink)
        SetIconIndex(kPictureRunning);
    if (BlinkCount == kBlinkTicks) {
        BlinkCount = 0;
        SetIconIndex(iconIndex_ == kPictureRunningBlink ? kPictureRunning : kPictureRunningBlink);
    } else {
        ++BlinkCount;
    }
}

// The picture follows the engine's state whether or not a tray shows the icon.
void TMainForm::SetIconIndex(int index)
{
    iconIndex_ = index;
    TrayIcon1->setIcon(ImageList1[static_cast<std::size_t>(index)]);
}

void TMainForm::ShowPortSignals()
{
    for (TVPortStatus* panel : PortStatus) {
        if (panel->HeldOpen.load() == 0)
            continue;
        panel->LabelDSR->setText(OnOff(panel->DSROn.load()));
        panel->LabelDCD->setText(OnOff(panel->DCDOn.load()));
        panel->LabelCTS->setText(OnOff(panel->CTSOn.load()));
        panel->LabelRI->setText(OnOff(panel->RIOn.load()));
    }
}

void TMainForm::Setup1Click()
{
    SetupForm->move(ModemPortPanel->pos());
    if (SetupForm->exec() != QDialog::Accepted)
        return;
    QCoreApplication::processEvents();
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    ApplySettings();
    RestoreDefaultCursor();
}

void TMainForm::About2Click()
{
    AboutForm->move(pos());
    AboutForm->exec();
}

bool TMainForm::QueryExit()
{
    for (const TVPortStatus* panel : PortStatus) {
        if (panel != nullptr && panel->HeldOpen.load() != 0) {
            ShowMessage(QString::fromLatin1(kStillOpenedText));
            return true;
        }
    }
    QCoreApplication::quit();
    return false;
}

void TMainForm::FormClose(QCloseEvent* event)
{
    if (QueryExit())
        event->ignore();
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    FormClose(event);
}

// The tray stands for the task bar: a window minimised while a tray shows leaves the screen.
void TMainForm::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && QSystemTrayIcon::isSystemTrayAvailable())
        QTimer::singleShot(0, this, &QWidget::hide);
}

void TMainForm::CloseApplicationClick()
{
    QueryExit();
}

void TMainForm::RestoreApplication1Click()
{
    showNormal();
    raise();
    activateWindow();
}

void TMainForm::PwsEnterClick()
{
    MuxProtocol->SetPowerSaving(true);
}

void TMainForm::PwsExitClick()
{
    MuxProtocol->SetPowerSaving(false);
}
