// Entries by 16-bit id whose memory follows the entries made, not the ids, and whose cost no choice of ids can
// steer: senders pick their ids (a telemetry counter's, a trace module's or call site's) at will, and a table sized
// by the largest one would let a single record cost the server a quarter of a megabyte, while one that hashes them
// would let ids chosen to collide cost it a walk of every entry on each record. Entries stay where they were made
// (blocks of 1, 1, 2, 4, ... 32, then 64 entries, never moved) until Clear, in the order they were made. While every
// entry's id is its position (a program numbers its ids from 0 up, in order) that is all; else the ids are kept too,
// in blocks of their own beside the entries' (two bytes an entry, whatever its alignment), and a few entries are
// found by comparing their ids, and more through two levels of 256 places, by the id's high byte and then by its
// low byte, each level keeping only the places in use, packed behind a bit per place: a lookup reads one word and
// one value at each level, whatever the ids, and a new id moves at most 255 values of each.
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
        return position ? &Value_At(position - 1) : nullptr;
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
            visit(Id_Of(position), Value_At(position));
        }
    }
    template <typename F>
    void For_Each(F&& visit) const
    {
        for (uint32_t position = 0; position < m_count; position++)
        {
            visit(Id_Of(position), static_cast<const T&>(Value_At(position)));
        }
    }
    uint32_t Count() const { return m_count; }
    // The id of the entry made `position`th (from 0); false past the last.
    bool Id_At(uint32_t position, uint16_t& id) const
    {
        if (position >= m_count)
        {
            return false;
        }
        id = Id_Of(position);
        return true;
    }
    // The places that finding the id reads: none while the ids are the entries' positions, the entries' ids while
    // they are few, else one at each level of the index it reaches.
    uint32_t Probes(uint16_t id) const
    {
        uint32_t probes = 0;
        Position_Of(id, &probes);
        return probes;
    }
    // What the table allocated: its blocks of entries and of ids, their lists and the index.
    size_t Bytes() const
    {
        return Block_Start(m_blocks) * sizeof(T) + Block_Start(m_idBlocks) * sizeof(uint16_t) +
               m_blockSlots * (sizeof(T*) + (m_ids ? sizeof(uint16_t*) : 0)) + m_indexBytes;
    }
    void Clear()
    {
        for (uint32_t block = 0; block < m_blocks; block++)
        {
            delete[] m_values[block];
        }
        for (uint32_t block = 0; block < m_idBlocks; block++)
        {
            delete[] m_ids[block];
        }
        m_values.reset();
        m_ids.reset();
        m_pages.reset();
        m_blocks = 0;
        m_idBlocks = 0;
        m_blockSlots = 0;
        m_indexBytes = 0;
        m_count = 0;
        m_mode = eMode::eIdentity;
    }

