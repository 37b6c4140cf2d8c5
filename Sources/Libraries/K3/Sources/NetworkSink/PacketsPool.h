// Memory-bounded store of the network sink's packet buffers: grows in steps of about a tenth of its limit,
// never gives memory back before it dies, and hands returned buffers out again first in, first out.
#pragma once

#include "TPacket.h"

#include "Shared/Lists.h"
#include "Shared/Lock.h"

#include <atomic>
#include <cstdint>

class IJournal;

class CBuffers_Pool
{
public:
    // A slot starts with its packet object; slots are kept 16-byte aligned.
    static constexpr uint32_t SLOT_HEAD = 40;
    static constexpr uint32_t SLOT_ALIGN = 16;

    CBuffers_Pool(IJournal* journal, uint32_t memoryLimit, uint32_t packetSize, uint32_t poolId = 0);
    ~CBuffers_Pool();

    CBuffers_Pool(const CBuffers_Pool&) = delete;
    CBuffers_Pool& operator=(const CBuffers_Pool&) = delete;

    // A free packet (an external view of its slot), or null when the limit forbids another growth step.
    CTPacket* Pull_Buffer();
    // Gives a pulled packet back; refuses (false) a null packet, one that is not out or not from this pool.
    bool Push_Buffer(CTPacket* packet);

    // Makes sure at least `count` buffers are free, growing while the limit allows; false when they cannot be.
    bool Reserve(uint32_t count);

    uint32_t Get_Used_Bytes();
    uint32_t Get_Free_Bytes();
    uint32_t Get_Allocated_Bytes() const { return m_uAllocated.load(); }
    uint32_t Get_Max_Slots() const { return m_uMaxSlots; }
    uint32_t Get_Slots_Out();
    uint32_t Get_Slots_Created();
    uint32_t Get_Packet_Size() const { return m_uPacketSize; }
    uint32_t Get_Slot_Size() const { return m_uSlotSize; }
    uint32_t Get_Growth_Step() const { return m_uGrowthStep; }
    // Free slots by the maximum slot count, never below zero.
    uint32_t Get_Free_Slots();
    // The free slots as last counted, read without the lock: a caller that will be refused learns it without
    // holding what the communication thread needs to give buffers back.
    uint32_t Free_Slots_Hint() const
    {
        const uint32_t out = m_uOut.load(std::memory_order_relaxed);
        return m_uMaxSlots > out ? m_uMaxSlots - out : 0;
    }

    // The pool's mutex, for readers that take several counters at once.
    CLock* Get_Lock() { return &m_cLock; }

private:
    struct sBlock
    {
        uint8_t* memory;
        uint32_t slots;
        uint8_t* out;  // one flag per slot: 1 while the slot is pulled
        sBlock* next;
    };

    bool Grow();
    // The block and slot index of a packet object; false when it is not one of this pool's slots.
    bool Find_Slot(const CTPacket* packet, sBlock** block, uint32_t* index);

    std::atomic<uint32_t> m_uAllocated{0};
    uint32_t m_uMemoryLimit;
    uint32_t m_uGrowthStep = 0;
    uint32_t m_uSlotSize;
    CBList<CTPacket*> m_cFree{128};
    uint32_t m_uCreated = 0;
    uint32_t m_uMaxSlots;
    // Changed under the lock; read without it by Free_Slots_Hint.
    std::atomic<uint32_t> m_uOut{0};
    uint32_t m_uPacketSize;
    CLock m_cLock;
    IJournal* m_pJournal;
    uint32_t m_uPoolID;
    uint32_t m_uInitialized = 0;
    sBlock* m_pBlocks = nullptr;
};
