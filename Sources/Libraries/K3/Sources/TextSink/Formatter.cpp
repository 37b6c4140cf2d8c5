// Argument formatter of the trace records. It implements the conversions itself from the raw slots; only
// floating values go through the bounded print. Deliberate differences from C: at least one digit is always
// printed ("%.0d" of 0 is "0"), the alternate prefix of hexadecimal is "0x" for both cases, pointers print
// as "0x" and upper-case digits, and widths do not apply to characters and strings.
#include "Formatter.h"

#include "Format_Parser.h"
#include "Shared/Text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <new>

// In native order, slot bytes are copied straight into a uint64_t, which gives the value only on a
// little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "slots are read in the host's byte order");

namespace
{
// Size of the digit scratch buffer; the longest number Render_Number writes is the 64 digits of a
// binary uint64_t.
constexpr uint64_t DIGITS_SIZE = 256;
// Cap on a width or precision taken from the arguments, which keeps padding bounded.
constexpr int32_t STAR_MAX = 1024;
// Bytes held back at the end of the text so a sign or prefix and the terminator still fit after
// the size checks.
constexpr uint64_t NUMBER_SPARE = 8;
constexpr uint64_t STRING_SPARE = 6;
// Room that a single character needs: up to four UTF-8 bytes and a terminator.
constexpr uint64_t CHAR_ROOM = 7;
constexpr uint32_t CHUNK_UNITS = 64;

// Bytes of a value of each type code; strings and pointers have no fixed size (a pointer takes its slot).
const uint8_t g_pSize[K3TRACE_ARG_TYPES] = {0, 1, 2, 2, 4, 8, 8, 0, 0, 0, 0, 0, 4, 8, 0};
const char g_pHex[] = "0123456789abcdef";
const char g_pHEX[] = "0123456789ABCDEF";
const char g_szError[] = "Format string error";

// Codes outside the table count as zero bytes, which Read_Value turns into the value 0.
uint32_t Type_Size(uint8_t type)
{
    return type < K3TRACE_ARG_TYPES ? g_pSize[type] : 0;
}

// Cursor state of one Format call: the output (text, size, pos), the argument area (data, length,
// at), the descriptors (args, count, next), the byte order and the digit scratch.
struct sRender
{
    char* text;
    uint64_t size;
    uint64_t pos;
    const uint8_t* data;
    uint64_t length;
    uint64_t at;
    const sK3Trace_Arg* args;
    uint64_t count;
    uint64_t next;
    bool native;
    char* digits;
};

// Descriptors are used strictly in order; a star width or precision takes its own descriptor
// before the conversion's.
bool Take_Desc(sRender& r, sK3Trace_Arg& arg)
{
    if (r.next >= r.count)
    {
        return false;
    }
    arg = r.args[r.next++];
    return true;
}

// The slot of a by-value descriptor; the area must hold all of it.
bool Take_Slot(sRender& r, const sK3Trace_Arg& arg, const uint8_t*& slot)
{
    // Written as a difference so no sum can overflow; at never passes length because every advance
    // is checked first.
    if (arg.size > r.length - r.at)
    {
        return false;
    }
    slot = r.data + r.at;
    r.at += arg.size;
    return true;
}

// The first `bytes` bytes of a slot, zero-extended; or, from a peer of the other byte order, its last bytes.
uint64_t Read_Value(const sRender& r, const uint8_t* slot, uint32_t slot_size, uint32_t bytes)
{
    // bytes is capped by the slot and by 8. In the other byte order the last bytes are read most
    // significant first: with an 8-byte slot and 4 bytes, slot[4..7] are read.
    if (bytes > slot_size)
    {
        bytes = slot_size;
    }
    if (bytes > 8)
    {
        bytes = 8;
    }
    uint64_t value = 0;
    if (!bytes)
    {
        return 0;
    }
    if (r.native)
    {
        memcpy(&value, slot, bytes);
        return value;
    }
    for (uint32_t i = 0; i < bytes; ++i)
    {
        value = (value << 8) | slot[slot_size - bytes + i];
    }
    return value;
}

bool Put(sRender& r, const char* bytes, uint64_t count)
{
    // count must be smaller than the free room, which always leaves a byte for the terminator.
    if (count >= r.size - r.pos)
    {
        return false;
    }
    memcpy(r.text + r.pos, bytes, count);
    r.pos += count;
    return true;
}

// No bounds check is done here; Render_Number checks room for all padding before any call.
void Put_Repeat(sRender& r, char c, uint64_t count)
{
    memset(r.text + r.pos, c, count);
    r.pos += count;
}

// A width or precision taken from the arguments: negative means none, and it never exceeds STAR_MAX.
bool Read_Star(sRender& r, int32_t& value)
{
    sK3Trace_Arg arg;
    const uint8_t* slot = nullptr;
    if (!Take_Desc(r, arg) || !Take_Slot(r, arg, slot))
    {
        return false;
    }
    // At most 4 bytes are read. A 4-byte value is sign-extended, so 0xFFFFFFFF becomes -1 and then
    // 0, and 5000 becomes 1024; shorter values are zero-extended.
    const uint32_t bytes = arg.size < 4 ? arg.size : 4;
    uint64_t raw = Read_Value(r, slot, arg.size, bytes);
    if (bytes == 4)
    {
        raw = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(raw))));
    }
    const int64_t star = static_cast<int64_t>(raw);
    value = star < 0 ? 0 : (star > STAR_MAX ? STAR_MAX : static_cast<int32_t>(star));
    return true;
}

