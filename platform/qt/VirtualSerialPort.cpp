#include "platform/qt/VirtualSerialPort.h"

struct TFTVirtualSerialPort::Pty {};

TFTVirtualSerialPort::TFTVirtualSerialPort(QObject* parent) : QObject(parent) {}

TFTVirtualSerialPort::~TFTVirtualSerialPort() = default;

void TFTVirtualSerialPort::CreatePort(int)
{
    throw EVirtualSerialPortError("Virtual ports are not available yet");
}

void TFTVirtualSerialPort::RemovePort() {}

int TFTVirtualSerialPort::ReadArray(std::uint8_t*, int, int)
{
    throw EVirtualSerialPortError("No virtual port");
}

std::string TFTVirtualSerialPort::Read(int, int, int& longBytesRead)
{
    longBytesRead = 0;
    throw EVirtualSerialPortError("No virtual port");
}

void TFTVirtualSerialPort::WriteArray(const std::uint8_t*, int)
{
    throw EVirtualSerialPortError("No virtual port");
}

void TFTVirtualSerialPort::SetCts(int on)
{
    cts_.store(on);
}

int TFTVirtualSerialPort::InQUsedBytes() const
{
    return 0;
}

void TFTVirtualSerialPort::Watch(std::uint64_t) {}
void TFTVirtualSerialPort::Raise(std::uint64_t, int, int) {}
void TFTVirtualSerialPort::StopWatching() {}
