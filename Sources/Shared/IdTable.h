// Entries by 16-bit id whose memory follows the entries made, not the ids: senders pick their ids (a telemetry
// counter's, a trace module's or call site's) at will, and a table sized by the largest one would let a single
// record cost the server a quarter of a megabyte. Entries stay where they were made (blocks of 1, 1, 2, 4, ... 32,
// then 64 entries, never moved) until Clear, in the order they were made. While every entry's id is its position
// (a program numbers its ids from 0 up, in order) that is all; else an id finds its entry through an index by id
// while the ids are about as many as the entries, or through an open-addressed hash of the entries' positions, so
// that any choice of ids costs a few bytes per entry beside the entries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

template <typename T>
class CId_Table
{
public:
    static constexpr uint32_t IDS = 0x10000;

    CId_Table() = default;
    CId_Table(const CId_Table& other) { Copy_From(other); }
    CId_Table& operator=(const CId_Table& other)
    {
        if (this != &other)
        {
            Clear();
            Copy_From(other);
        }
        return *this;
    }
    CId_Table(CId_Table&& other) noexcept { Take_From(other); }
    CId_Table& operator=(CId_Table&& other) noexcept
    {
        if (this != &other)
        {
            Clear();
            Take_From(other);
        }
        return *this;
    }
    ~CId_Table() { Clear(); }

    // The entry of the id, or null when none was made.
    T* Find(uint16_t id)
    {
        const uint32_t position = Position_Of(id);
        return position ? &At(position - 1).value : nullptr;
    }
    const T* Find(uint16_t id) const { return const_cast<CId_Table*>(this)->Find(id); }
    // The entry of the id, made (value-initialised) when there is none; null only when memory is missing.
    T* Get(uint16_t id)
    {
        if (T* found = Find(id))
        {
            return found;
        }
        return Make(id);
    }
    // Every entry with its id, in the order they were made.
    template <typename F>
    void For_Each(F&& visit)
    {
        for (uint32_t position = 0; position < m_count; position++)
        {
            sEntry& entry = At(position);
            visit(entry.id, entry.value);
        }
    }
    template <typename F>
    void For_Each(F&& visit) const
    {
        for (uint32_t position = 0; position < m_count; position++)
        {
            const sEntry& entry = At(position);
            visit(entry.id, entry.value);
        }
    }
    uint32_t Count() const { return m_count; }
    // What the table allocated: its blocks, the block list and the index.
    size_t Bytes() const
    {
        return Block_Start(m_blocks) * sizeof(sEntry) + m_blockSlots * sizeof(sEntry*) +
               m_indexSize * sizeof(uint32_t);
    }
    void Clear()
    {
        for (uint32_t block = 0; block < m_blocks; block++)
        {
            delete[] m_block[block];
        }
        m_block.reset();
        m_index.reset();
        m_blocks = 0;
        m_blockSlots = 0;
        m_indexSize = 0;
        m_count = 0;
        m_mode = eMode::eIdentity;
        m_highest = 0;
    }

private:
    struct sEntry
    {
        uint16_t id = 0;
        T value{};
    };
    // How an id finds its entry: it is its position, or by an index by id, or by a hash.
    enum class eMode
    {
        eIdentity,
        eDirect,
        eHashed,
    };
    // Ids may go by index while they are within twice the entries and this.
    static constexpr uint32_t DENSE_SLACK = 64;
    static constexpr uint32_t HASH_MIN = 2;
    static constexpr uint32_t BLOCK = 64;
    // Blocks 0 to 6 hold 1, 1, 2, 4, 8, 16 and 32 entries, every later one 64.
    static constexpr uint32_t SMALL_BLOCKS = 7;

    static uint32_t Block_Start(uint32_t block)
    {
        return block == 0 ? 0 : block < SMALL_BLOCKS ? 1u << (block - 1) : (block - SMALL_BLOCKS + 1) * BLOCK;
    }
    static uint32_t Block_Size(uint32_t block) { return Block_Start(block + 1) - Block_Start(block); }
    static uint32_t Block_Of(uint32_t position)
    {
        if (position >= BLOCK)
        {
            return position / BLOCK + SMALL_BLOCKS - 1;
        }
        return position == 0 ? 0 : static_cast<uint32_t>(32 - __builtin_clz(position));
    }
    sEntry& At(uint32_t position) const
    {
        const uint32_t block = Block_Of(position);
        return m_block[block][position - Block_Start(block)];
    }
    static uint32_t Hash(uint16_t id, uint32_t slots)
    {
        // Fibonacci hashing: ids that differ by a multiple of a power of two spread over the slots all the same.
        return (uint32_t{id} * 0x9E3779B1u) >> (32 - __builtin_ctz(slots));
    }
    static bool Dense(uint32_t highest, uint32_t count) { return highest + 1 <= 2 * count + DENSE_SLACK; }

    // The entry's position plus one, 0 when the id has none.
    uint32_t Position_Of(uint16_t id) const
    {
        if (m_mode == eMode::eIdentity)
        {
            return id < m_count ? uint32_t{id} + 1 : 0;
        }
        if (m_mode == eMode::eDirect)
        {
            return id < m_indexSize ? m_index[id] : 0;
        }
        for (uint32_t slot = Hash(id, m_indexSize);; slot = (slot + 1) & (m_indexSize - 1))
        {
            const uint32_t position = m_index[slot];
            if (!position || At(position - 1).id == id)
            {
                return position;
            }
        }
    }

