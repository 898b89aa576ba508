#include "tests/support/EventWait.h"

#include <QCoreApplication>

namespace support {
namespace {

constexpr int kEventSliceMs = 5;  // the most that one turn spends on events before it checks again

}  // namespace

bool RunEventsUntil(const std::function<bool()>& condition, int timeoutMs)
{
    return WaitUntil(
        [&] {
            if (condition())
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, kEventSliceMs);
            return false;
        },
        timeoutMs);
}

}  // namespace support
