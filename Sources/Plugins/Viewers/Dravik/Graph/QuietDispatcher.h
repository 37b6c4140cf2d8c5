// The event dispatcher of a thread that never runs an event loop (the render thread runs its own command loop). Qt
// gives every thread it starts a dispatcher, which holds a wake-up descriptor for as long as the thread lives: one
// per open viewer, against the server's open-file limit. This one holds nothing; events posted to the thread's
// objects wait, as they would beside a loop that never runs, and timers never fire.
#pragma once

#include <QAbstractEventDispatcher>

class CQuietDispatcher final : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    CQuietDispatcher() = default;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;
    void flush() override;
};
