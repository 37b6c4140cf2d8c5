// Description memory of a trace channel: big blocks carved into descriptions that live as long as the
// channel, plus a few reusable scratch buffers that only grow, so a trace call allocates nothing once its
// call site is known.
#pragma once

#include <cstdint>

class CMemoryManager
{
public:
    enum eBuffer
    {
        eBuffer0 = 0,
        eBuffer1 = 1,
        eArguments = 2,   // scratch list of argument descriptors while a format is read
        eStaging = 3,     // raw arguments of the call in progress
        eBuffers = 4
    };

    CMemoryManager(uint64_t block_size, uint64_t max_total);
    ~CMemoryManager();
    CMemoryManager(const CMemoryManager&) = delete;
    CMemoryManager& operator=(const CMemoryManager&) = delete;

    // size bytes (rounded up to 8) that stay valid until the manager is destroyed, or null.
    void* Alloc(uint64_t size);
    // The buffer, grown to at least size bytes (contents kept), or null with the old buffer left in place.
    void* Reuse(eBuffer buffer, uint64_t size);

    uint64_t Get_Total() const { return m_qwTotal; }

private:
    struct sBlock
    {
        uint8_t* data;
        sBlock* next;
    };
    struct sReuse
    {
        void* data;
        uint64_t size;
    };

    sBlock* m_pCurrent = nullptr;
    uint64_t m_qwCapacity = 0;
    uint64_t m_qwUsed = 0;
    uint64_t m_qwTotal = 0;
    uint64_t m_qwMax;
    uint64_t m_qwBlockSize;
    sBlock* m_pFull = nullptr;
    sReuse m_pReuse[eBuffers] = {};
};