int Render_Number(sRender& r, const CFormatter::sArg& e, int32_t width, int32_t precision, const sK3Trace_Arg& arg,
                  const uint8_t* slot)
{
    uint64_t value = 0;
    // A pointer reads its whole slot, up to 8 bytes, whatever its type code.
    if (e.kind == K3KIND_POINTER)
    {
        value = Read_Value(r, slot, arg.size, 8);
    }
    else
    {
        const uint32_t wanted = Type_Size(arg.type);
        value = Read_Value(r, slot, arg.size, wanted);
        const uint32_t read = wanted < arg.size ? wanted : arg.size;
        const bool signed_type = arg.type == K3TRACE_ARG_CHAR || arg.type == K3TRACE_ARG_INT16 ||
                                 arg.type == K3TRACE_ARG_INT32 || arg.type == K3TRACE_ARG_INT64;
        // Only signed types under a signed conversion are sign-extended: an INT16 slot of 0xFFFF
        // is shifted by 48 and back, giving -1.
        if (e.kind == K3KIND_SIGNED && signed_type && read > 0 && read < 8)
        {
            const unsigned shift = 64 - read * 8;
            value = static_cast<uint64_t>(static_cast<int64_t>(value << shift) >> shift);
        }
    }

    const char* prefix = "";
    uint32_t base = 10;
    const char* table = g_pHEX;
    switch (e.kind)
    {
    case K3KIND_SIGNED:
        if (static_cast<int64_t>(value) < 0)
        {
            // Negation in unsigned arithmetic, so INT64_MIN yields 9223372036854775808 without
            // overflow.
            value = 0 - value;
            prefix = "-";
        }
        else if (e.plus)
        {
            prefix = "+";
        }
        break;
    case K3KIND_HEX:
        base = 16;
        // Only lower-case hex switches tables; every other base, pointers included, uses the
        // upper-case digits.
        table = g_pHex;
        prefix = e.alternate ? "0x" : "";
        break;
    case K3KIND_HEX_UPPER:
        base = 16;
        prefix = e.alternate ? "0x" : "";
        break;
    case K3KIND_OCTAL:
        base = 8;
        prefix = e.alternate ? "0" : "";
        break;
    case K3KIND_BINARY:
        base = 2;
        prefix = e.alternate ? "b" : "";
        break;
    case K3KIND_POINTER:
        base = 16;
        prefix = "0x";
        break;
    default:
        break;
    }

    char* end = r.digits + DIGITS_SIZE;
    char* first = end;
    // The do-while yields at least one digit, so a value of 0 prints "0" whatever the precision.
    do
    {
        *--first = table[value % base];
        value /= base;
    } while (value);

    const uint64_t prefix_length = strlen(prefix);
    const uint64_t digits = static_cast<uint64_t>(end - first);
    const int64_t columns = static_cast<int64_t>(width) - static_cast<int64_t>(prefix_length);
    // For -42 with width 8 and precision 5: digits 2, prefix 1, columns 7, zeros 3, pad 2, giving
    // "  -00042".
    const uint64_t zeros = precision > 0 && static_cast<uint64_t>(precision) > digits ? precision - digits : 0;
    const uint64_t pad = columns > 0 && static_cast<uint64_t>(columns) > digits + zeros
                             ? static_cast<uint64_t>(columns) - digits - zeros
                             : 0;
    // The sign or prefix (two bytes at most) is written into the spare bytes.
    if (r.pos + digits + zeros + pad + NUMBER_SPARE >= r.size)
    {
        // Nothing is written on this path, so the text keeps its earlier content.
        return CFormatter::FORMAT_NO_ROOM;
    }
    const bool zero_fill = e.fill == '0';
    // Zero fill goes between the prefix and the digits; space fill goes before the prefix, or
    // after the digits when left-aligned.
    if (!e.left)
    {
        if (!zero_fill)
        {
            Put_Repeat(r, ' ', pad);
        }
        memcpy(r.text + r.pos, prefix, prefix_length);
        r.pos += prefix_length;
        if (zero_fill)
        {
            Put_Repeat(r, '0', pad);
        }
        Put_Repeat(r, '0', zeros);
        memcpy(r.text + r.pos, first, digits);
        r.pos += digits;
    }
    else
    {
        memcpy(r.text + r.pos, prefix, prefix_length);
        r.pos += prefix_length;
        Put_Repeat(r, '0', zeros);
        if (zero_fill)
        {
            Put_Repeat(r, '0', pad);
        }
        memcpy(r.text + r.pos, first, digits);
        r.pos += digits;
        if (!zero_fill)
        {
            Put_Repeat(r, ' ', pad);
        }
    }
    return 0;
}