private:
    // How an id finds its entry: it is its position, or by comparing the ids of the few there are, or by the index.
    enum class eMode : uint8_t
    {
        eIdentity,
        eFew,
        eIndexed,
    };
    // Entries found by their ids alone: a lookup compares this many at most, and the table needs no index.
    static constexpr uint32_t FEW = 16;

    // Values by a byte: only those of the bytes in use, packed in the bytes' order behind a bit per byte, so that a
    // value's place is the count of the bits below its own (one word's, beside the counts of the words before).
    template <typename V>
    class CByte_Map
    {
    public:
        V* Find(uint8_t key) const
        {
            return ((m_bits[key >> 6] >> (key & 63)) & 1) ? &m_values[Rank(key)] : nullptr;
        }
        // The value of a byte not yet in use, value-initialised in its place; null, the map as it was, when memory
        // is missing. `bytes` follows what the map allocates.
        V* Insert(uint8_t key, uint32_t& bytes)
        {
            const uint32_t rank = Rank(key);
            if (m_count == m_capacity)
            {
                // Grown by half: each value is moved a few times at most on the way to all 256.
                const uint32_t capacity = std::min<uint32_t>(256, m_capacity + m_capacity / 2 + 4);
                std::unique_ptr<V[]> grown(new (std::nothrow) V[capacity]());
                if (!grown)
                {
                    return nullptr;
                }
                std::move(m_values.get(), m_values.get() + rank, grown.get());
                std::move(m_values.get() + rank, m_values.get() + m_count, grown.get() + rank + 1);
                m_values = std::move(grown);
                bytes += static_cast<uint32_t>((capacity - m_capacity) * sizeof(V));
                m_capacity = static_cast<uint16_t>(capacity);
            }
            else
            {
                std::move_backward(m_values.get() + rank, m_values.get() + m_count, m_values.get() + m_count + 1);
                m_values[rank] = V();
            }
            m_bits[key >> 6] |= uint64_t{1} << (key & 63);
            for (uint32_t word = (key >> 6) + 1; word < 4; word++)
            {
                m_below[word]++;
            }
            m_count++;
            return &m_values[rank];
        }

    private:
        uint32_t Rank(uint8_t key) const
        {
            const uint64_t below = (uint64_t{1} << (key & 63)) - 1;
            return m_below[key >> 6] + static_cast<uint32_t>(__builtin_popcountll(m_bits[key >> 6] & below));
        }

        uint64_t m_bits[4] = {};
        std::unique_ptr<V[]> m_values;
        uint8_t m_below[4] = {};        // bits set in the words before each word: at most 192
        uint16_t m_count = 0;
        uint16_t m_capacity = 0;
    };
    // The positions of the entries whose ids share a high byte, by their low byte.
    using tPage = CByte_Map<uint16_t>;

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
    T& Value_At(uint32_t position) const
    {
        const uint32_t block = Block_Of(position);
        return m_values[block][position - Block_Start(block)];
    }
    uint16_t Id_Of(uint32_t position) const
    {
        if (m_mode == eMode::eIdentity)
        {
            return static_cast<uint16_t>(position);
        }
        const uint32_t block = Block_Of(position);
        return m_ids[block][position - Block_Start(block)];
    }

    // The entry's position plus one, 0 when the id has none; `probes`, when given, counts the places read.
    uint32_t Position_Of(uint16_t id, uint32_t* probes = nullptr) const
    {
        if (m_mode == eMode::eIdentity)
        {
            return id < m_count ? uint32_t{id} + 1 : 0;
        }
        if (m_mode == eMode::eFew)
        {
            for (uint32_t position = 0; position < m_count; position++)
            {
                if (probes)
                {
                    ++*probes;
                }
                if (Id_Of(position) == id)
                {
                    return position + 1;
                }
            }
            return 0;
        }
        const tPage* page = m_pages ? m_pages->Find(static_cast<uint8_t>(id >> 8)) : nullptr;
        const uint16_t* position = page ? page->Find(static_cast<uint8_t>(id)) : nullptr;
        if (probes)
        {
            *probes = page ? 2 : 1;
        }
        return position ? uint32_t{*position} + 1 : 0;
    }

    T* Make(uint16_t id)
    {
        // Room first: for the entry, for its id once ids are kept, and for it in the index; a failure leaves the
        // entries as they were.
        const bool placed = m_mode == eMode::eIdentity && id == m_count;
        if (!Room_For_Entry() || (!placed && !Room_For_Ids()))
        {
            return nullptr;
        }
        if (!placed && m_mode != eMode::eIndexed)
        {
            // Out of place: a few entries are compared, more go into the index.
            if (m_count < FEW)
            {
                m_mode = eMode::eFew;
            }
            else if (!Index_Entries())
            {
                return nullptr;
            }
        }
        if (m_mode == eMode::eIndexed && !Index(id, m_count))
        {
            return nullptr;
        }
        if (!placed)
        {
            const uint32_t block = Block_Of(m_count);
            m_ids[block][m_count - Block_Start(block)] = id;
        }
        return &Value_At(m_count++);
    }
    // The block of the next entry, and a place for it in the lists of blocks.
    bool Room_For_Entry()
    {
        const uint32_t block = Block_Of(m_count);
        if (block < m_blocks)
        {
            return true;
        }
        if (block >= m_blockSlots)
        {
            const uint32_t slots = std::max<uint32_t>(2, m_blockSlots * 2);
            std::unique_ptr<T*[]> values(new (std::nothrow) T*[slots]());
            std::unique_ptr<uint16_t*[]> ids(m_ids && values ? new (std::nothrow) uint16_t*[slots]() : nullptr);
            if (!values || (m_ids && !ids))
            {
                return false;
            }
            std::copy(m_values.get(), m_values.get() + m_blocks, values.get());
            m_values = std::move(values);
            if (m_ids)
            {
                std::copy(m_ids.get(), m_ids.get() + m_idBlocks, ids.get());
                m_ids = std::move(ids);
            }
            m_blockSlots = slots;
        }
        T* values = new (std::nothrow) T[Block_Size(block)]();
        if (!values)
        {
            return false;
        }
        m_values[m_blocks++] = values;
        return true;
    }
    // Blocks of ids beside every block of entries, those of the entries made so far holding their positions (their
    // ids while the ids were positions).
    bool Room_For_Ids()
    {
        if (!m_ids)
        {
            m_ids.reset(new (std::nothrow) uint16_t*[m_blockSlots]());
            if (!m_ids)
            {
                return false;
            }
        }
        for (; m_idBlocks < m_blocks; m_idBlocks++)
        {
            uint16_t* ids = new (std::nothrow) uint16_t[Block_Size(m_idBlocks)];
            if (!ids)
            {
                return false;
            }
            for (uint32_t i = 0; i < Block_Size(m_idBlocks); i++)
            {
                ids[i] = static_cast<uint16_t>(Block_Start(m_idBlocks) + i);
            }
            m_ids[m_idBlocks] = ids;
        }
        return true;
    }
    // The entries so far go into the index, all or none.
    bool Index_Entries()
    {
        CId_Table indexed;
        for (uint32_t position = 0; position < m_count; position++)
        {
            if (!indexed.Index(Id_Of(position), position))
            {
                return false;
            }
        }
        m_pages = std::move(indexed.m_pages);
        m_indexBytes = indexed.m_indexBytes;
        m_mode = eMode::eIndexed;
        return true;
    }
    bool Index(uint16_t id, uint32_t position)
    {
        const auto high = static_cast<uint8_t>(id >> 8);
        if (!m_pages)
        {
            m_pages.reset(new (std::nothrow) CByte_Map<tPage>());
            if (!m_pages)
            {
                return false;
            }
            m_indexBytes += sizeof(CByte_Map<tPage>);
        }
        tPage* page = m_pages->Find(high);
        if (!page && !(page = m_pages->Insert(high, m_indexBytes)))
        {
            return false;
        }
        uint16_t* place = page->Insert(static_cast<uint8_t>(id), m_indexBytes);
        if (!place)
        {
            return false;   // an empty page may stay: it finds nothing
        }
        *place = static_cast<uint16_t>(position);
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
        m_values = std::move(other.m_values);
        m_ids = std::move(other.m_ids);
        m_idBlocks = std::exchange(other.m_idBlocks, 0);
        m_pages = std::move(other.m_pages);
        m_blocks = std::exchange(other.m_blocks, 0);
        m_blockSlots = std::exchange(other.m_blockSlots, 0);
        m_indexBytes = std::exchange(other.m_indexBytes, 0);
        m_count = std::exchange(other.m_count, 0);
        m_mode = std::exchange(other.m_mode, eMode::eIdentity);
    }

    std::unique_ptr<T*[]> m_values;                 // the blocks of entries
    std::unique_ptr<uint16_t*[]> m_ids;             // the blocks of their ids, once they are not their positions
    std::unique_ptr<CByte_Map<tPage>> m_pages;      // the index by high byte, once there is one
    uint32_t m_blocks = 0;
    uint32_t m_idBlocks = 0;
    uint32_t m_blockSlots = 0;
    uint32_t m_indexBytes = 0;
    uint32_t m_count = 0;
    eMode m_mode = eMode::eIdentity;
};
