// See QuietDispatcher.h.
#include "QuietDispatcher.h"

// Returns false at once, so posted events stay queued and any caller is told no work was done.
bool CQuietDispatcher::processEvents(QEventLoop::ProcessEventsFlags)
{
    return false;
}

bool CQuietDispatcher::hasPendingEvents()
{
    return false;
}

void CQuietDispatcher::registerSocketNotifier(QSocketNotifier*)
{
}

void CQuietDispatcher::unregisterSocketNotifier(QSocketNotifier*)
{
}

void CQuietDispatcher::registerTimer(int, int, Qt::TimerType, QObject*)
{
}

// Reports success even though registerTimer keeps nothing, so there is never a timer to remove.
bool CQuietDispatcher::unregisterTimer(int)
{
    return true;
}

bool CQuietDispatcher::unregisterTimers(QObject*)
{
    return true;
}

QList<QAbstractEventDispatcher::TimerInfo> CQuietDispatcher::registeredTimers(QObject*) const
{
    return {};
}

int CQuietDispatcher::remainingTime(int)
{
    return -1;
}

void CQuietDispatcher::wakeUp()
{
}

void CQuietDispatcher::interrupt()
{
}

void CQuietDispatcher::flush()
{
}
