// The constant part of a trace call site: its argument descriptors (read from the printf-style format),
// the blocks that tell the channel how to cut a data record into pieces, and the finished description record.
#pragma once

#include "K3TraceRecords.h"

#include "Shared/RBTree.h"

#include <cstdint>

class CMemoryManager;

class CK3Trace_Desc
{
public:
    // Block list entries besides the positive byte runs of by-value arguments.
    enum eBlock : int32_t
    {
        eBlock_String = -1,
        eBlock_Wide = -4,
        eBlock_String_Unsupported = -5,
        eBlock_Wide_Unsupported = -6
    };
    static constexpr uint32_t RESETS_NONE = 0xFFFFFFFFu;
    // Value_Count of a description whose record cannot be written straight from the argument list.
    static constexpr uint32_t VALUES_NONE = 0xFFFFFFFFu;
    // Arguments of a call site that takes only values and has at most this many is read by its kinds alone.
    static constexpr uint32_t VALUES_MAX = 32;
    // How an argument comes off the list: 2 bits per argument, the first in the lowest bits.
    enum eValue_Kind : uint32_t
    {
        eValue_Int = 0,    // promoted to int, kept sign-extended
        eValue_Wide = 1,   // 64 bits: long long, size_t, pointers
        eValue_Double = 2,
        eValue_Long_Double = 3 // taken off the list, carried as 0
    };
    // A call site is keyed by its function name, line, format and file; the words compare in order.
    static constexpr uint32_t KEY_WORDS = 3;

    // Description of a printf-style call; a null format gives a description that is not initialized.
    CK3Trace_Desc(CMemoryManager& memory, uint16_t id, uint16_t line, uint16_t module, const char* file,
                  const char* function, const char* format, const uint64_t* key);
    // Fixed description of a call whose message is already text: format "%s", one 8-bit string. Its one string
    // block serves a formatted "%s" call that shares its fixed id.
    CK3Trace_Desc(CMemoryManager& memory, uint16_t id, uint16_t line, uint16_t module, const char* file,
                  const char* function, const uint64_t* key);

    // Build in place in the description memory (descriptions are never destroyed one by one); null when
    // the memory refuses even the object itself.
    static CK3Trace_Desc* Create(CMemoryManager& memory, uint16_t id, uint16_t line, uint16_t module,
                                 const char* file, const char* function, const char* format,
                                 const uint64_t* key);
    static CK3Trace_Desc* Create_Text(CMemoryManager& memory, uint16_t id, uint16_t line, uint16_t module,
                                      const char* file, const char* function, const uint64_t* key);

    bool Is_Initialized() const { return m_dwInitialized != 0; }
    const uint8_t* Get_Buffer(uint32_t* size) const
    {
        if (size)
        {
            *size = m_dwRecordSize;
        }
        return m_pRecord;
    }
    const int32_t* Get_Blocks(uint32_t* count) const
    {
        if (!count)
        {
            return nullptr;
        }
        *count = m_dwBlocks;
        return m_pBlocks;
    }
    void Set_Resets(uint32_t resets) { m_dwResets = resets; }
    uint32_t Get_Resets() const { return m_dwResets; }
    uint32_t Get_Arguments_Count() const { return m_dwArguments; }
    const sK3Trace_Arg* Get_Arguments(uint32_t& count) const
    {
        count = m_dwArguments;
        return m_pArguments;
    }
    bool Is_Equal(const uint64_t* key) const
    {
        return key && m_pKey[0] == key[0] && m_pKey[1] == key[1] && m_pKey[2] == key[2];
    }
    bool Is_Greater(const uint64_t* key) const
    {
        if (!key)
        {
            return false;
        }
        for (uint32_t i = 0; i < KEY_WORDS; ++i)
        {
            if (m_pKey[i] != key[i])
            {
                return m_pKey[i] > key[i];
            }
        }
        return false;
    }
    const uint64_t* Get_Key() const { return m_pKey; }
    // TRUE when a call with this format passes arguments of the same types as the description says, so its
    // arguments can be read by the description's descriptors. Allocates nothing.
    bool Accepts(const char* format) const;
    uint16_t Get_ID() const { return m_wID; }
    // For an initialized description whose arguments are all values (at most VALUES_MAX): their count, so the
    // record's argument area is that many 8-byte slots; VALUES_NONE otherwise. Value_Kinds says how to read them.
    uint32_t Value_Count() const { return m_dwValue_Count; }
    uint64_t Value_Kinds() const { return m_qwValue_Kinds; }

private:
    void Set_Key(const uint64_t* key);
    bool Build_Record(CMemoryManager& memory, uint16_t line, const char* file, const char* function,
                      const char* format, const sK3Trace_Arg* args, uint32_t count);
    bool Build_Blocks(CMemoryManager& memory);
    void Plan_Values();

    // What a call of a value-only site reads comes first, on one line with the record it points at.
    uint16_t m_wID;
    uint16_t m_wModule;
    uint32_t m_dwResets = RESETS_NONE;
    uint32_t m_dwRecordSize = 0;
    uint32_t m_dwValue_Count = VALUES_NONE;
    uint8_t* m_pRecord = nullptr;
    uint64_t m_qwValue_Kinds = 0;
    const int32_t* m_pBlocks = nullptr;
    uint32_t m_dwBlocks = 0;
    sK3Trace_Arg* m_pArguments = nullptr;
    uint32_t m_dwArguments = 0;
    uint64_t m_pKey[KEY_WORDS] = {0, 0, 0};
    uint32_t m_dwInitialized = 0;
};

// Descriptions of a channel keyed by call site. The descriptions belong to the description memory.
class CDesc_Tree : public CRBTree<CK3Trace_Desc*, const uint64_t*>
{
public:
    CDesc_Tree() : CRBTree(128) {}
    ~CDesc_Tree() override { Clear(); }

    int Is_Key_Less(const uint64_t* key, CK3Trace_Desc* desc) override { return desc->Is_Greater(key); }
    int Is_Qual(const uint64_t* key, CK3Trace_Desc* desc) override { return desc->Is_Equal(key); }
    int Data_Release(CK3Trace_Desc*) override { return 1; }
};

// UTF-16 units that the UTF-8 text becomes: one per sequence, whose length follows its lead byte, never
// reading past the terminator (a sequence cut by it still counts one).
uint64_t K3Trace_UTF16_Units(const char* text);
