/*
 * Drives a format through CK3Trace_Desc::Create and CK3Trace_Encoder as a trace call would,
 * keeping the description record, block list and argument area in an sEncoded. Rendering then
 * decodes that record with a reader of its own and builds a CFormatter from the decoded
 * descriptors and format. This checks the record's bytes rather than the description object.
 * Render_Into controls buffer and area sizes exactly for bounds tests, and Render turns failures
 * into texts that cannot match. C_Print supplies the C library's reference output.
 */
#include "FormatTestSupport.h"

#include "Formatter.h"
#include "K3Trace_Desc.h"
#include "K3Trace_Encoder.h"
#include "MemoryManager.h"
#include "Shared/Text.h"

#include <cstring>
#include <memory>

namespace
{
// Reads a T from `at` in native order. When the bytes run past the end it returns a zero value, so
// a short record yields zeros instead of a read out of range.
template <typename T>
T Get(const std::vector<uint8_t>& bytes, size_t at)
{
    T value{};
    if (at + sizeof(T) <= bytes.size())
    {
        memcpy(&value, bytes.data() + at, sizeof(T));
    }
    return value;
}

// Creates a description of `format` in a local memory manager and copies out its record and block
// list. It then stages the va_list into one 64-bit slot per descriptor and asks Build for the area
// within `room`. `initialized` and `built` report how far it got.
sEncoded Encode_List(uint32_t room, const char* format, va_list list)
{
    sEncoded encoded;
    CMemoryManager memory(10240, 0x0FFFFFFF);
    const uint64_t key[3] = {0x1111, 0x2222, 0x3333};
    CK3Trace_Desc* desc = CK3Trace_Desc::Create(memory, 1025, 42, 3, "src/file.cpp", "Function", format, key);
    if (!desc || !desc->Is_Initialized())
    {
        return encoded;
    }
    encoded.initialized = true;
    uint32_t size = 0;
    const uint8_t* record = desc->Get_Buffer(&size);
    encoded.record.assign(record, record + size);
    uint32_t block_count = 0;
    const int32_t* blocks = desc->Get_Blocks(&block_count);
    encoded.blocks.assign(blocks, blocks + block_count);

    uint32_t count = 0;
    const sK3Trace_Arg* args = desc->Get_Arguments(count);
    // One slot more than the descriptors keeps the vector non-empty when the format takes no
    // arguments.
    std::vector<uint64_t> slots(count + 1);
    CK3Trace_Encoder::Stage(args, count, list, slots.data());

    std::vector<sK3C_Data_Chunk> pieces(CK3Trace_Encoder::Max_Pieces(block_count) + 1);
    uint32_t piece_count = 0;
    uint32_t bytes = 0;
    encoded.built = CK3Trace_Encoder::Build(*desc, slots.data(), room, pieces.data(), piece_count, bytes);
    if (!encoded.built)
    {
        return encoded;
    }
    for (uint32_t i = 0; i < piece_count; ++i)
    {
        const uint8_t* data = static_cast<const uint8_t*>(pieces[i].pData);
        encoded.area.insert(encoded.area.end(), data, data + pieces[i].uSize);
    }
    // A Build whose pieces do not add up to its reported byte count counts as not built, so tests
    // see the mismatch.
    if (encoded.area.size() != bytes)
    {
        encoded.built = false;
    }
    return encoded;
}
} // namespace

// Accepts a record only when all of these hold: the header's low 5 bits are zero, the next 5 bits
// hold K3TRACE_SUBTYPE_FORMAT, and the remaining 22 bits equal the record's size. The UTF-16
// format must end in a zero unit, and the file and function names must be terminated, with the
// function's terminator as the last byte. Otherwise `valid` stays false, with whatever fields were
// read so far.
sDecoded_Desc Decode_Desc(const std::vector<uint8_t>& record)
{
    sDecoded_Desc d;
    if (record.size() < K3TRACE_FORMAT_HEAD)
    {
        return d;
    }
    d.header = Get<uint32_t>(record, 0);
    if ((d.header & 0x1F) != 0 || ((d.header >> 5) & 0x1F) != K3TRACE_SUBTYPE_FORMAT ||
        (d.header >> 10) != record.size())
    {
        return d;
    }
    d.id = Get<uint16_t>(record, 4);
    d.line = Get<uint16_t>(record, 6);
    d.module = Get<uint16_t>(record, 8);
    const uint16_t count = Get<uint16_t>(record, 10);
    size_t at = K3TRACE_FORMAT_HEAD;
    for (uint16_t i = 0; i < count; ++i, at += 2)
    {
        d.args.push_back({record[at], record[at + 1]});
    }
    for (;; at += 2)
    {
        if (at + 2 > record.size())
        {
            return d;
        }
        const uint16_t unit = Get<uint16_t>(record, at);
        if (!unit)
        {
            at += 2;
            break;
        }
        d.units.push_back(unit);
    }
    std::vector<uint16_t> source(d.units);
    source.push_back(0);
    // Three UTF-8 bytes per UTF-16 unit is enough: a single unit encodes to at most 3 bytes, and a
    // surrogate pair to 4.
    std::vector<char> utf8(source.size() * 3 + 1);
    const uint32_t length = Convert_UTF16_To_UTF8(source.data(), utf8.data(), static_cast<uint32_t>(utf8.size()));
    d.format.assign(utf8.data(), length);

    const uint8_t* file = record.data() + at;
    const void* file_end = memchr(file, 0, record.size() - at);
    if (!file_end)
    {
        return d;
    }
    d.file.assign(reinterpret_cast<const char*>(file));
    at += d.file.size() + 1;
    const void* function_end = memchr(record.data() + at, 0, record.size() - at);
    // The function name must end exactly at the record's last byte, so any trailing bytes make the
    // record invalid.
    if (!function_end || at + strlen(reinterpret_cast<const char*>(record.data() + at)) + 1 != record.size())
    {
        return d;
    }
    d.function.assign(reinterpret_cast<const char*>(record.data() + at));
    d.valid = true;
    return d;
}