    T* Make(uint16_t id)
    {
        // Room for the entry first, then for its id in the index: a failure leaves the table as it was.
        const uint32_t block = Block_Of(m_count);
        if (block >= m_blocks)
        {
            if (block >= m_blockSlots)
            {
                const uint32_t slots = std::max<uint32_t>(2, m_blockSlots * 2);
                std::unique_ptr<sEntry*[]> grown(new (std::nothrow) sEntry*[slots]());
                if (!grown)
                {
                    return nullptr;
                }
                std::copy(m_block.get(), m_block.get() + m_blocks, grown.get());
                m_block = std::move(grown);
                m_blockSlots = slots;
            }
            sEntry* entries = new (std::nothrow) sEntry[Block_Size(block)]();
            if (!entries)
            {
                return nullptr;
            }
            m_block[m_blocks++] = entries;
        }
        const uint32_t count = m_count + 1;
        const uint32_t highest = std::max<uint32_t>(m_count ? m_highest : 0, id);
        bool indexed = m_mode == eMode::eIdentity && id == m_count;
        if (!indexed && m_mode == eMode::eIdentity && Dense(highest, count))
        {
            indexed = Rebuild_Direct(highest + 1);
        }
        else if (!indexed && m_mode == eMode::eDirect && Dense(highest, count))
        {
            indexed = id < m_indexSize || Resize_Direct(id + 1);
        }
        if (!indexed)
        {
            // Half full at most, so that an id not there is told after a probe or two.
            uint32_t slots = m_mode == eMode::eHashed ? m_indexSize : HASH_MIN;
            while (slots < 2 * count)
            {
                slots *= 2;
            }
            if (m_mode != eMode::eHashed || slots != m_indexSize)
            {
                // Rebuilt anyway: once the ids are dense again they go by index, else by a larger hash.
                if (!(Dense(highest, count) ? Rebuild_Direct(highest + 1) : Rebuild_Hash(slots)))
                {
                    return nullptr;
                }
            }
        }
        sEntry& entry = At(m_count);
        entry.id = id;
        m_count = count;
        m_highest = highest;
        Insert(id, count);
        return &entry.value;
    }
    void Insert(uint16_t id, uint32_t position)
    {
        if (m_mode == eMode::eIdentity)
        {
            return;
        }
        if (m_mode == eMode::eDirect)
        {
            m_index[id] = position;
            return;
        }
        uint32_t slot = Hash(id, m_indexSize);
        while (m_index[slot])
        {
            slot = (slot + 1) & (m_indexSize - 1);
        }
        m_index[slot] = position;
    }
    // An index by id of `size` slots, growing by half at least so that ids made upwards cost few copies.
    bool Resize_Direct(uint32_t size)
    {
        const uint32_t slots = std::min<uint32_t>(IDS, std::max<uint32_t>(size, m_indexSize + m_indexSize / 2));
        std::unique_ptr<uint32_t[]> grown(new (std::nothrow) uint32_t[slots]());
        if (!grown)
        {
            return false;
        }
        std::copy(m_index.get(), m_index.get() + m_indexSize, grown.get());
        m_index = std::move(grown);
        m_indexSize = slots;
        return true;
    }
    bool Rebuild_Direct(uint32_t size)
    {
        std::unique_ptr<uint32_t[]> index(new (std::nothrow) uint32_t[size]());
        if (!index)
        {
            return false;
        }
        m_index = std::move(index);
        m_indexSize = size;
        m_mode = eMode::eDirect;
        for (uint32_t position = 0; position < m_count; position++)
        {
            m_index[At(position).id] = position + 1;
        }
        return true;
    }
    bool Rebuild_Hash(uint32_t slots)
    {
        std::unique_ptr<uint32_t[]> index(new (std::nothrow) uint32_t[slots]());
        if (!index)
        {
            return false;
        }
        m_index = std::move(index);
        m_indexSize = slots;
        m_mode = eMode::eHashed;
        for (uint32_t position = 0; position < m_count; position++)
        {
            Insert(At(position).id, position + 1);
        }
        return true;
    }

    void Copy_From(const CId_Table& other)
    {
        other.For_Each([this](uint16_t id, const T& value) {
            if (T* made = Make(id))
            {
                *made = value;
            }
        });
    }
    void Take_From(CId_Table& other)
    {
        m_block = std::move(other.m_block);
        m_index = std::move(other.m_index);
        m_blocks = std::exchange(other.m_blocks, 0);
        m_blockSlots = std::exchange(other.m_blockSlots, 0);
        m_indexSize = std::exchange(other.m_indexSize, 0);
        m_count = std::exchange(other.m_count, 0);
        m_mode = std::exchange(other.m_mode, eMode::eIdentity);
        m_highest = std::exchange(other.m_highest, 0);
    }

    std::unique_ptr<sEntry*[]> m_block;
    std::unique_ptr<uint32_t[]> m_index;
    uint32_t m_blocks = 0;
    uint32_t m_blockSlots = 0;
    uint32_t m_indexSize = 0;
    uint32_t m_count = 0;
    eMode m_mode = eMode::eIdentity;
    uint32_t m_highest = 0;
};
