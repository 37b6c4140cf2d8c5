// What the nodes of the counters tree reach of the viewer through the counters model, and the graph's redraw
// interface the model calls. Also the model lock's guard, which counts per thread how deep the lock is held so that
// calls into the point store can prove they never run under it (the render thread takes the store's lock first).
#pragma once

#include "Interfaces/TzPlugin.h"
#include "Shared/Lock.h"

#include <QLocale>
#include <QString>
#include <QVector>

#include <cassert>

class CCounterIcons;
class CCounterItem;
class CCounterItemBase;
class CProcessor;

class IRenderer
{
public:
    // Queues a redraw of the graph shifted left by offset pixels.
    virtual bool Render(int offset) = 0;

protected:
    ~IRenderer() = default;
};

class ICountersModel
{
public:
    virtual Tz::IBNode*           GetNode() = 0;
    virtual Tz::IStorageReader*   GetStorageReader() = 0;
    virtual Tz::ITelemetryReader* GetTelemetryReader() = 0;
    virtual Tz::IStreamEx*        GetStreamEx() = 0;
    virtual CProcessor*           GetProcessor() = 0;
    virtual IRenderer*            GetRenderer() = 0;
    virtual CCounterIcons*        GetIcons() = 0;
    virtual void                  Push(CCounterItem* item) = 0;
    virtual void                  Pull(CCounterItem* item) = 0;
    virtual CCounterItem*         PullLoaded(const QString& name) = 0;
    virtual CLock*                GetLock() = 0;
    virtual void                  ShowCounter(CCounterItem* item) = 0;
    virtual void                  HideCounter(CCounterItem* item) = 0;
    virtual void                  InvalidateSections() = 0;
    virtual void                  EmitData(CCounterItemBase* item, const QVector<int>& roles) = 0;
    virtual QLocale*              GetLocale() = 0;

protected:
    ~ICountersModel() = default;
};

// Takes the model lock for its scope and keeps the calling thread's hold count.
class CModelGuard
{
public:
    explicit CModelGuard(CLock* lock)
        : m_pLock(lock)
    {
        if (m_pLock)
        {
            m_pLock->Lock();
            Depth()++;
        }
    }
    ~CModelGuard()
    {
        if (m_pLock)
        {
            Depth()--;
            m_pLock->Unlock();
        }
    }
    CModelGuard(const CModelGuard&) = delete;
    CModelGuard& operator=(const CModelGuard&) = delete;

    // How often the calling thread holds the model lock right now.
    static int& Depth()
    {
        static thread_local int depth = 0;
        return depth;
    }

private:
    CLock* m_pLock;
};

// Before every call into the point store: the model lock must not be held at any depth.
#define ASSERT_NO_MODEL_LOCK() assert(CModelGuard::Depth() == 0)
