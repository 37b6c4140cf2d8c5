// Packet buffers of the network sink: carved from growth-step blocks, reused first in, first out.
#include "PacketsPool.h"

#include "Client.h"

#include <new>

namespace
{
// Rounds up to the next multiple of SLOT_ALIGN, which must be a power of two for the mask to work.
// For example, a 1500-byte packet plus the 40-byte head is 1540, which becomes 1552.
uint32_t Align_Slot(uint32_t bytes)
{
    return (bytes + CBuffers_Pool::SLOT_ALIGN - 1) & ~(CBuffers_Pool::SLOT_ALIGN - 1);
}
} // namespace

// With a 1,000,000-byte limit and 1552-byte slots, m_uMaxSlots is 644 and the growth step is
// (100000 / 1552 + 1) * 1552 = 65 * 1552 = 100880. No memory is taken until the first Pull_Buffer
// or Reserve.
CBuffers_Pool::CBuffers_Pool(IJournal* journal, uint32_t memoryLimit, uint32_t packetSize, uint32_t poolId)
    : m_uMemoryLimit(memoryLimit)
    , m_uSlotSize(Align_Slot(packetSize + SLOT_HEAD))
    , m_uMaxSlots(memoryLimit / m_uSlotSize)
    , m_uPacketSize(packetSize)
    , m_pJournal(journal)
    , m_uPoolID(poolId)
{
    // At least one slot per step, and about a tenth of the limit.
    m_uGrowthStep = ((memoryLimit / 10) / m_uSlotSize + 1) * m_uSlotSize;
    if (m_pJournal)
    {
        // The journal reference is held for the pool's whole life and released in the destructor.
        m_pJournal->Add_Ref();
    }
    m_uInitialized = 1;
}

CBuffers_Pool::~CBuffers_Pool()
{
    // Any packet still pulled points into a block that is freed below, so every buffer must be
    // pushed back before the pool is destroyed.
    if (m_uOut)
    {
        K3_JOURNAL(m_pJournal, IJournal::eError, "%d buffers are missed !.", static_cast<int>(m_uOut.load()));
    }
    // The free list is emptied before the blocks are freed, because its entries point into block
    // memory.
    m_cFree.Clear(0);
    while (m_pBlocks)
    {
        sBlock* next = m_pBlocks->next;
        delete[] m_pBlocks->memory;
        delete m_pBlocks;
        m_pBlocks = next;
    }
    if (m_pJournal)
    {
        m_pJournal->Release();
    }
}

bool CBuffers_Pool::Grow()
{
    // The growth step is a whole number of slots by construction, so this division leaves no
    // remainder.
    uint32_t slots = m_uGrowthStep / m_uSlotSize;
    // The out flags live behind the slots, in the same block.
    auto* memory = new (std::nothrow) uint8_t[size_t(m_uGrowthStep) + slots];
    // If either allocation fails, both are undone and Grow reports false. The pool and its
    // counters are left unchanged.
    auto* block = memory ? new (std::nothrow) sBlock : nullptr;
    if (!block)
    {
        delete[] memory;
        K3_JOURNAL(m_pJournal, IJournal::eError, "Pool: Memory fragment allocation failed");
        return false;
    }
    block->memory = memory;
    block->slots = slots;
    block->out = memory + m_uGrowthStep;
    block->next = m_pBlocks;
    m_pBlocks = block;
    // Only slot bytes are counted, not the flag bytes. Growth is allowed while the count is below
    // the limit, so the total can pass it by up to one step. In the 1,000,000 example, 9 steps
    // make 907,920, and a tenth step reaches 1,008,800.
    m_uAllocated.fetch_add(m_uGrowthStep);

    std::memset(block->out, 0, slots);
    // Each slot begins with a CTPacket built in place, followed by its zeroed data, so SLOT_HEAD
    // must hold a CTPacket. The slots join the free list in address order.
    for (uint32_t i = 0; i < slots; i++)
    {
        uint8_t* slot = memory + size_t(i) * m_uSlotSize;
        uint8_t* data = slot + SLOT_HEAD;
        std::memset(data, 0, m_uPacketSize);
        auto* packet = new (slot) CTPacket(data, m_uPacketSize, m_uPoolID);
        m_cFree.Append(packet);
        m_uCreated++;
    }
    return true;
}

