#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QIcon>
#include <QMainWindow>

#include "app/LogWriter.h"

class QAction;
class QCloseEvent;
class QEvent;
class QGroupBox;
class QLabel;
class QMenu;
class QMenuBar;
class QSystemTrayIcon;
class QTimer;
class TVPortStatus;

// ArdevoChanloom's main window: owns the engine and the four port panels, runs the status tick,
// shows the engine's state in its labels, menus and tray icon, and receives every thread's log
// lines. Main thread only.
class TMainForm : public QMainWindow {
public:
    explicit TMainForm(QWidget* owner = nullptr);
    ~TMainForm() override;

    void ApplySettings();
    void Timer1Timer();
    void ShowPortSignals();
    void Setup1Click();
    void About2Click();
    bool QueryExit();  // true: leaving is refused
    void FormClose(QCloseEvent* event);
    void CloseApplicationClick();
    void RestoreApplication1Click();
    void PwsEnterClick();
    void PwsExitClick();

    // The picture of ImageList1 that the tray icon shows.
    int IconIndex() const { return iconIndex_; }

    QGroupBox* ModemPortPanel;
    QLabel* Label1;
    QLabel* ModemPortName;
    QLabel* Label5;
    QLabel* ModemPortBaud;
    QLabel* Label3;
    QLabel* ModemStatus;
    QLabel* Label2;
    QLabel* ModemModel;
    QLabel* Label4;
    QLabel* PythonStatus;
    QGroupBox* VPanel1;
    QGroupBox* VPanel2;
    QGroupBox* VPanel3;
    QGroupBox* VPanel4;
    QTimer* Timer1;
    QSystemTrayIcon* TrayIcon1;
    std::array<QIcon, 4> ImageList1;

    QMenuBar* MainMenu1;
    QAction* Setup1;
    QMenu* Pws;
    QAction* PwsEnter;
    QAction* PwsExit;
    QMenu* ABout1;
    QAction* About2;
    QMenu* PopupMenu1;
    QAction* RestoreApplication1;
    QAction* CloseApplication;

    std::unique_ptr<TLogWriter> Log;  // the log file's writer and its lock
    std::array<TVPortStatus*, 4> PortStatus{};  // owned; slot k serves DLCI k+1
    std::int32_t ModemComNumber = 0;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void createModemPortPanel(QWidget* client);
    void createPortBoxes(QWidget* client);
    void createMenus();
    void createTrayIcon();

    void CreatePanels();
    void RunTick();
    void StartEngine();
    void ShowRunningIcon();
    void SetIconIndex(int index);
    void ShowTickError(const std::optional<std::string>& error);

    int iconIndex_ = 0;
    std::optional<std::string> shownTickError_;  // the last tick error shown, until the next ApplySettings
};

// The main window, set by the entry point.
extern TMainForm* MainForm;
