// Building trace call-site descriptions from their formats.
#include "K3Trace_Desc.h"

#include "Format_Parser.h"
#include "MemoryManager.h"
#include "Unaligned.h"
#include "Shared/Text.h"

#include <cstring>
#include <new>

namespace
{
// Growth step of the scratch descriptor list. A format with 17 descriptors grows it twice, to 16
// and then to 32 entries.
constexpr uint32_t SCRATCH_STEP = 16;

// Only these three types become string blocks. Every other type, STR16 included, counts as an
// 8-byte value in Build_Blocks.
bool Is_String(uint8_t type)
{
    return type == K3TRACE_ARG_STR8_H || type == K3TRACE_ARG_STR8 || type == K3TRACE_ARG_STR32;
}

// Appends one descriptor to the scratch list, growing it by SCRATCH_STEP descriptors when full.
bool Push(CMemoryManager& memory, sK3Trace_Arg*& list, uint32_t& capacity, uint32_t& count, uint8_t type,
          uint8_t size)
{
    // The cap is checked before any growth. If a format has more descriptors than
    // K3TRACE_FORMAT_ARGS_MAX, the push fails and the constructor returns with the description not
    // initialized.
    if (count >= K3TRACE_FORMAT_ARGS_MAX)
    {
        return false;
    }
    if (count == capacity)
    {
        // Reuse keeps the old contents when it grows, so the descriptors already pushed survive.
        // The buffer is the manager's one eArguments buffer, so the list lasts only until that
        // buffer is reused.
        void* grown = memory.Reuse(CMemoryManager::eArguments, (capacity + SCRATCH_STEP) * sizeof(sK3Trace_Arg));
        if (!grown)
        {
            return false;
        }
        list = static_cast<sK3Trace_Arg*>(grown);
        capacity += SCRATCH_STEP;
    }
    list[count].type = type;
    list[count].size = size;
    ++count;
    return true;
}
} // namespace

uint64_t K3Trace_UTF16_Units(const char* text)
{
    uint64_t units = 0;
    if (!text)
    {
        return 0;
    }
    const unsigned char* pos = reinterpret_cast<const unsigned char*>(text);
    while (*pos)
    {
        const unsigned lead = *pos;
        unsigned length = 1;
        // The sequence length comes from the lead byte alone, and the bytes behind it are skipped
        // unchecked. For example, "aé" gives 'a' with length 1 and lead 0xC3 with length 2, so 2
        // units.
        if (lead >= 0xFC)
        {
            length = 6;
        }
        else if (lead >= 0xF8)
        {
            length = 5;
        }
        else if (lead >= 0xF0)
        {
            length = 4;
        }
        else if (lead >= 0xE0)
        {
            length = 3;
        }
        else if (lead >= 0x80)
        {
            length = 2;
        }
        ++units;
        ++pos;
        for (unsigned i = 1; i < length; ++i, ++pos)
        {
            if (!*pos)
            {
                return units;
            }
        }
    }
    return units;
}

// The order matters. Descriptors are collected in scratch, then Build_Blocks reads and rewrites
// their size bytes, then Build_Record copies them into the record and re-points m_pArguments
// there. Plan_Values runs only after all of that succeeded.
CK3Trace_Desc::CK3Trace_Desc(CMemoryManager& memory, uint16_t id, uint16_t line, uint16_t module,
                             const char* file, const char* function, const char* format, const uint64_t* key)
    : m_wID(id)
    , m_wModule(module)
{
    Set_Key(key);
    // A null format builds no record, so m_dwInitialized stays 0 and Is_Initialized is false.
    if (!format)
    {
        return;
    }

    sK3Trace_Arg* scratch = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
    CFormat_Parser parser(format);
    const char* text = nullptr;
    size_t length = 0;
    sK3Conversion conversion;
    for (;;)
    {
        const CFormat_Parser::eToken token = parser.Next(text, length, conversion);
        if (token == CFormat_Parser::eEnd)
        {
            break;
        }
        if (token != CFormat_Parser::eConversion)
        {
            continue;
        }
        // A '*' width or precision shows as a negative value and takes an int argument before the
        // value itself. For example, "%*.*s" yields INT32, INT32, STR8.
        if (conversion.width < 0 && !Push(memory, scratch, capacity, count, K3TRACE_ARG_INT32, K3TRACE_SLOT))
        {
            return;
        }
        if (conversion.precision < 0 &&
            !Push(memory, scratch, capacity, count, K3TRACE_ARG_INT32, K3TRACE_SLOT))
        {
            return;
        }
        const uint8_t type = conversion.Value_Type();
        // A string's size byte marks, until the blocks are built, a width or precision it cannot honour.
        const uint8_t size = Is_String(type) ? (conversion.sized ? 1 : 0) : K3TRACE_SLOT;
        // Any failed push leaves the object uninitialized, with no record and no blocks.
        if (!Push(memory, scratch, capacity, count, type, size))
        {
            return;
        }
    }

    // Build_Blocks works on m_pArguments, so the scratch list is published there before the call.
    m_pArguments = scratch;
    m_dwArguments = count;
    // With no arguments no blocks are built. m_dwBlocks stays 0, and Build then produces an empty
    // argument area.
    if (count && !Build_Blocks(memory))
    {
        // On failure m_pArguments is cleared so it does not keep pointing at the scratch buffer.
        m_pArguments = nullptr;
        m_dwArguments = 0;
        return;
    }
    if (!Build_Record(memory, line, file, function, format, scratch, count))
    {
        m_pArguments = nullptr;
        m_dwArguments = 0;
        return;
    }
    m_dwInitialized = 1;
    Plan_Values();
}

