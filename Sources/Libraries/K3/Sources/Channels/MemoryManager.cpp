// Block allocator behind the trace descriptions.
#include "MemoryManager.h"

#include <cstdlib>
#include <new>

CMemoryManager::CMemoryManager(uint64_t block_size, uint64_t max_total)
    : m_qwMax(max_total)
    , m_qwBlockSize(block_size)
{
}

// The current block is moved onto the full list first, so one loop frees every block.
CMemoryManager::~CMemoryManager()
{
    if (m_pCurrent)
    {
        m_pCurrent->next = m_pFull;
        m_pFull = m_pCurrent;
    }
    while (m_pFull)
    {
        sBlock* next = m_pFull->next;
        free(m_pFull);
        m_pFull = next;
    }
    for (sReuse& reuse : m_pReuse)
    {
        free(reuse.data);
    }
}

void* CMemoryManager::Alloc(uint64_t size)
{
    if (size > m_qwMax)
    {
        return nullptr;
    }
    // Sizes are rounded up to a multiple of 8, so 13 takes 16 and every returned pointer stays
    // 8-aligned within a block.
    size = (size + 7) & ~uint64_t(7);

    // Allocation moves a cursor forward in the current block and never frees anything on its own.
    if (m_pCurrent && m_qwCapacity - m_qwUsed >= size)
    {
        void* memory = m_pCurrent->data + m_qwUsed;
        m_qwUsed += size;
        return memory;
    }

    if (m_qwTotal + size > m_qwMax)
    {
        return nullptr;
    }
    // A request that does not fit retires the current block, and its unused tail is never used
    // again.
    if (m_pCurrent)
    {
        m_pCurrent->next = m_pFull;
        m_pFull = m_pCurrent;
        m_pCurrent = nullptr;
        m_qwCapacity = 0;
        m_qwUsed = 0;
    }

    // A request larger than the block size gets a block of exactly its own size.
    const uint64_t capacity = size > m_qwBlockSize ? size : m_qwBlockSize;
    // The head is padded to 16 bytes so the data behind it keeps the allocator's alignment.
    constexpr uint64_t head = (sizeof(sBlock) + 15) & ~uint64_t(15);
    void* raw = malloc(head + capacity);
    if (!raw)
    {
        return nullptr;
    }
    m_pCurrent = new (raw) sBlock{static_cast<uint8_t*>(raw) + head, nullptr};
    m_qwCapacity = capacity;
    m_qwUsed = size;
    // The total counts block capacities, not the bytes handed out.
    m_qwTotal += capacity;
    return m_pCurrent->data;
}

void* CMemoryManager::Reuse(eBuffer buffer, uint64_t size)
{
    if (buffer < 0 || buffer >= eBuffers)
    {
        return nullptr;
    }
    sReuse& reuse = m_pReuse[buffer];
    if (!reuse.data || reuse.size < size)
    {
        // Sizes are rounded up to 256 with a minimum of 256, so a request of 300 grows the buffer
        // to 512.
        const uint64_t rounded = (size + 255) & ~uint64_t(255);
        void* grown = realloc(reuse.data, rounded ? rounded : 256);
        if (!grown)
        {
            return nullptr;
        }
        reuse.data = grown;
        reuse.size = rounded ? rounded : 256;
    }
    return reuse.data;
}