// Converts a run of units through an aligned copy: strings inside a record have no alignment of their own.
template <typename Unit, typename Native>
int Convert_Units(sRender& r, const uint8_t* units, uint64_t count,
                  uint32_t (*convert)(const Native*, char*, uint32_t))
{
    // Remembered so a failing chunk rolls pos back and drops the whole string, not just part of
    // it.
    const uint64_t start = r.pos;
    uint64_t done = 0;
    while (done < count)
    {
        // One unit more than a chunk holds, for the terminator the converters need.
        Native chunk[CHUNK_UNITS + 1];
        uint64_t take = count - done < CHUNK_UNITS ? count - done : CHUNK_UNITS;
        for (uint64_t i = 0; i < take; ++i)
        {
            Unit unit;
            memcpy(&unit, units + (done + i) * sizeof(Unit), sizeof(Unit));
            chunk[i] = static_cast<Native>(unit);
        }
        // A surrogate pair must reach the converter whole.
        if (sizeof(Unit) == 2 && take > 1 && done + take < count &&
            (static_cast<uint32_t>(chunk[take - 1]) & 0xFC00u) == 0xD800u)
        {
            // The high surrogate at the end of the chunk is left for the next chunk; take > 1
            // ensures every round still makes progress.
            --take;
        }
        chunk[take] = 0;
        const uint64_t room64 = r.size - r.pos;
        const uint32_t room = room64 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(room64);
        const uint32_t written = convert(chunk, r.text + r.pos, room);
        // The result is also refused when it comes within NUMBER_SPARE bytes of the room; pos then
        // returns to start, so the converted bytes are not kept.
        if (written == CONVERT_FAILED || uint64_t(written) + NUMBER_SPARE >= room)
        {
            r.pos = start;
            return CFormatter::FORMAT_NO_ROOM;
        }
        r.pos += written;
        done += take;
    }
    return 0;
}