void CK3Trace_Desc::Plan_Values()
{
    // A string makes a block negative or splits the values into several runs, so such sites keep
    // VALUES_NONE. The cap of 32 is what fits 2 bits per argument into the 64-bit kinds.
    if (m_dwArguments > VALUES_MAX || m_dwBlocks > 1 || (m_dwBlocks == 1 && m_pBlocks[0] <= 0))
    {
        return;
    }
    uint64_t kinds = 0;
    for (uint32_t i = 0; i < m_dwArguments; ++i)
    {
        // As CK3Trace_Encoder::Stage reads them.
        uint64_t kind = eValue_Wide;
        // Pointers, STR16 and 64-bit integers fall to the default, Wide. For example, "%d %f %lld"
        // gives Int, Double, Wide, so kinds = 0 | 2<<2 | 1<<4 = 0x18.
        switch (m_pArguments[i].type)
        {
        case K3TRACE_ARG_DOUBLE:
            kind = eValue_Double;
            break;
        case K3TRACE_ARG_LDOUBLE:
            kind = eValue_Long_Double;
            break;
        case K3TRACE_ARG_CHAR:
        case K3TRACE_ARG_WCHAR16:
        case K3TRACE_ARG_INT16:
        case K3TRACE_ARG_INT32:
        case K3TRACE_ARG_WCHAR32:
            kind = eValue_Int;
            break;
        default:
            break;
        }
        kinds |= kind << (2 * i);
    }
    m_qwValue_Kinds = kinds;
    m_dwValue_Count = m_dwArguments;
}

// The record is built for "%s" with one STR8 descriptor of size 0. The blocks point at a static
// one-entry list, so nothing is allocated for them. Plan_Values is not called, so Value_Count
// stays VALUES_NONE.
CK3Trace_Desc::CK3Trace_Desc(CMemoryManager& memory, uint16_t id, uint16_t line, uint16_t module,
                             const char* file, const char* function, const uint64_t* key)
    : m_wID(id)
    , m_wModule(module)
{
    Set_Key(key);
    static const int32_t s_pText_Block[1] = {eBlock_String};
    const sK3Trace_Arg text = {K3TRACE_ARG_STR8, 0};
    if (Build_Record(memory, line, file, function, "%s", &text, 1))
    {
        m_pBlocks = s_pText_Block;
        m_dwBlocks = 1;
        m_dwInitialized = 1;
    }
}

CK3Trace_Desc* CK3Trace_Desc::Create(CMemoryManager& memory, uint16_t id, uint16_t line, uint16_t module,
                                     const char* file, const char* function, const char* format,
                                     const uint64_t* key)
{
    // The object is placement-constructed in the description memory. It is returned even when it
    // ended up not initialized, so callers check Is_Initialized.
    void* place = memory.Alloc(sizeof(CK3Trace_Desc));
    return place ? new (place) CK3Trace_Desc(memory, id, line, module, file, function, format, key) : nullptr;
}

CK3Trace_Desc* CK3Trace_Desc::Create_Text(CMemoryManager& memory, uint16_t id, uint16_t line, uint16_t module,
                                          const char* file, const char* function, const uint64_t* key)
{
    void* place = memory.Alloc(sizeof(CK3Trace_Desc));
    return place ? new (place) CK3Trace_Desc(memory, id, line, module, file, function, key) : nullptr;
}

void CK3Trace_Desc::Set_Key(const uint64_t* key)
{
    // With a null key the three key words stay 0.
    if (key)
    {
        for (uint32_t i = 0; i < KEY_WORDS; ++i)
        {
            m_pKey[i] = key[i];
        }
    }
}

