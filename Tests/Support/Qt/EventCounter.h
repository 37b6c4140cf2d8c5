// Counts the events of one type that reach a watched object, for as long as the counter lives.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>

// Counts each event of the chosen type that reaches the watched object, through an event filter
// that never consumes it because it returns false. The QPointer lets the destructor skip removing
// the filter when the watched object is already gone.
class CEventCounter : public QObject
{
public:
    CEventCounter(QObject* watched, QEvent::Type type)
        : m_pWatched(watched)
        , m_eType(type)
    {
        if (watched)
        {
            watched->installEventFilter(this);
        }
    }

    ~CEventCounter() override
    {
        if (m_pWatched)
        {
            m_pWatched->removeEventFilter(this);
        }
    }

    CEventCounter(const CEventCounter&) = delete;
    CEventCounter& operator=(const CEventCounter&) = delete;

    int Count() const { return m_iCount; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_pWatched && event->type() == m_eType)
        {
            m_iCount++;
        }
        return false;
    }

private:
    QPointer<QObject> m_pWatched;
    QEvent::Type      m_eType;
    int               m_iCount = 0;
};