// Adapters that give both converters the single signature Convert_Units takes.
uint32_t Convert_Wide(const wchar_t* source, char* target, uint32_t size)
{
    return Convert_UTF32_To_UTF8(source, target, size);
}

uint32_t Convert_Narrow16(const uint16_t* source, char* target, uint32_t size)
{
    return Convert_UTF16_To_UTF8(source, target, size);
}

// Bytes of 8-bit text, stopped STRING_SPARE bytes before the end of the buffer.
int Put_Text(sRender& r, const char* bytes, uint64_t count)
{
    // With size 100, limit is 94; at pos 90 a 10-byte string copies 4 bytes, answers
    // FORMAT_NO_ROOM and the partial text stays.
    const uint64_t limit = r.size > STRING_SPARE ? r.size - STRING_SPARE : 0;
    const uint64_t room = r.pos < limit ? limit - r.pos : 0;
    const uint64_t copied = count < room ? count : room;
    memcpy(r.text + r.pos, bytes, copied);
    r.pos += copied;
    return copied == count ? 0 : CFormatter::FORMAT_NO_ROOM;
}

// Units up to the terminator, which must lie inside the area.
template <typename Unit>
bool Find_End(const sRender& r, uint64_t& units)
{
    // The search starts at the cursor and stops when fewer than sizeof(Unit) bytes are left, so
    // trailing odd bytes are never read; units excludes the terminator.
    units = 0;
    for (uint64_t at = r.at; r.length - at >= sizeof(Unit); at += sizeof(Unit), ++units)
    {
        Unit unit;
        memcpy(&unit, r.data + at, sizeof(Unit));
        if (!unit)
        {
            return true;
        }
    }
    return false;
}

// A string is read from the area right at the cursor with no fixed-size slot, so Format skips
// Take_Slot for it; at moves past the terminator.
int Render_String(sRender& r, const sK3Trace_Arg& arg)
{
    uint64_t units = 0;
    // Not even a terminator is left (the area may also be empty and have no address at all).
    if (r.at >= r.length)
    {
        return CFormatter::FORMAT_BAD_DATA;
    }
    const uint8_t* text = r.data + r.at;
    switch (arg.type)
    {
    case K3TRACE_ARG_STR8_H:
    case K3TRACE_ARG_STR8:
    {
        const void* end = memchr(text, 0, r.length - r.at);
        if (!end)
        {
            return CFormatter::FORMAT_BAD_DATA;
        }
        units = static_cast<uint64_t>(static_cast<const uint8_t*>(end) - text);
        r.at += units + 1;
        return Put_Text(r, reinterpret_cast<const char*>(text), units);
    }
    case K3TRACE_ARG_STR16:
        if (!Find_End<uint16_t>(r, units))
        {
            return CFormatter::FORMAT_BAD_DATA;
        }
        // The advance counts the terminator as well: units + 1 units of 2 bytes.
        r.at += (units + 1) * 2;
        return Convert_Units<uint16_t, uint16_t>(r, text, units, Convert_Narrow16);
    case K3TRACE_ARG_STR32:
        if (!Find_End<uint32_t>(r, units))
        {
            return CFormatter::FORMAT_BAD_DATA;
        }
        r.at += (units + 1) * 4;
        return Convert_Units<uint32_t, wchar_t>(r, text, units, Convert_Wide);
    default:
        return CFormatter::FORMAT_BAD_DATA;
    }
}

