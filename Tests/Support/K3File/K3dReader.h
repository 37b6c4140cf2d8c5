// Reads a ".k3d" log file the way a program outside the writing process would: the 1044-byte header, then
// back-to-back sink frames, each holding channel records; trace channels are decoded far enough to prove that
// every data record can be turned back into its call (its description is in the same file, its arguments fit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace K3Test
{

struct sK3dHeader
{
    uint64_t magic = 0;
    uint32_t processId = 0;
    uint32_t startTimeHigh = 0;
    uint32_t startTimeLow = 0;
    std::string processName; // UTF-8
    std::string hostName;    // UTF-8
};

struct sK3dRecord
{
    uint32_t channel = 0;
    uint32_t type = 0; // 0 trace, 2 telemetry
    uint32_t subtype = 0;
    size_t offset = 0; // in the file
    uint32_t size = 0; // header included
};

struct sK3dFrame
{
    uint32_t channel = 0;
    size_t offset = 0;
    uint32_t size = 0; // header included
};

// One decoded trace call.
struct sK3dTrace
{
    uint32_t channel = 0;
    uint16_t descriptionId = 0;
    uint8_t level = 0;
    uint32_t threadId = 0;
    uint32_t sequence = 0;
    uint64_t timer = 0;
    uint16_t moduleId = 0;
    std::string format;               // UTF-8
    std::vector<std::string> strings; // string arguments in order, UTF-8
    std::vector<uint64_t> values;     // by-value arguments in order
};

class CK3dReader
{
public:
    // Reads and checks the whole file; false with a reason in Error() when it is not a well-formed ".k3d" file.
    // A file whose writer died may end inside a frame: allowTruncated accepts that (Truncated() tells).
    bool Load(const std::string& path, bool allowTruncated = false);

    const std::string& Error() const { return m_error; }
    const sK3dHeader& Header() const { return m_header; }
    const std::vector<sK3dFrame>& Frames() const { return m_frames; }
    const std::vector<sK3dRecord>& Records() const { return m_records; }
    const std::vector<sK3dTrace>& Traces() const { return m_traces; }
    uint64_t File_Size() const { return m_bytes.size(); }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    uint64_t Frame_Bytes() const { return m_frameBytes; }
    bool Truncated() const { return m_truncated; }
    // Records of one channel in file order.
    std::vector<sK3dRecord> Channel_Records(uint32_t channel) const;
    // Trace channel names (from their info records) by channel slot.
    const std::map<uint32_t, std::string>& Channel_Names() const { return m_names; }

private:
    struct sDescription
    {
        std::string format;
        std::vector<std::pair<uint8_t, uint8_t>> args; // code, size
    };
    struct sChannel
    {
        bool info = false;
        std::map<uint16_t, sDescription> descriptions;
    };

    bool Fail(const std::string& reason);
    bool Decode_Trace(const sK3dRecord& record);
    uint32_t U32(size_t offset) const;
    uint16_t U16(size_t offset) const;
    uint64_t U64(size_t offset) const;

    std::vector<uint8_t> m_bytes;
    std::string m_error;
    sK3dHeader m_header;
    std::vector<sK3dFrame> m_frames;
    std::vector<sK3dRecord> m_records;
    std::vector<sK3dTrace> m_traces;
    std::map<uint32_t, sChannel> m_channels;
    std::map<uint32_t, std::string> m_names;
    uint64_t m_frameBytes = 0;
    bool m_truncated = false;
};

// The ".k3d" files of a folder in name order, which is the order the sink made them; a foreign "notes.k3d" is
// left out.
std::vector<std::string> Log_Files(const std::string& folder);

// UTF-16 units (stopping at a 0 unit or the count) as UTF-8, for names in headers and records.
std::string Utf16_To_Utf8(const uint16_t* units, size_t count);

} // namespace K3Test