bool CK3Trace_Desc::Build_Blocks(CMemoryManager& memory)
{
    // One entry per argument is enough, because each argument adds at most one block.
    int32_t* blocks = static_cast<int32_t*>(memory.Alloc(uint64_t(m_dwArguments) * sizeof(int32_t)));
    if (!blocks)
    {
        return false;
    }
    memset(blocks, 0, m_dwArguments * sizeof(int32_t));

    uint32_t count = 0;
    // Starting as true makes the first value open a run at index 0.
    bool previous_string = true;
    for (uint32_t i = 0; i < m_dwArguments; ++i)
    {
        sK3Trace_Arg& arg = m_pArguments[i];
        if (!Is_String(arg.type))
        {
            if (previous_string)
            {
                ++count;
            }
            // Adjacent values add to the same run. For example, INT32, INT32, STR8, DOUBLE gives
            // [2*SLOT, eBlock_String, SLOT].
            blocks[count - 1] += arg.size;
            previous_string = false;
            continue;
        }
        const bool wide = arg.type == K3TRACE_ARG_STR32;
        // A size byte of 1 marks a string with a width or precision, which becomes an unsupported
        // block. The byte is then reset to 0, so the record does not carry the mark.
        if (arg.size)
        {
            blocks[count++] = wide ? eBlock_Wide_Unsupported : eBlock_String_Unsupported;
        }
        else
        {
            blocks[count++] = wide ? eBlock_Wide : eBlock_String;
        }
        arg.size = 0;
        previous_string = true;
    }
    m_pBlocks = blocks;
    m_dwBlocks = count;
    return true;
}

bool CK3Trace_Desc::Build_Record(CMemoryManager& memory, uint16_t line, const char* file, const char* function,
                                 const char* format, const sK3Trace_Arg* args, uint32_t count)
{
    // The record holds a fixed head, 2 bytes per descriptor, the UTF-16 format with its
    // terminator, and then the file and function with their NULs. For example, "%d", one
    // descriptor, "a.c" and "f" give HEAD + 2 + 6 + 4 + 2.
    const uint64_t units = K3Trace_UTF16_Units(format);
    const uint64_t file_size = file ? strlen(file) + 1 : 1;
    const uint64_t function_size = function ? strlen(function) + 1 : 1;
    const uint64_t size = K3TRACE_FORMAT_HEAD + 2 * uint64_t(count) + 2 * (units + 1) + file_size + function_size;
    // The size must fit the record header's 22 bits: a wrapped size would corrupt the whole stream.
    if (count > K3TRACE_FORMAT_ARGS_MAX || size > K3TRACE_RECORD_SIZE_MAX)
    {
        return false;
    }
    uint8_t* record = static_cast<uint8_t*>(memory.Alloc(size));
    if (!record)
    {
        return false;
    }

    // The header is followed by id, line, module and descriptor count at offsets 4, 6, 8 and 10.
    Put<uint32_t>(record, K3Trace_Header(K3TRACE_SUBTYPE_FORMAT, static_cast<uint32_t>(size)));
    Put<uint16_t>(record + 4, m_wID);
    Put<uint16_t>(record + 6, line);
    Put<uint16_t>(record + 8, m_wModule);
    Put<uint16_t>(record + 10, static_cast<uint16_t>(count));
    if (count)
    {
        memcpy(record + K3TRACE_FORMAT_HEAD, args, count * sizeof(sK3Trace_Arg));
    }

    uint8_t* at = record + K3TRACE_FORMAT_HEAD + 2 * count;
    // The record comes from 8-aligned memory and the offset is even, so the units are aligned.
    uint16_t* units_at = reinterpret_cast<uint16_t*>(at);
    // The converter's result must equal the counted units, or the record is not used.
    if (Convert_UTF8_To_UTF16(format, units_at, static_cast<uint32_t>(units + 1)) != units)
    {
        return false;
    }
    at += 2 * (units + 1);
    memcpy(at, file ? file : "", file_size);
    at += file_size;
    memcpy(at, function ? function : "", function_size);

    m_pRecord = record;
    m_dwRecordSize = static_cast<uint32_t>(size);
    // The descriptors now live in the record, in description memory, and no longer in the shared
    // scratch buffer.
    m_pArguments = count ? reinterpret_cast<sK3Trace_Arg*>(record + K3TRACE_FORMAT_HEAD) : nullptr;
    m_dwArguments = count;
    return true;
}

// The format is parsed exactly as the constructor parses it, and each conversion must match the
// next descriptor's type in order. Only types are compared, not size bytes. Leftover descriptors
// fail on the final index check.
bool CK3Trace_Desc::Accepts(const char* format) const
{
    if (!format || !m_dwInitialized)
    {
        return false;
    }
    uint32_t index = 0;
    const auto next = [&](uint8_t type) {
        return index < m_dwArguments && m_pArguments[index++].type == type;
    };
    CFormat_Parser parser(format);
    const char* text = nullptr;
    size_t length = 0;
    sK3Conversion conversion;
    for (CFormat_Parser::eToken token; (token = parser.Next(text, length, conversion)) != CFormat_Parser::eEnd;)
    {
        if (token != CFormat_Parser::eConversion)
        {
            continue;
        }
        if ((conversion.width < 0 && !next(K3TRACE_ARG_INT32)) ||
            (conversion.precision < 0 && !next(K3TRACE_ARG_INT32)) || !next(conversion.Value_Type()))
        {
            return false;
        }
    }
    return index == m_dwArguments;
}