int Render_Char(sRender& r, const sK3Trace_Arg& arg, const uint8_t* slot)
{
    // Room is checked before the value is read; CHAR_ROOM bytes are all that any branch below is
    // given.
    if (r.size - r.pos < CHAR_ROOM)
    {
        return CFormatter::FORMAT_NO_ROOM;
    }
    const uint64_t value = Read_Value(r, slot, arg.size, Type_Size(arg.type));
    switch (arg.type)
    {
    case K3TRACE_ARG_CHAR:
        // The low byte is written as it is, with no conversion.
        r.text[r.pos++] = static_cast<char>(value);
        break;
    case K3TRACE_ARG_WCHAR16:
    {
        // A one-unit string; a lone surrogate or other failed conversion writes nothing and still
        // answers 0.
        const uint16_t unit[2] = {static_cast<uint16_t>(value), 0};
        const uint32_t written = Convert_UTF16_To_UTF8(unit, r.text + r.pos, CHAR_ROOM);
        r.pos += written == CONVERT_FAILED ? 0 : written;
        break;
    }
    case K3TRACE_ARG_WCHAR32:
    {
        const wchar_t unit[2] = {static_cast<wchar_t>(value), 0};
        const uint32_t written = Convert_UTF32_To_UTF8(unit, r.text + r.pos, CHAR_ROOM);
        r.pos += written == CONVERT_FAILED ? 0 : written;
        break;
    }
    // Other type codes under a character conversion print nothing.
    default:
        break;
    }
    return 0;
}

// "%f", "%e", "%g" or the same with ".digits" (up to 4 digits): nothing else changes how printf writes them.
void Find_Plain(CFormatter::sArg& e)
{
    // "%f" gives 'f' with 6, "%.3e" gives 'e' with 3, "%.f" gives precision 0; "%10f" and
    // "%.12345f" stay on the bounded print.
    const std::string& c = e.conversion;
    if (c.size() < 2 || c[0] != '%')
    {
        return;
    }
    const char letter = c.back();
    if (letter != 'f' && letter != 'e' && letter != 'g')
    {
        return;
    }
    int32_t precision = 6;
    if (c.size() > 2)
    {
        if (c[1] != '.' || c.size() > 7)
        {
            return;
        }
        precision = 0;
        for (size_t i = 2; i + 1 < c.size(); ++i)
        {
            if (c[i] < '0' || c[i] > '9')
            {
                return;
            }
            precision = precision * 10 + (c[i] - '0');
        }
    }
    e.plain = letter;
    e.plain_precision = precision;
}

int Render_Float(sRender& r, const CFormatter::sArg& e, int32_t width, int32_t precision, const sK3Trace_Arg& arg,
                 const uint8_t* slot)
{
    // The slot of a long double is not read; a fixed text is printed in its place.
    if (arg.type == K3TRACE_ARG_LDOUBLE)
    {
        return Put_Text(r, K3TRACE_UNSUPPORTED_LDOUBLE, sizeof(K3TRACE_UNSUPPORTED_LDOUBLE) - 1);
    }
    const uint64_t room = r.size - r.pos;
    // A written width or precision beyond the room can only fail; the bounded print is spared the work.
    if (static_cast<uint64_t>(e.width > 0 ? e.width : 0) >= room ||
        static_cast<uint64_t>(e.precision > 0 ? e.precision : 0) >= room)
    {
        return CFormatter::FORMAT_NO_ROOM;
    }
    // The slot bits are taken as a double; a slot smaller than 8 bytes fills only the low bytes.
    const uint64_t bits = Read_Value(r, slot, arg.size, 8);
    double value = 0;
    memcpy(&value, &bits, sizeof(value));
    char* out = r.text + r.pos;
    // Infinities and NaNs go through the bounded print even for a plain conversion.
    if (e.plain && std::isfinite(value))
    {
        // The shortest exact route: the same digits printf gives for these conversions, without its parsing.
        const std::chars_format style = e.plain == 'f'   ? std::chars_format::fixed
                                        : e.plain == 'e' ? std::chars_format::scientific
                                                         : std::chars_format::general;
        // The end is room - 1 so a byte remains for the terminator that Format writes.
        const std::to_chars_result done = std::to_chars(out, out + room - 1, value, style, e.plain_precision);
        if (done.ec != std::errc())
        {
            // Terminating at pos hides the partial number; pos itself does not move.
            r.text[r.pos] = 0;
            return CFormatter::FORMAT_NO_ROOM;
        }
        r.pos += static_cast<uint64_t>(done.ptr - out);
        return 0;
    }
    const char* conversion = e.conversion.c_str();
    int written = 0;
    // Star values are passed only where the conversion holds a star (field -1), width before
    // precision, in the order the conversion text expects them.
    if (e.width < 0 && e.precision < 0)
    {
        written = PSPrint(out, room, conversion, width, precision, value);
    }
    else if (e.width < 0)
    {
        written = PSPrint(out, room, conversion, width, value);
    }
    else if (e.precision < 0)
    {
        written = PSPrint(out, room, conversion, precision, value);
    }
    else
    {
        written = PSPrint(out, room, conversion, value);
    }
    // An answer of room or more means the bounded print truncated.
    if (written <= 0 || static_cast<uint64_t>(written) >= room)
    {
        r.text[r.pos] = 0;
        return CFormatter::FORMAT_NO_ROOM;
    }
    r.pos += static_cast<uint64_t>(written);
    return 0;
}
} // namespace