// Same as Encode_List's description step, without staging or building and with no key.
sEncoded Describe(const char* format)
{
    sEncoded encoded;
    CMemoryManager memory(10240, 0x0FFFFFFF);
    CK3Trace_Desc* desc = CK3Trace_Desc::Create(memory, 1025, 42, 3, "src/file.cpp", "Function", format, nullptr);
    if (!desc || !desc->Is_Initialized())
    {
        return encoded;
    }
    encoded.initialized = true;
    uint32_t size = 0;
    const uint8_t* record = desc->Get_Buffer(&size);
    encoded.record.assign(record, record + size);
    uint32_t block_count = 0;
    const int32_t* blocks = desc->Get_Blocks(&block_count);
    encoded.blocks.assign(blocks, blocks + block_count);
    return encoded;
}

sEncoded Encode_Room(uint32_t room, const char* format, ...)
{
    va_list list;
    va_start(list, format);
    sEncoded encoded = Encode_List(room, format, list);
    va_end(list);
    return encoded;
}

sEncoded Encode(const char* format, ...)
{
    va_list list;
    va_start(list, format);
    sEncoded encoded = Encode_List(CK3Trace_Encoder::Room(1), format, list);
    va_end(list);
    return encoded;
}

// Returns -100 for a record that does not decode. The area copy and the output buffer are heap
// blocks of exactly `length` and `size` bytes, or one byte when zero so the pointers stay valid.
// The output is first filled with a non-zero byte, so only a terminator the formatter wrote ends
// the text.
int Render_Into(const sEncoded& encoded, uint64_t size, uint64_t length, std::string& text)
{
    const sDecoded_Desc desc = Decode_Desc(encoded.record);
    if (!desc.valid)
    {
        return -100;
    }
    CFormatter formatter(desc.format.c_str(), desc.args.data(), desc.args.size(), nullptr);
    std::unique_ptr<uint8_t[]> area(new uint8_t[length ? length : 1]);
    if (length)
    {
        memcpy(area.get(), encoded.area.data(), length);
    }
    std::unique_ptr<char[]> out(new char[size ? size : 1]);
    memset(out.get(), 0x55, size ? size : 1);
    const int result = formatter.Format(out.get(), size, area.get(), length);
    text.clear();
    if (size)
    {
        const void* end = memchr(out.get(), 0, size);
        // Without a terminator in the buffer the text becomes "<unterminated>", which no expected
        // text equals.
        text.assign(out.get(), end ? static_cast<const char*>(end) - out.get() : size);
        if (!end)
        {
            text = "<unterminated>";
        }
    }
    return result;
}

// Turns failures into texts that cannot match an expectation. A negative result becomes "<error
// N>", and a result that differs from the terminated text's length becomes "<length N for M>".
std::string Render(const sEncoded& encoded, uint64_t size)
{
    std::string text;
    const int result = Render_Into(encoded, size, encoded.area.size(), text);
    if (result < 0)
    {
        return "<error " + std::to_string(result) + ">";
    }
    if (static_cast<size_t>(result) != text.size())
    {
        return "<length " + std::to_string(result) + " for " + std::to_string(text.size()) + ">";
    }
    return text;
}

// vsnprintf output longer than 4095 characters is cut to fit the stack buffer.
std::string C_Print(const char* format, ...)
{
    char text[4096];
    va_list list;
    va_start(list, format);
    vsnprintf(text, sizeof(text), format, list);
    va_end(list);
    return text;
}
