// A growable array of slots indexed by a small number (a counter id), every new slot holding a default value.
// It never owns what its slots point to.
#pragma once

#include <cstdint>
#include <cstdlib>

template <typename T>
class CVector
{
public:
    CVector(uint64_t capacity, uint64_t step, T value)
        : m_tDefault(value)
        , m_qwStep(step ? step : 1)
    {
        Grow(capacity);
    }

    virtual ~CVector() { free(m_pData); }

    CVector(const CVector&) = delete;
    CVector& operator=(const CVector&) = delete;

    // The slot at index, growing the array first when the index lies beyond it; null when it cannot grow, and then
    // nothing has changed.
    T* Slot(uint64_t index)
    {
        if (index >= m_qwCapacity && (index == UINT64_MAX || !Grow(index + 1)))
        {
            return nullptr;
        }
        return &m_pData[index];
    }

    // The value at index without growing: the default beyond the capacity.
    T Get(uint64_t index) const { return index < m_qwCapacity ? m_pData[index] : m_tDefault; }

    uint64_t Get_Capacity() const { return m_qwCapacity; }

private:
    bool Grow(uint64_t minimum)
    {
        if (minimum > UINT64_MAX - (m_qwStep - 1))
        {
            return false;
        }
        const uint64_t capacity = (minimum + m_qwStep - 1) / m_qwStep * m_qwStep;
        if (capacity <= m_qwCapacity)
        {
            return true;
        }
        if (capacity > UINT64_MAX / sizeof(T))
        {
            return false;
        }
        void* data = realloc(m_pData, capacity * sizeof(T));
        if (!data)
        {
            return false;
        }
        m_pData = static_cast<T*>(data);
        for (uint64_t i = m_qwCapacity; i < capacity; i++)
        {
            m_pData[i] = m_tDefault;
        }
        m_qwCapacity = capacity;
        return true;
    }

    T*       m_pData = nullptr;
    uint64_t m_qwCapacity = 0;
    T        m_tDefault;
    uint64_t m_qwStep;
};