CFormatter::sBuffer* CFormatter::sBuffer::Create()
{
    // Returns null when either allocation fails, freeing the data when only the object fails.
    char* data = new (std::nothrow) char[DIGITS_SIZE];
    if (!data)
    {
        return nullptr;
    }
    sBuffer* buffer = new (std::nothrow) sBuffer(data, DIGITS_SIZE);
    if (!buffer)
    {
        delete[] data;
    }
    return buffer;
}

int32_t CFormatter::sBuffer::Add_Ref()
{
    return ++m_iRefs;
}

int32_t CFormatter::sBuffer::Release()
{
    // The holder whose release takes the count to zero deletes the buffer; no holder may use it
    // afterwards.
    const int32_t refs = --m_iRefs;
    if (refs == 0)
    {
        delete this;
    }
    return refs;
}

CFormatter::sBuffer::~sBuffer()
{
    delete[] m_pData;
}

// Without args the count becomes 0, so a format that needs any argument is marked as an error.
CFormatter::CFormatter(const char* format, const sK3Trace_Arg* args, uint64_t count, sBuffer* buffer)
    : m_pBuffer(buffer)
    , m_pArgs(args)
    , m_qwCount(args ? count : 0)
{
    // A given buffer gains a reference; a new one starts at one reference. If Create fails the
    // buffer stays null and Format answers FORMAT_BAD_DATA.
    if (m_pBuffer)
    {
        m_pBuffer->Add_Ref();
    }
    else
    {
        m_pBuffer = sBuffer::Create();
    }

    // expected sums the descriptors each conversion needs, its star ones included, for comparison
    // with the count.
    uint64_t expected = 0;
    // Text gathers into the open element and each conversion closes it: "a%db" gives a signed
    // element with literal "a", then a text element with literal "b".
    sArg* element = Add_Element();
    CFormat_Parser parser(format);
    const char* text = nullptr;
    size_t length = 0;
    sK3Conversion c;
    for (CFormat_Parser::eToken token; (token = parser.Next(text, length, c)) != CFormat_Parser::eEnd;)
    {
        if (token == CFormat_Parser::eText)
        {
            element->literal.append(text, length);
            continue;
        }
        element->left = c.left;
        element->plus = c.plus;
        element->alternate = c.alternate || c.Kind() == K3KIND_POINTER;
        element->fill = c.zero ? '0' : ' ';
        element->prefix = c.prefix;
        element->kind = c.Kind();
        element->width = c.width;
        element->precision = c.precision;
        if (element->kind == K3KIND_FLOAT)
        {
            // The modifier is dropped: the slot always holds a double, and some modifiers mean other things
            // to the bounded print. The grouping flag is dropped too (it is ignored for every conversion).
            for (const char* at = c.start; at < c.start + c.length; ++at)
            {
                // The length modifier is skipped by its address range inside the conversion text.
                if (c.prefix_text && at >= c.prefix_text && at < c.prefix_text + c.prefix_length)
                {
                    continue;
                }
                if (*at != '\'')
                {
                    element->conversion.push_back(*at);
                }
            }
            Find_Plain(*element);
        }
        if (c.overflow)
        {
            m_dwError = 1;
        }
        expected += c.Arguments();
        element = Add_Element();
    }
    // The last element is marked as text so Format prints its literal and takes no descriptor for
    // it.
    element->kind = K3KIND_TEXT;

    if (expected != m_qwCount)
    {
        m_dwError = 1;
    }
}

