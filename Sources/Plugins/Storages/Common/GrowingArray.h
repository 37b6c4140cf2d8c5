// An append-only array that one writer grows while any number of readers index it without a lock. Elements live
// in blocks that double in size, so an element never moves, indexing is O(1), and no block is ever copied.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <sys/mman.h>

template <typename T>
class CGrowingArray
{
public:
    // The first block holds this many elements; block k holds FIRST << k.
    static constexpr uint64_t FIRST = 1024;
    static constexpr uint32_t BLOCKS = 44;
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "elements are raw memory");

    CGrowingArray() = default;
    ~CGrowingArray()
    {
        for (auto& block : m_pBlocks)
        {
            free(block.load(std::memory_order_relaxed));
        }
    }
    CGrowingArray(const CGrowingArray&) = delete;
    CGrowingArray& operator=(const CGrowingArray&) = delete;

    // Only while no reader can see the array: back to empty.
    void Reset()
    {
        for (auto& block : m_pBlocks)
        {
            free(block.exchange(nullptr, std::memory_order_relaxed));
        }
        m_qwCount.store(0, std::memory_order_relaxed);
    }

    // Elements a reader may index; everything below it is complete.
    uint64_t Count() const { return m_qwCount.load(std::memory_order_acquire); }

    // Writer only. False when memory is missing (the array is unchanged).
    bool Push(const T& value)
    {
        const uint64_t index = m_qwCount.load(std::memory_order_relaxed);
        uint64_t offset = 0;
        const uint32_t block = Locate(index, offset);
        if (block >= BLOCKS)
        {
            return false;
        }
        T* cells = m_pBlocks[block].load(std::memory_order_relaxed);
        if (!cells)
        {
            cells = Allocate(FIRST << block);
            if (!cells)
            {
                return false;
            }
            m_pBlocks[block].store(cells, std::memory_order_relaxed);
        }
        cells[offset] = value;
        m_qwCount.store(index + 1, std::memory_order_release);
        return true;
    }

    // index < Count().
    const T& operator[](uint64_t index) const
    {
        uint64_t offset = 0;
        const uint32_t block = Locate(index, offset);
        return m_pBlocks[block].load(std::memory_order_relaxed)[offset];
    }

    // Writer only: the last element, for in-place updates that readers may not see yet.
    T& Back()
    {
        uint64_t offset = 0;
        const uint32_t block = Locate(m_qwCount.load(std::memory_order_relaxed) - 1, offset);
        return m_pBlocks[block].load(std::memory_order_relaxed)[offset];
    }

    // The run of consecutive elements that starts at index (< Count()) inside its block, up to limit.
    const T* Run(uint64_t index, uint64_t limit, uint64_t& length) const
    {
        uint64_t offset = 0;
        const uint32_t block = Locate(index, offset);
        const uint64_t inBlock = (FIRST << block) - offset;
        length = inBlock < limit ? inBlock : limit;
        return m_pBlocks[block].load(std::memory_order_relaxed) + offset;
    }

private:
    // Left uninitialised: large blocks cost no memory until their pages are written. Those are asked for huge
    // pages, since readers index them at random and every small page would cost its own address translation.
    static T* Allocate(uint64_t count)
    {
        constexpr size_t HUGE_PAGE = 2u << 20;
        const size_t bytes = static_cast<size_t>(count * sizeof(T));
        if (bytes < HUGE_PAGE)
        {
            return static_cast<T*>(malloc(bytes));
        }
        void* cells = aligned_alloc(HUGE_PAGE, (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE);
        if (cells)
        {
            madvise(cells, bytes, MADV_HUGEPAGE);
        }
        return static_cast<T*>(cells);
    }

    static uint32_t Locate(uint64_t index, uint64_t& offset)
    {
        const uint64_t slot = index / FIRST + 1;
        const uint32_t block = 63u - static_cast<uint32_t>(__builtin_clzll(slot));
        offset = index - FIRST * ((uint64_t{1} << block) - 1);
        return block;
    }

    std::atomic<T*> m_pBlocks[BLOCKS] = {};
    std::atomic<uint64_t> m_qwCount{0};
};
