// Recursive mutex that doubles as a scoped guard over another lock, so an operation on a shared object can
// hold that object's lock for exactly its own length: `CLock guard(&object.m_cLock);`.
#pragma once

#include <pthread.h>

class CLock
{
public:
    // Owning lock: a new recursive mutex; the owning thread may nest and must unlock as often.
    CLock()
        : m_pExternal(nullptr)
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&m_sMutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }

    // Guard over another lock's mutex: locks it now (blocking) and unlocks it when the guard ends.
    explicit CLock(pthread_mutex_t* external)
        : m_pExternal(external)
    {
        pthread_mutex_lock(m_pExternal);
    }

    // Guard over another lock, the form every owner uses.
    explicit CLock(CLock* lock)
        : CLock(lock->Get_Mutex())
    {
    }

    // Guard over a mutex this thread holds already (taken with a try): unlocks it when the guard ends.
    enum eAdopt_Tag
    {
        eAdopt
    };
    CLock(pthread_mutex_t* held, eAdopt_Tag)
        : m_pExternal(held)
    {
    }

    ~CLock()
    {
        if (m_pExternal)
        {
            pthread_mutex_unlock(m_pExternal);
        }
        else
        {
            pthread_mutex_destroy(&m_sMutex);
        }
    }

    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    void Lock() { pthread_mutex_lock(Get_Mutex()); }
    void Unlock() { pthread_mutex_unlock(Get_Mutex()); }

    // Standard spelling, so the lock also fits std::lock_guard and std::unique_lock.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

    // The mutex this object stands for: its own, or the guarded one (a guard never touches its own).
    pthread_mutex_t* Get_Mutex() { return m_pExternal ? m_pExternal : &m_sMutex; }

private:
    pthread_mutex_t  m_sMutex;
    pthread_mutex_t* m_pExternal;
};
