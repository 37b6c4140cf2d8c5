// The test-side ".k3d" reader accepts a well-formed trace stream and refuses every kind of damage, so the file sink
// tests that rely on it cannot pass on a broken file.
#include "Support/K3File/K3dReader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Appends the value lowest byte first, so 0x01020304 becomes 04 03 02 01, the order every field of
// the stream is read in.
void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
    {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// The low half goes first, so the whole 64-bit value is little-endian too.
void Put64(std::vector<uint8_t>& out, uint64_t v)
{
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}

// Sets the record header of a record that starts at `at` and runs to the end of out.
void Close_Record(std::vector<uint8_t>& out, size_t at, uint32_t subtype)
{
    // The size counts the 4-byte header itself and sits from bit 10 up, with the subtype from bit
    // 5; the low five bits stay zero, and the "unknown record type" case ORs 5 into them. An info
    // record of 164 bytes gets 164 << 10.
    uint32_t header = (subtype << 5) | (static_cast<uint32_t>(out.size() - at) << 10);
    std::memcpy(out.data() + at, &header, 4);
}

// The header is 8 + 4 + 4 + 4 + 512 * 2 = 1044 bytes, so the first frame word lies at offset 1044,
// which the damage cases below rely on.
std::vector<uint8_t> Header()
{
    std::vector<uint8_t> out;
    Put64(out, 0x45D2AC71ECF32CA6ull);
    // The process id that the decode test expects back as 1234.
    Put32(out, 1234);
    Put32(out, 0x01DC0000);
    Put32(out, 0x89ABCDEF);
    // Two fields of 256 UTF-16 units, the process name and then the host name, each padded with
    // zeros.
    std::vector<uint16_t> names(512, 0);
    const char* process = "demo";
    const char* host = "box";
    // Each character is widened to one 16-bit unit, which gives the right unit only for ASCII text
    // such as these names.
    for (size_t i = 0; process[i]; ++i)
    {
        names[i] = static_cast<uint16_t>(process[i]);
    }
    for (size_t i = 0; host[i]; ++i)
    {
        names[256 + i] = static_cast<uint16_t>(host[i]);
    }
    for (uint16_t unit : names)
    {
        Put16(out, unit);
    }
    return out;
}

// One frame of channel 3: info, description 1025 "%s=%d" with a string and a number, one data record.
std::vector<uint8_t> Trace_Frame(uint16_t described, uint16_t used)
{
    // Info record (subtype 0): header word, four 64-bit fields and a 64-unit channel name "Logs",
    // 4 + 32 + 128 = 164 bytes.
    std::vector<uint8_t> body;
    size_t at = body.size();
    Put32(body, 0);
    Put64(body, 0);
    Put64(body, 0);
    Put64(body, 10000000);
    Put64(body, 12);
    for (int i = 0; i < 64; ++i)
    {
        Put16(body, i < 4 ? static_cast<uint16_t>("Logs"[i]) : 0);
    }
    Close_Record(body, at, 0);

    // Description record (subtype 1), 38 bytes, whose id is `described`; the data record below
    // names its description by `used`.
    at = body.size();
    Put32(body, 0);
    Put16(body, described);
    Put16(body, 42);
    Put16(body, 0);
    Put16(body, 2);
    body.push_back(10);
    body.push_back(0);
    body.push_back(5);
    body.push_back(8);
    for (char c : std::string("%s=%d"))
    {
        Put16(body, static_cast<uint16_t>(c));
    }
    Put16(body, 0);
    for (char c : std::string("main.cpp"))
    {
        body.push_back(static_cast<uint8_t>(c));
    }
    body.push_back(0);
    body.push_back(0);
    Close_Record(body, at, 1);

    // Data record (subtype 2), 39 bytes: thread 77, then the string argument "speed" and the
    // number 300 that the decode test reads back.
    at = body.size();
    Put32(body, 0);
    Put16(body, used);
    body.push_back(2);
    body.push_back(0);
    Put32(body, 77);
    Put32(body, 1);
    Put64(body, 99);
    for (char c : std::string("speed"))
    {
        body.push_back(static_cast<uint8_t>(c));
    }
    body.push_back(0);
    Put64(body, 300);
    body.push_back(0);
    Close_Record(body, at, 2);

    std::vector<uint8_t> frame;
    // The frame word holds the body length plus its own 4 bytes, 241 + 4 = 245, with channel 3
    // from bit 27 up.
    Put32(frame, static_cast<uint32_t>(body.size() + 4) | (3u << 27));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// A short write returns an empty path, so the following Load fails instead of reading part of the
// bytes.
std::string Write_Temp(const std::vector<uint8_t>& bytes)
{
    char path[] = "/tmp/k3dreader.XXXXXX";
    int file = mkstemp(path);
    if (file >= 0)
    {
        if (!bytes.empty() && write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        {
            path[0] = 0;
        }
        close(file);
    }
    return path;
}

}  // namespace

TEST(K3dReader, DecodesAWellFormedTraceStream)
{
    std::vector<uint8_t> bytes = Header();
    std::vector<uint8_t> frame = Trace_Frame(1025, 1025);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    std::string path = Write_Temp(bytes);
    K3Test::CK3dReader reader;
    // The reader's error text is printed when the load fails.
    ASSERT_TRUE(reader.Load(path)) << reader.Error();
    unlink(path.c_str());
    EXPECT_EQ(reader.Header().processId, 1234u);
    EXPECT_EQ(reader.Header().processName, "demo");
    EXPECT_EQ(reader.Header().hostName, "box");
    // The channel name comes from the info record, keyed by the frame's channel number.
    EXPECT_EQ(reader.Channel_Names().at(3), "Logs");
    ASSERT_EQ(reader.Traces().size(), 1u);
    const K3Test::sK3dTrace& trace = reader.Traces()[0];
    EXPECT_EQ(trace.channel, 3u);
    EXPECT_EQ(trace.format, "%s=%d");
    EXPECT_EQ(trace.threadId, 77u);
    ASSERT_EQ(trace.strings.size(), 1u);
    EXPECT_EQ(trace.strings[0], "speed");
    ASSERT_EQ(trace.values.size(), 1u);
    EXPECT_EQ(trace.values[0], 300u);
}

TEST(K3dReader, RefusesDamagedFiles)
{
    struct Case
    {
        const char*                                  what;
        std::function<void(std::vector<uint8_t>&)> damage;
        bool                                         truncated_ok;
    };
    // Offsets count from the 1044-byte header: 1044 is the frame word and 1044 + 4 the first
    // record header. Writing 0x7F into that header's top byte makes its size far larger than the
    // frame. Writing 4 over the frame length leaves room for no record, while the channel bits in
    // byte 1047 stay.
    const Case cases[] = {
        {"bad magic", [](std::vector<uint8_t>& b) { b[0] ^= 1; }, false},
        {"shorter than the header", [](std::vector<uint8_t>& b) { b.resize(1000); }, false},
        {"ends inside a frame", [](std::vector<uint8_t>& b) { b.pop_back(); }, true},
        {"record larger than its frame", [](std::vector<uint8_t>& b) { b[1044 + 4 + 3] = 0x7F; }, false},
        {"unknown record type", [](std::vector<uint8_t>& b) { b[1044 + 4] |= 5; }, false},
        {"frame too small", [](std::vector<uint8_t>& b) { b[1044] = 4; b[1045] = 0; b[1046] = 0; }, false},
    };
    std::vector<uint8_t> good = Header();
    std::vector<uint8_t> frame = Trace_Frame(1025, 1025);
    good.insert(good.end(), frame.begin(), frame.end());
    for (const Case& c : cases)
    {
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        std::string path = Write_Temp(bytes);
        K3Test::CK3dReader reader;
        EXPECT_FALSE(reader.Load(path)) << c.what;
        // A second Load with true as its second argument accepts only a file that ends inside a
        // frame; every other damage is refused either way.
        EXPECT_EQ(reader.Load(path, true), c.truncated_ok) << c.what << ": " << reader.Error();
        unlink(path.c_str());
    }

    // A data record whose description is not in the file cannot be decoded on its own.
    std::vector<uint8_t> bytes = Header();
    // The description keeps id 1025 while the data record asks for 1026, and the error text must
    // name the missing id.
    frame = Trace_Frame(1025, 1026);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    std::string path = Write_Temp(bytes);
    K3Test::CK3dReader reader;
    EXPECT_FALSE(reader.Load(path));
    EXPECT_NE(reader.Error().find("1026"), std::string::npos) << reader.Error();
    unlink(path.c_str());
}
