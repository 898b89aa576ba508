#include "vport/VPortStat.h"

#include <QEvent>
#include <QLabel>

#include "platform/Tick.h"

TVPortStatus::TVPortStatus(QWidget* owner, LogTarget* form, int k)
    : QWidget(owner, Qt::Dialog), Log(std::make_unique<TLog>("Virtual" + std::to_string(k), form)), Now(GetTickCount)
{
    createLabels();
}

TVPortStatus::~TVPortStatus() = default;

void TVPortStatus::createLabels() {}
void TVPortStatus::SetSendFunction(PortWriteFunction send) { SendFunction = send; }
void TVPortStatus::ApplyPortName() {}
void TVPortStatus::Poll() {}
void TVPortStatus::VSPortAxVComm(QObject*, int, int) {}
void TVPortStatus::Label9Click(QObject*) {}
void TVPortStatus::CheckEscape() {}
int TVPortStatus::OnMuxData(const std::uint8_t*, int) { return 0; }
void TVPortStatus::OnMuxSignal(SignalKind, std::uint8_t) {}
void TVPortStatus::OnMuxLink(std::uint8_t) {}
void TVPortStatus::GrantClearToSend(std::uint8_t) {}
void TVPortStatus::ForwardFromApplication(int) {}
void TVPortStatus::FlushPendingPlus() {}
void TVPortStatus::DrainInput() {}
int TVPortStatus::CountPlus(const std::uint8_t*, int) { return 0; }
bool TVPortStatus::eventFilter(QObject* watched, QEvent* event) { return QWidget::eventFilter(watched, event); }