CTPacket* CBuffers_Pool::Pull_Buffer()
{
    // One lock guards the free list, the blocks, the out flags and the counters for every method
    // below.
    CLock guard(&m_cLock);
    if (!m_cFree.Get_Head())
    {
        // The pool grows only when the free list is empty. A failed Grow falls through to the null
        // check and returns null.
        if (m_uAllocated.load() < m_uMemoryLimit)
        {
            Grow();
        }
        else
        {
            K3_JOURNAL(m_pJournal, IJournal::eError,
                       "Failed, Memory limit is reached, ID = %d Count = %d, Max = %d. Buffer Size = %d, "
                       "Memory limit = %d",
                       static_cast<int>(m_uPoolID), static_cast<int>(m_uCreated), static_cast<int>(m_uMaxSlots),
                       static_cast<int>(m_uPacketSize), static_cast<int>(m_uMemoryLimit));
        }
    }
    auto* head = m_cFree.Get_Head();
    if (!head)
    {
        return nullptr;
    }
    // The head is taken while returned packets are appended at the tail, so buffers go out again
    // first in, first out.
    CTPacket* packet = CBList<CTPacket*>::Cell_Element(head);
    m_cFree.Cell_Release(head, 1, 0);
    sBlock* block = nullptr;
    uint32_t index = 0;
    if (Find_Slot(packet, &block, &index))
    {
        block->out[index] = 1;
    }
    // m_uOut counts every packet handed out, whether or not its out flag was found.
    m_uOut++;
    return packet;
}

bool CBuffers_Pool::Find_Slot(const CTPacket* packet, sBlock** block, uint32_t* index)
{
    const auto* at = reinterpret_cast<const uint8_t*>(packet);
    // The search walks blocks newest first and compares addresses against each block's slot area,
    // which excludes the flag bytes behind it.
    for (sBlock* walk = m_pBlocks; walk; walk = walk->next)
    {
        const uint8_t* end = walk->memory + size_t(walk->slots) * m_uSlotSize;
        if (at < walk->memory || at >= end)
        {
            continue;
        }
        size_t offset = static_cast<size_t>(at - walk->memory);
        // An address inside a block but off a slot boundary is refused at once. Blocks do not
        // overlap, so no later block could hold it.
        if (offset % m_uSlotSize != 0)
        {
            return false;
        }
        *block = walk;
        *index = static_cast<uint32_t>(offset / m_uSlotSize);
        return true;
    }
    return false;
}

bool CBuffers_Pool::Push_Buffer(CTPacket* packet)
{
    CLock guard(&m_cLock);
    sBlock* block = nullptr;
    uint32_t index = 0;
    // The out flag catches a second push of the same packet: after the first push the flag is 0,
    // so the second is refused.
    if (!packet || !m_uOut || !Find_Slot(packet, &block, &index) || !block->out[index])
    {
        K3_JOURNAL(m_pJournal, IJournal::eError, "Wrong parameters.");
        return false;
    }
    // If the list cannot take the packet, it stays marked out and counted in m_uOut.
    if (!m_cFree.Append(packet))
    {
        K3_JOURNAL(m_pJournal, IJournal::eError, "Pool: list cell allocation failed");
        return false;
    }
    block->out[index] = 0;
    m_uOut--;
    return true;
}

bool CBuffers_Pool::Reserve(uint32_t count)
{
    CLock guard(&m_cLock);
    // Reserve can still return false after growing, once the limit stops growth before `count`
    // buffers are free.
    while (m_cFree.Get_Count() < count && m_uAllocated.load() < m_uMemoryLimit)
    {
        if (!Grow())
        {
            return false;
        }
    }
    return m_cFree.Get_Count() >= count;
}

uint32_t CBuffers_Pool::Get_Used_Bytes()
{
    CLock guard(&m_cLock);
    // Counts only the packet bytes of pulled buffers, not their full slot size.
    return m_uOut * m_uPacketSize;
}

uint32_t CBuffers_Pool::Get_Free_Slots()
{
    CLock guard(&m_cLock);
    // The result is measured against the maximum slot count, not the slots allocated so far, so it
    // can exceed what is free right now.
    return (m_uMaxSlots > m_uOut) ? m_uMaxSlots - m_uOut : 0;
}

uint32_t CBuffers_Pool::Get_Free_Bytes()
{
    // The lock is taken inside Get_Free_Slots.
    return Get_Free_Slots() * m_uPacketSize;
}

uint32_t CBuffers_Pool::Get_Slots_Out()
{
    CLock guard(&m_cLock);
    return m_uOut;
}

uint32_t CBuffers_Pool::Get_Slots_Created()
{
    CLock guard(&m_cLock);
    return m_uCreated;
}
