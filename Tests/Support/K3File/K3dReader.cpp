// Test-side ".k3d" reader (see K3dReader.h).
#include "Support/K3File/K3dReader.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace K3Test
{

namespace
{

// 20 bytes of fixed fields (8-byte magic, process id, two start-time words) followed by two names
// of 256 UTF-16 units: 20 + 1024 = 1044.
constexpr size_t kHeaderSize = 1044;
constexpr uint64_t kMagic = 0x45D2AC71ECF32CA6ull;

// The code point's range picks 1 to 4 bytes; e.g. U+00E9 gives 0xC3 0xA9.
void Append_Utf8(std::string* out, uint32_t cp)
{
    if (cp < 0x80)
    {
        out->push_back(static_cast<char>(cp));
    }
    else if (cp < 0x800)
    {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else
    {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Fixed sizes of the trace records that have one; 0 for variable ones, -1 for subtypes a writer never produces.
int Trace_Record_Size(uint32_t subtype)
{
    switch (subtype)
    {
    case 0: return 164;
    case 1: return 0;
    case 2: return 0;
    case 3: return 10;
    case 4: return 4;
    case 5: return 64;
    case 6: return 16;
    case 7: return 64;
    case 9: return 8;
    default: return -1;
    }
}

} // namespace

// A high surrogate followed by a low one becomes one code point, e.g. 0xD83D 0xDE00 gives 0x1F600;
// every other unit, unpaired surrogates included, is encoded as it stands.
std::string Utf16_To_Utf8(const uint16_t* units, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count && units[i] != 0; ++i)
    {
        uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
        {
            u = (((u & 0x3FF) << 10) | (units[i + 1] & 0x3FF)) + 0x10000;
            ++i;
        }
        Append_Utf8(&out, u);
    }
    return out;
}

// There is no bounds check here: the offset plus the value's size must lie inside m_bytes. memcpy
// reads in host byte order at any alignment.
uint32_t CK3dReader::U32(size_t offset) const
{
    uint32_t v = 0;
    std::memcpy(&v, m_bytes.data() + offset, sizeof(v));
    return v;
}

uint16_t CK3dReader::U16(size_t offset) const
{
    uint16_t v = 0;
    std::memcpy(&v, m_bytes.data() + offset, sizeof(v));
    return v;
}

uint64_t CK3dReader::U64(size_t offset) const
{
    uint64_t v = 0;
    std::memcpy(&v, m_bytes.data() + offset, sizeof(v));
    return v;
}

// Keeps only the latest reason and returns false, so a caller can return Fail(...) directly.
bool CK3dReader::Fail(const std::string& reason)
{
    m_error = reason;
    return false;
}

std::vector<sK3dRecord> CK3dReader::Channel_Records(uint32_t channel) const
{
    std::vector<sK3dRecord> out;
    for (const sK3dRecord& r : m_records)
    {
        if (r.channel == channel)
        {
            out.push_back(r);
        }
    }
    return out;
}

bool CK3dReader::Load(const std::string& path, bool allowTruncated)
{
    *this = CK3dReader();
    // The object was reset just above, so nothing from an earlier Load (frames, records, names,
    // error or truncation) carries over.
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return Fail("cannot open " + path);
    }
    in.seekg(0, std::ios::end);
    std::streamoff length = in.tellg();
    in.seekg(0, std::ios::beg);
    // A failed tellg returns -1, which leaves the buffer empty; the header check below then fails.
    m_bytes.resize(length > 0 ? static_cast<size_t>(length) : 0u);
    if (!m_bytes.empty() && !in.read(reinterpret_cast<char*>(m_bytes.data()), length))
    {
        return Fail("cannot read " + path);
    }
    if (m_bytes.size() < kHeaderSize)
    {
        return Fail("shorter than the header: " + std::to_string(m_bytes.size()));
    }
    m_header.magic = U64(0);
    m_header.processId = U32(8);
    m_header.startTimeHigh = U32(12);
    m_header.startTimeLow = U32(16);
    // Both names are copied as one block of 512 units from offset 20, and each must have a 0 unit
    // in its last slot (units 255 and 511).
    uint16_t names[512];
    std::memcpy(names, m_bytes.data() + 20, sizeof(names));
    if (names[255] != 0 || names[511] != 0)
    {
        return Fail("name without terminator");
    }
    m_header.processName = Utf16_To_Utf8(names, 256);
    m_header.hostName = Utf16_To_Utf8(names + 256, 256);
    // The magic is tested after the names, so a file that fails both checks is reported as a name
    // error.
    if (m_header.magic != kMagic)
    {
        return Fail("bad magic");
    }

    size_t pos = kHeaderSize;
    while (pos < m_bytes.size())
    {
        // Fewer than 4 remaining bytes cannot hold a frame word; this marks the file truncated
        // instead of failing.
        if (m_bytes.size() - pos < 4)
        {
            m_truncated = true;
            break;
        }
        uint32_t word = U32(pos);
        sK3dFrame frame;
        frame.offset = pos;
        // The low 27 bits give the frame size, including its 4-byte word, and the high 5 bits the
        // channel; e.g. 0x18000010 is a 16-byte frame on channel 3.
        frame.size = word & 0x7FFFFFF;
        frame.channel = word >> 27;
        if (frame.size < 8)
        {
            return Fail("frame too small at " + std::to_string(pos));
        }
        // A frame that runs past the end of the file only marks truncation, while a size under 8
        // fails at once.
        if (frame.size > m_bytes.size() - pos)
        {
            m_truncated = true;
            break;
        }
        m_frames.push_back(frame);
        m_frameBytes += frame.size;
        size_t end = pos + frame.size;
        // Records start right after the frame word and must tile the frame exactly up to end.
        size_t at = pos + 4;
        while (at < end)
        {
            if (end - at < 4)
            {
                return Fail("record header cut by the frame end at " + std::to_string(at));
            }
            uint32_t head = U32(at);
            sK3dRecord record;
            record.channel = frame.channel;
            // Record word: type in bits 0-4, subtype in bits 5-9, size including the word in bits
            // 10-31; the size must be at least 4 and fit in what is left of the frame.
            record.type = head & 0x1F;
            record.subtype = (head >> 5) & 0x1F;
            record.size = head >> 10;
            record.offset = at;
            if (record.size < 4 || record.size > end - at)
            {
                return Fail("record size " + std::to_string(record.size) + " does not fit its frame at " +
                            std::to_string(at));
            }
            // Type 0 is decoded, type 2 is kept undecoded, and any other type fails the load.
            if (record.type == 0)
            {
                if (!Decode_Trace(record))
                {
                    return false;
                }
            }
            else if (record.type != 2)
            {
                return Fail("unknown record type " + std::to_string(record.type));
            }
            m_records.push_back(record);
            at += record.size;
        }
        pos = end;
    }
    // Truncation is found during the scan but judged only here; with allowTruncated the frames and
    // records before the cut are returned with true.
    if (m_truncated && !allowTruncated)
    {
        return Fail("file ends inside a frame");
    }
    return true;
}

bool CK3dReader::Decode_Trace(const sK3dRecord& record)
{
    // 0 means variable size, which the subtype's own checks below handle; a positive size must
    // match exactly.
    int fixed = Trace_Record_Size(record.subtype);
    if (fixed < 0)
    {
        return Fail("unknown trace subtype " + std::to_string(record.subtype));
    }
    if (fixed > 0 && record.size != static_cast<uint32_t>(fixed))
    {
        return Fail("trace subtype " + std::to_string(record.subtype) + " with size " + std::to_string(record.size));
    }
    // operator[] creates channel state when a channel is first seen, so a non-info record on a new
    // channel fails the info check below.
    sChannel& channel = m_channels[record.channel];
    const size_t base = record.offset;
    const size_t end = base + record.size;
    // The 64-unit name starts 36 bytes in, and 36 + 128 = 164 ends exactly at the fixed record
    // size. A repeated info record replaces the name.
    if (record.subtype == 0)
    {
        channel.info = true;
        uint16_t name[64];
        std::memcpy(name, m_bytes.data() + base + 36, sizeof(name));
        m_names[record.channel] = Utf16_To_Utf8(name, 64);
        return true;
    }
    if (!channel.info)
    {
        return Fail("trace record before its channel's info record on channel " + std::to_string(record.channel));
    }
    // Description layout: id at byte 4, argument count at byte 10, then count (code, size) byte
    // pairs from byte 12, a 0-ended UTF-16 format, then two 0-ended byte strings that are skipped;
    // nothing may follow.
    if (record.subtype == 1)
    {
        if (record.size < 12)
        {
            return Fail("description too small");
        }
        uint16_t id = U16(base + 4);
        uint16_t count = U16(base + 10);
        size_t at = base + 12;
        // The product is computed in size_t, so a count of 65535 cannot wrap.
        if (static_cast<size_t>(count) * 2 > end - at)
        {
            return Fail("description descriptors overrun");
        }
        sDescription description;
        for (uint16_t i = 0; i < count; ++i)
        {
            description.args.emplace_back(m_bytes[at], m_bytes[at + 1]);
            at += 2;
        }
        std::vector<uint16_t> units;
        for (;;)
        {
            if (end - at < 2)
            {
                return Fail("description format without terminator");
            }
            uint16_t u = U16(at);
            at += 2;
            if (u == 0)
            {
                break;
            }
            units.push_back(u);
        }
        description.format = Utf16_To_Utf8(units.data(), units.size());
        for (int text = 0; text < 2; ++text)
        { // file, then function
            const void* zero = std::memchr(m_bytes.data() + at, 0, end - at);
            if (!zero)
            {
                return Fail("description text without terminator");
            }
            at = static_cast<size_t>(static_cast<const uint8_t*>(zero) - m_bytes.data()) + 1;
        }
        if (at != end)
        {
            return Fail("description with trailing bytes");
        }
        // A later description with the same id replaces the earlier one.
        channel.descriptions[id] = description;
        return true;
    }
    // The other known subtypes (3 to 7 and 9) have passed their size check and are otherwise
    // skipped.
    if (record.subtype != 2)
    {
        return true;
    }
    // Data layout: description id at byte 4, level at 6, thread at 8, sequence at 12, timer at 16,
    // arguments from 24, then a trailer of at least 1 byte, so the minimum is 25.
    if (record.size < 25)
    {
        return Fail("data record too small");
    }
    sK3dTrace trace;
    trace.channel = record.channel;
    trace.descriptionId = U16(base + 4);
    trace.level = m_bytes[base + 6];
    trace.threadId = U32(base + 8);
    trace.sequence = U32(base + 12);
    trace.timer = U64(base + 16);
    auto found = channel.descriptions.find(trace.descriptionId);
    if (found == channel.descriptions.end())
    {
        return Fail("data record of description " + std::to_string(trace.descriptionId) +
                    " that this file does not describe");
    }
    // A last byte of 0 means a 1-byte trailer. A last byte of 1 means a 4-byte trailer: the module
    // id in its first two bytes, then a 0 byte, then the flag.
    uint8_t extensions = m_bytes[end - 1];
    size_t trailer = 1;
    if (extensions == 1)
    {
        trailer = 4;
        if (m_bytes[end - 2] != 0)
        {
            return Fail("unknown trailer extension");
        }
        trace.moduleId = U16(end - 4);
    }
    else if (extensions != 0)
    {
        return Fail("bad trailer");
    }
    // With a 4-byte trailer the record needs at least 28 bytes.
    if (record.size < 24 + trailer)
    {
        return Fail("data record too small for its trailer");
    }
    trace.format = found->second.format;
    size_t at = base + 24;
    const size_t argsEnd = end - trailer;
    for (const auto& arg : found->second.args)
    {
        // Descriptor size 8 means an 8-byte by-value argument. Any other size is a 0-ended string
        // whose units are 4 bytes for code 11, 2 for code 8 and 1 otherwise.
        if (arg.second == 8)
        {
            if (argsEnd - at < 8)
            {
                return Fail("argument overruns the data record");
            }
            trace.values.push_back(U64(at));
            at += 8;
            continue;
        }
        size_t unit = arg.first == 11 ? 4 : (arg.first == 8 ? 2 : 1);
        std::string text;
        for (;;)
        {
            if (argsEnd - at < unit)
            {
                return Fail("string argument without terminator");
            }
            uint32_t cp = 0;
            // cp starts at 0 and only its first unit bytes are filled, so a 0 unit of any width
            // ends the string; 1-byte units are kept as raw bytes, and wider ones are encoded as
            // UTF-8.
            std::memcpy(&cp, m_bytes.data() + at, unit);
            at += unit;
            if (cp == 0)
            {
                break;
            }
            if (unit == 1)
            {
                text.push_back(static_cast<char>(cp));
            }
            else
            {
                Append_Utf8(&text, cp);
            }
        }
        trace.strings.push_back(text);
    }
    // The arguments must end exactly where the trailer begins.
    if (at != argsEnd)
    {
        return Fail("data record arguments do not fill it");
    }
    m_traces.push_back(trace);
    return true;
}

std::vector<std::string> Log_Files(const std::string& folder)
{
    std::vector<std::string> files;
    // directory_iterator throws filesystem_error for a folder it cannot open, and its order is
    // unspecified, hence the sort below.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && entry.path().extension() == ".k3d" && name != "notes.k3d")
        {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace K3Test