CFormatter::~CFormatter()
{
    // Unlink iteratively: a long format must not recurse once per element.
    std::unique_ptr<sArg> element = std::move(m_pFirst);
    while (element)
    {
        element = std::move(element->next);
    }
    // Only this formatter's reference is dropped; other formatters of the channel keep the buffer.
    if (m_pBuffer)
    {
        m_pBuffer->Release();
    }
}

CFormatter::sArg* CFormatter::Add_Element()
{
    // Appends behind m_pLast, or at the head while the list is empty.
    std::unique_ptr<sArg>& slot = m_pLast ? m_pLast->next : m_pFirst;
    slot = std::make_unique<sArg>();
    m_pLast = slot.get();
    return m_pLast;
}

int CFormatter::Format(char* text, uint64_t size, const uint8_t* data, uint64_t length) const
{
    if (!text || !size)
    {
        return FORMAT_NO_ROOM;
    }
    if (m_dwError)
    {
        // With a format error the area is not read at all.
        return PSPrint(text, size, "%s", g_szError);
    }
    // Lengths are answered as int.
    if (size > INT32_MAX)
    {
        size = INT32_MAX;
    }
    // A null area is accepted only with length 0; then any conversion that reads data answers
    // FORMAT_BAD_DATA.
    if (!m_pBuffer || (!data && length))
    {
        text[0] = 0;
        return FORMAT_BAD_DATA;
    }

    sRender r = {text, size, 0, data, length, 0, m_pArgs, m_qwCount, 0, m_dwNative != 0, m_pBuffer->Data()};
    int result = 0;
    for (const sArg* e = m_pFirst.get(); e && result == 0; e = e->next.get())
    {
        if (!e->literal.empty() && !Put(r, e->literal.data(), e->literal.size()))
        {
            result = FORMAT_NO_ROOM;
            break;
        }
        if (e->kind == K3KIND_TEXT)
        {
            continue;
        }
        int32_t width = e->width;
        int32_t precision = e->precision;
        // Star width comes before star precision, and both come before the conversion's own
        // descriptor.
        if ((width < 0 && !Read_Star(r, width)) || (precision < 0 && !Read_Star(r, precision)))
        {
            result = FORMAT_BAD_DATA;
            break;
        }
        sK3Trace_Arg arg;
        if (!Take_Desc(r, arg))
        {
            result = FORMAT_BAD_DATA;
            break;
        }
        if (e->kind == K3KIND_STRING)
        {
            result = Render_String(r, arg);
            // A failing string sets result, so the loop test ends the loop.
            continue;
        }
        const uint8_t* slot = nullptr;
        if (!Take_Slot(r, arg, slot))
        {
            result = FORMAT_BAD_DATA;
            break;
        }
        switch (e->kind)
        {
        case K3KIND_FLOAT:
            result = Render_Float(r, *e, width, precision, arg, slot);
            break;
        case K3KIND_CHAR:
            result = Render_Char(r, arg, slot);
            break;
        default:
            result = Render_Number(r, *e, width, precision, arg, slot);
            break;
        }
    }

    if (r.pos < size)
    {
        text[r.pos] = 0;
    }
    // On success the answer is pos, the length without the terminator.
    return result ? result : static_cast<int>(r.pos);
}
