// Multi-slot event: up to 255 numbered slots share one counting semaphore, so a single worker thread can sleep
// until any of several things happens and learn which one. Automatic slots hand each signal to one wait; manual
// slots stay signalled until cleared.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <pthread.h>
#include <semaphore.h>

class IMEvent
{
public:
    // Answer of a wait that found nothing to do (time-out, interruption, or a signal cleared under it).
    static constexpr uint32_t NO_SIGNAL = 0x0FFFFFFFu;
    // Slot type that stays signalled until cleared; every other type resets on each chosen wait.
    static constexpr int MANUAL_RESET = 1;
    static constexpr uint32_t MAX_SLOTS = 255;

    // Init(count, type of slot 0, type of slot 1, ...): one int type per slot, count in 1..255.
    virtual int Init(uint32_t count, ...) = 0;
    virtual int Set(uint32_t slot) = 0;
    virtual int Clr(uint32_t slot) = 0;
    virtual uint32_t Wait() = 0;
    virtual uint32_t Wait(uint32_t milliseconds) = 0;
    virtual ~IMEvent() = default;
};

class CMEvent : public IMEvent
{
public:
    struct sSlot
    {
        uint32_t pending;
        uint32_t type;
        uint32_t index;
        sSlot*   next;
    };

    CMEvent() = default;

    ~CMEvent() override
    {
        if (m_bInitialised)
        {
            pthread_mutex_destroy(&m_sMutex);
            sem_destroy(&m_sSemaphore);
        }
        free(m_pSlots);
        m_pSlots = nullptr;
    }

    CMEvent(const CMEvent&) = delete;
    CMEvent& operator=(const CMEvent&) = delete;

    int Init(uint32_t count, ...) override
    {
        if (m_bInitialised || m_bBroken || count == 0 || count > MAX_SLOTS)
        {
            return 0;
        }
        if (sem_init(&m_sSemaphore, 0, 0) != 0)
        {
            m_bBroken = 1;
            free(m_pSlots);
            m_pSlots = nullptr;
            return 0;
        }
        if (pthread_mutex_init(&m_sMutex, nullptr) != 0)
        {
            m_bBroken = 1;
            sem_destroy(&m_sSemaphore);
            return 0;
        }
        m_pSlots = static_cast<sSlot*>(calloc(count, sizeof(sSlot)));
        if (!m_pSlots)
        {
            // Without slot records the event cannot work; it is torn down here as if creation had failed.
            m_bBroken = 1;
            pthread_mutex_destroy(&m_sMutex);
            sem_destroy(&m_sSemaphore);
            return 0;
        }

        va_list args;
        va_start(args, count);
        for (uint32_t i = 0; i < count; i++)
        {
            m_pSlots[i].pending = 0;
            m_pSlots[i].type = static_cast<uint32_t>(va_arg(args, int));
            m_pSlots[i].index = i;
            m_pSlots[i].next = &m_pSlots[(i + 1) % count];
        }
        va_end(args);

        m_pLast = &m_pSlots[0];
        m_bInitialised = 1;
        m_uCount = static_cast<uint8_t>(count);
        return 1;
    }

    int Set(uint32_t slot) override
    {
        if (slot >= m_uCount || !m_bInitialised)
        {
            return 0;
        }
        pthread_mutex_lock(&m_sMutex);
        m_uTotal++;
        m_pSlots[slot].pending++;
        sem_post(&m_sSemaphore);
        pthread_mutex_unlock(&m_sMutex);
        return 1;
    }

    int Clr(uint32_t slot) override
    {
        if (slot >= m_uCount || m_pSlots[slot].type != MANUAL_RESET)
        {
            return 0;
        }
        int result = 0;
        pthread_mutex_lock(&m_sMutex);
        if (m_pSlots[slot].pending > 0)
        {
            m_uTotal--;
            m_pSlots[slot].pending--;
            // No token here means a waiter has just taken it; its choice will then find nothing and say so.
            sem_trywait(&m_sSemaphore);
            result = 1;
        }
        pthread_mutex_unlock(&m_sMutex);
        return result;
    }

    uint32_t Wait() override
    {
        // A signal handler interrupting the sleep must not let the choice run without a token: that would
        // spend a signal whose token stays behind and wakes a later wait for nothing.
        while (sem_wait(&m_sSemaphore) != 0 && errno == EINTR)
        {
        }
        return Choose_Locked();
    }

    uint32_t Wait(uint32_t milliseconds) override
    {
        if (milliseconds == 0)
        {
            if (sem_trywait(&m_sSemaphore) != 0)
            {
                return NO_SIGNAL;
            }
            return Choose_Locked();
        }

        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += static_cast<time_t>(milliseconds / 1000u);
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000u) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        if (sem_timedwait(&m_sSemaphore, &deadline) != 0)
        {
            return NO_SIGNAL;
        }
        return Choose_Locked();
    }

    // The choosing step of a wait, for loops that do their own semaphore wait: call it only right after taking
    // one token and with the event's mutex held.
    uint32_t Get_Signal()
    {
        if (m_uTotal == 0)
        {
            return NO_SIGNAL;
        }
        sSlot* slot = m_pLast->next;
        for (uint32_t i = 0; i < m_uCount; i++, slot = slot->next)
        {
            if (slot->pending == 0)
            {
                continue;
            }
            m_pLast = slot;
            if (slot->type == MANUAL_RESET)
            {
                sem_post(&m_sSemaphore);
            }
            else
            {
                slot->pending--;
                m_uTotal--;
            }
            return slot->index;
        }
        m_uTotal--;
        return NO_SIGNAL;
    }

    // For loops that expand a timed wait in place around Get_Signal.
    sem_t* Get_Semaphore() { return &m_sSemaphore; }
    pthread_mutex_t* Get_Mutex() { return &m_sMutex; }

private:
    uint32_t Choose_Locked()
    {
        pthread_mutex_lock(&m_sMutex);
        uint32_t result = Get_Signal();
        pthread_mutex_unlock(&m_sMutex);
        return result;
    }

    pthread_mutex_t m_sMutex{};
    sem_t           m_sSemaphore{};
    uint8_t         m_uCount = 0;
    int             m_bInitialised = 0;
    int             m_bBroken = 0;
    sSlot*          m_pSlots = nullptr;
    sSlot*          m_pLast = nullptr;
    uint32_t        m_uTotal = 0;
};
