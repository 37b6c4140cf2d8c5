// Datagram layout, sealing and byte order of the K3 network packets.
#include "ChunkWalk.h"
#include "TPacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Bit-by-bit CRC-32 of IEEE 802.3 with its usual final inversion, written independently of the table.
uint32_t Reference_CRC32(const uint8_t* data, size_t size)
{
    // Reflected CRC-32: register starts all ones, polynomial 0xEDB88320, lowest bit first.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++)
    {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
        {
            // The mask is all ones when the low bit is set and zero otherwise, so the polynomial
            // is XORed in without a branch.
            uint32_t mask = 0u - (crc & 1u);
            crc = (crc >> 1) ^ (0xEDB88320u & mask);
        }
    }
    return ~crc;
}

// Copies the whole capacity rather than the size; for the kinds below the two are equal, as the
// first packet test asserts.
std::vector<uint8_t> Bytes(const CTPacket& packet)
{
    return std::vector<uint8_t>(packet.Get_Buffer(), packet.Get_Buffer() + packet.Get_Capacity());
}

// One packet kind with the type and byte size a fresh packet of it must report.
struct Kind
{
    const char* name;
    std::function<std::unique_ptr<CTPacket>()> make;
    uint16_t type;
    uint16_t size;
};

std::vector<Kind> All_Kinds()
{
    return {
        {"hello", [] { return std::make_unique<CTPClient_Hello>(); }, K3Net::eHello, 222},
        {"ping", [] { return std::make_unique<CTPClient_Ping>(); }, K3Net::ePing, 14},
        {"window", [] { return std::make_unique<CTPData_Window>(); }, K3Net::eData_Window, 22},
        {"bye", [] { return std::make_unique<CTPClient_Bye>(); }, K3Net::eBye, 14},
        {"ack", [] { return std::make_unique<CTPAcknowledgment>(); }, K3Net::eAcknowledgment, 20},
        {"report", [] { return std::make_unique<CTPData_Window_Report>(4); }, K3Net::eData_Window_Report, 22},
    };
}

void Fill_Pattern(CTPacket& packet, uint8_t seed)
{
    // Non-zero bytes everywhere past the header, so a swap that misses a field shows.
    for (uint32_t i = K3Net::HEADER_SIZE; i < packet.Get_Capacity(); i++)
    {
        // Forcing the low bit keeps every byte non-zero, and the bytes differ from one another, so
        // a swap of any field changes the buffer.
        packet.Get_Buffer()[i] = static_cast<uint8_t>(seed + i * 7 + 1) | 1u;
    }
}
} // namespace

TEST(NetworkPackets, CrcIsTheComplementOfTheStandardCrc32)
{
    const std::vector<std::string> inputs = {"", "a", "123456789", std::string(1000, '\xA5'),
                                             std::string("\0\0\0\x01\xff", 5)};
    for (const auto& text : inputs)
    {
        const auto* data = reinterpret_cast<const uint8_t*>(text.data());
        // K3_CRC32 returns the register without the final inversion, so it equals the complement
        // of the reference.
        EXPECT_EQ(K3_CRC32(data, text.size()), ~Reference_CRC32(data, text.size())) << text.size();
    }
    const auto* check = reinterpret_cast<const uint8_t*>("123456789");
    // The complement of the nine-digit result must be the standard CRC-32 check value.
    EXPECT_EQ(~K3_CRC32(check, 9), 0xCBF43926u);
}

// The bulk of a datagram is taken sixteen bytes at a time: every length, start offset and split must give what the
// bit-by-bit reference gives.
TEST(NetworkPackets, CrcOfEveryLengthOffsetAndSplitMatchesTheReference)
{
    std::vector<uint8_t> bytes(300);
    uint32_t state = 12345;
    for (auto& byte : bytes)
    {
        // A fixed-seed linear congruential generator gives the same pseudo-random bytes on each
        // run.
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    // Offsets 0 to 16 put the start at every position within a sixteen-byte step.
    for (size_t offset = 0; offset < 17; ++offset)
    {
        // Every length from 0 to 40, then steps of 37: 40, 77, 114 and on while the data lasts.
        for (size_t size = 0; offset + size <= bytes.size(); size += (size < 40 ? 1 : 37))
        {
            const uint8_t* data = bytes.data() + offset;
            const uint32_t whole = K3_CRC32(data, size);
            ASSERT_EQ(whole, ~Reference_CRC32(data, size)) << offset << "+" << size;
            const size_t split = size / 3;
            // The third argument carries the register of the first part, so continuing over the
            // rest must give the one-pass result. Size 30 splits at 10 and 20.
            EXPECT_EQ(K3_CRC32(data + split, size - split, K3_CRC32(data, split)), whole) << offset << "+" << size;
        }
    }
}

// Datagram-sized inputs go through carry-less multiplication where the processor has it: every length around the
// 64-byte blocks it folds and up to the largest datagram, from every alignment and with any starting register,
// gives what the tables give, and the tables what the bit-by-bit reference gives.
TEST(NetworkPackets, CrcOfDatagramSizedInputsMatchesTheTablesAndTheReference)
{
    // The extra 16 bytes let the largest size start at offsets up to 15.
    std::vector<uint8_t> bytes(65536 + 16);
    uint32_t state = 777;
    for (auto& byte : bytes)
    {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    std::vector<size_t> sizes;
    // Every length from 48 to 600 covers several lengths on each side of every 64-byte boundary.
    for (size_t size = 48; size <= 600; ++size)
    {
        sizes.push_back(size);
    }
    for (size_t size : {1472u, 1473u, 4095u, 8192u, 65000u, 65507u, 65535u, 65536u})
    {
        sizes.push_back(size);
    }
    for (size_t offset = 0; offset < 16; offset += 5)
    {
        for (size_t size : sizes)
        {
            const uint8_t* data = bytes.data() + offset;
            // Each call starts from a fresh pseudo-random register, which also advances the
            // generator.
            const uint32_t start = state = state * 1103515245u + 12345u;
            const uint32_t tables = K3_CRC32_Tables(data, size, start);
            ASSERT_EQ(K3_CRC32(data, size, start), tables) << offset << "+" << size;
            // The bit-by-bit reference is compared only up to 1473 bytes; the full 65536 bytes are
            // checked against it once below.
            if (size <= 1473)
            {
                ASSERT_EQ(K3_CRC32_Tables(data, size), ~Reference_CRC32(data, size)) << offset << "+" << size;
            }
        }
    }
    EXPECT_EQ(K3_CRC32(bytes.data(), 65536), ~Reference_CRC32(bytes.data(), 65536));
}

TEST(NetworkPackets, EveryKindIsBornWithItsTypeAndSizeAndSealsOverItsSize)
{
    for (const auto& kind : All_Kinds())
    {
        SCOPED_TRACE(kind.name);
        auto packet = kind.make();
        ASSERT_TRUE(packet->Is_Initialized());
        EXPECT_FALSE(packet->Is_External());
        EXPECT_EQ(packet->Get_Type(), kind.type);
        EXPECT_EQ(packet->Get_Size(), kind.size);
        EXPECT_EQ(packet->Get_Capacity(), kind.size);

        // The id lands in bytes 4 to 7 and the second argument in bytes 12 and 13. The CRC in
        // bytes 0 to 3 covers bytes 4 to the packet's size.
        packet->Finalize(0x0ABCDEF1, 0x1234);
        const auto bytes = Bytes(*packet);
        EXPECT_EQ(K3Net::Read_U32(&bytes[4]), 0x0ABCDEF1u);
        EXPECT_EQ(K3Net::Read_U16(&bytes[12]), 0x1234);
        EXPECT_EQ(bytes[4], 0xF1);  // little-endian on the wire
        EXPECT_EQ(K3Net::Read_U32(&bytes[0]), ~Reference_CRC32(&bytes[4], kind.size - 4u));
        EXPECT_TRUE(packet->Is_CRC_Valid());

        // Flipping a bit in the last byte shows that the CRC reaches the end of the packet.
        packet->Get_Buffer()[kind.size - 1] ^= 0x40;
        EXPECT_FALSE(packet->Is_CRC_Valid());
    }
}

TEST(NetworkPackets, PingIsExactlyItsHeader)
{
    CTPClient_Ping ping;
    ping.Finalize(5, 7);
    // Id 5 in bytes 4 to 7, the ping type 1 at 8, size 14 at 10 and 7 at 12, all little-endian.
    const std::vector<uint8_t> body = {5, 0, 0, 0, 1, 0, 14, 0, 7, 0};
    const auto bytes = Bytes(ping);
    ASSERT_EQ(bytes.size(), 14u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.end()), body);
    EXPECT_EQ(K3Net::Read_U32(&bytes[0]), ~Reference_CRC32(body.data(), body.size()));
}

TEST(NetworkPackets, HelloBodyLayout)
{
    CTPClient_Hello hello;
    std::vector<uint16_t> name(120);
    for (size_t i = 0; i < name.size(); i++)
    {
        name[i] = static_cast<uint16_t>(0x0400 + i);
    }
    // The 120-unit name is longer than the field allows.
    hello.Fill(1472, 4321, 0x01D9AABB, 0xCCDDEEFF, name.data(), name.size());
    hello.Set_Flags(hello.Get_Flags() | K3Net::FLAG_HELLO_EXTRA | K3Net::FLAG_EXTENSIONS);
    hello.Finalize(1, 0xFFFF);

    const auto b = Bytes(hello);
    // Type and flags share the word at 8; the data test below shows the type in its low four bits.
    // So 0x60 is the hello's type with the two flags set here.
    EXPECT_EQ(K3Net::Read_U16(&b[8]), 0x60);
    EXPECT_EQ(K3Net::Read_U16(&b[10]), 222);
    EXPECT_EQ(K3Net::Read_U16(&b[14]), 7);
    EXPECT_EQ(K3Net::Read_U16(&b[16]), 1472);
    EXPECT_EQ(K3Net::Read_U32(&b[18]), 4321u);
    EXPECT_EQ(K3Net::Read_U32(&b[22]), 0x01D9AABBu);
    EXPECT_EQ(K3Net::Read_U32(&b[26]), 0xCCDDEEFFu);
    // The name starts at 30 and takes at most 95 units plus a terminator: 30 + 96 * 2 = 222, the
    // hello's size.
    for (size_t i = 0; i < 95; i++)
    {
        ASSERT_EQ(K3Net::Read_U16(&b[30 + i * 2]), name[i]) << i;
    }
    EXPECT_EQ(K3Net::Read_U16(&b[30 + 95 * 2]), 0) << "a long name is cut to 95 units and terminated";
}

TEST(NetworkPackets, SwappingTwiceIsIdentityAndOnceReversesEachField)
{
    for (const auto& kind : All_Kinds())
    {
        SCOPED_TRACE(kind.name);
        auto packet = kind.make();
        Fill_Pattern(*packet, static_cast<uint8_t>(kind.type));
        packet->Finalize(0x01020304, 0x0506);
        const auto before = Bytes(*packet);

        packet->Chage_Endianness();
        const auto once = Bytes(*packet);
        // The pattern is non-zero past the header, so one swap must change some byte.
        EXPECT_NE(once, before);
        packet->Chage_Endianness();
        EXPECT_EQ(Bytes(*packet), before);
    }

    // The header is swapped by the base conversion of the kinds without a body.
    CTPClient_Ping ping;
    ping.Finalize(0x01020304, 0x0506);
    ping.Chage_Endianness();
    const auto b = Bytes(ping);
    // Each field is reversed on its own: id 04 03 02 01 becomes 01 02 03 04, type 1 becomes 00 01,
    // size 14 becomes 00 0E. The CRC bytes are left out of the comparison.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 4, b.end()),
              (std::vector<uint8_t>{1, 2, 3, 4, 0x00, 0x01, 0x00, 0x0E, 0x05, 0x06}));
}

TEST(NetworkPackets, HelloSwapStopsAtTheNameTerminator)
{
    CTPClient_Hello hello;
    const uint16_t name[] = {0x0102, 0x0304, 0x0506};
    hello.Fill(512, 1, 2, 3, name, 3);
    hello.Chage_Endianness();
    const auto b = Bytes(hello);
    // The name units before the terminator are swapped, 0x0102 to 0x0201; the zeros after it stay
    // zero.
    EXPECT_EQ(K3Net::Read_U16(&b[30]), 0x0201);
    EXPECT_EQ(K3Net::Read_U16(&b[34]), 0x0605);
    for (size_t i = 3; i < 96; i++)
    {
        ASSERT_EQ(K3Net::Read_U16(&b[30 + i * 2]), 0) << i;
    }
    EXPECT_EQ(K3Net::Read_U16(&b[16]), 0x0002);  // 512 swapped
}

TEST(NetworkPackets, AnswersSealedInTheOtherByteOrder)
{
    CTPAcknowledgment ack;
    ack.Set_Answer(0x00A0B0C0, 1);
    // The third argument seals in the other byte order, so each field reads back through a byte
    // swap.
    ack.Finalize(0x0000ABCD, 3, 1);
    const auto b = Bytes(ack);
    auto be32 = [&](size_t at) { return __builtin_bswap32(K3Net::Read_U32(&b[at])); };
    auto be16 = [&](size_t at) { return __builtin_bswap16(K3Net::Read_U16(&b[at])); };
    EXPECT_EQ(be32(4), 0x0000ABCDu);
    EXPECT_EQ(be16(8), K3Net::eAcknowledgment);
    EXPECT_EQ(be16(10), 20);
    EXPECT_EQ(be16(12), 3);
    EXPECT_EQ(be32(14), 0x00A0B0C0u);
    EXPECT_EQ(be16(18), 1);
    // The stored CRC, read swapped, covers the 16 bytes after it.
    EXPECT_EQ(be32(0), ~Reference_CRC32(&b[4], 16));

    CTPData_Window_Report report(2);
    report.Set_Answered_ID(77);
    // Bit 9 is bit 1 of the second bitmap byte, so byte 19 becomes 0x02.
    ASSERT_TRUE(report.Set_Lost(9));
    report.Finalize(78, 3, 1);
    const auto r = Bytes(report);
    EXPECT_EQ(__builtin_bswap32(K3Net::Read_U32(&r[14])), 77u);
    EXPECT_EQ(r[19], 0x02) << "the bitmap is bytes and keeps its order";
    EXPECT_EQ(__builtin_bswap32(K3Net::Read_U32(&r[0])), ~Reference_CRC32(&r[4], 16));
}

TEST(NetworkPackets, SizeBelowHeaderSealsTheHeaderOnly)
{
    for (uint16_t size : {0, 1, 13})
    {
        CTPClient_Ping ping;
        // Sizes 0, 1 and 13 all lie below the 14-byte ping, yet the CRC still covers the 10 header
        // bytes after the CRC field.
        ping.Set_Size(size);
        ping.Finalize(9, 1);
        const auto b = Bytes(ping);
        EXPECT_EQ(K3Net::Read_U32(&b[0]), ~Reference_CRC32(&b[4], 10)) << size;
        EXPECT_TRUE(ping.Is_CRC_Valid());
    }
}

TEST(NetworkPackets, SizeBeyondTheBufferIsNeverValid)
{
    CTPClient_Ping ping;
    // A size of 400 runs past the 14-byte buffer.
    ping.Set_Size(400);
    ping.Finalize(9, 1);
    EXPECT_FALSE(ping.Is_CRC_Valid());
}

TEST(NetworkPackets, IdArithmeticWrapsPastTheLargestId)
{
    struct Case
    {
        uint32_t id;
        uint32_t next;
    };
    // Ids wrap after 0x0FFFFFFF to 1, not 0, so the distance from 0x0FFFFFFE to 1 is two steps.
    for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{0x0FFFFFFE, 0x0FFFFFFF}, Case{0x0FFFFFFF, 1}})
    {
        EXPECT_EQ(K3Net::Next_ID(c.id), c.next) << c.id;
    }
    EXPECT_EQ(K3Net::ID_Distance(10, 15), 5u);
    EXPECT_EQ(K3Net::ID_Distance(0x0FFFFFFE, 1), 2u);
    // Walking n steps from any start covers distance n.
    uint32_t id = 0x0FFFFFF0;
    // Starting at 0x0FFFFFF0 the walk reaches 0x0FFFFFFF at step 15 and 1 at step 16, so the wrap
    // is crossed.
    for (uint32_t n = 1; n < 40; n++)
    {
        id = K3Net::Next_ID(id);
        ASSERT_EQ(K3Net::ID_Distance(0x0FFFFFF0, id), n) << id;
    }
}

TEST(NetworkPackets, AttachOnlyOntoViews)
{
    uint8_t slot[64] = {};
    CTPacket source(slot, sizeof(slot), 7);

    CTPClient_Ping owner;
    const auto before = owner.Get_Buffer();
    // A packet that owns its buffer refuses to attach and keeps its own buffer.
    EXPECT_FALSE(owner.Attach(&source));
    EXPECT_EQ(owner.Get_Buffer(), before);

    CTPData data;
    EXPECT_FALSE(data.Is_Initialized());
    // A data view takes the source's buffer, capacity and owner id 7 without copying the bytes.
    ASSERT_TRUE(data.Attach(&source));
    EXPECT_TRUE(data.Is_Initialized());
    EXPECT_EQ(data.Get_Buffer(), slot);
    EXPECT_EQ(data.Get_Header(), slot);
    EXPECT_EQ(data.Get_Capacity(), 64u);
    EXPECT_EQ(data.Get_Owner_ID(), 7u);

    // Attaching nothing fails and leaves the view with no buffer.
    EXPECT_FALSE(data.Attach(nullptr));
    EXPECT_FALSE(data.Is_Initialized());

    CTPData empty;
    empty.Finalize(1, 1);  // no header: nothing happens
    EXPECT_EQ(empty.Get_Header(), nullptr);
}

TEST(NetworkPackets, DataFinalizeSetsTypeTwoAndKeepsOtherFlags)
{
    uint8_t slot[40] = {};
    CTPacket source(slot, sizeof(slot), 0);
    CTPData data;
    ASSERT_TRUE(data.Attach(&source));
    // Finalize replaces only the low four bits with type 2, so 0x0F3F becomes 0x0F32.
    data.Set_Flags(0x0F3F);
    data.Set_Size(30);
    data.Finalize(12, 4);
    EXPECT_EQ(data.Get_Flags(), 0x0F32);
    EXPECT_EQ(data.Get_ID(), 12u);
    // With size 30, the CRC covers the 26 bytes after the CRC field.
    EXPECT_EQ(K3Net::Read_U32(slot), ~Reference_CRC32(slot + 4, 26));
}

TEST(NetworkPackets, ReportBitmapIsBoundedByItsSize)
{
    // Two bitmap bytes hold lost bits 0 to 15; bit 16 is refused and never reads as lost.
    CTPData_Window_Report report(2);
    EXPECT_EQ(report.Get_Bitmap_Bytes(), 2u);
    EXPECT_TRUE(report.Set_Lost(0));
    EXPECT_TRUE(report.Set_Lost(15));
    EXPECT_FALSE(report.Set_Lost(16));
    EXPECT_TRUE(report.Is_Lost(15));
    EXPECT_FALSE(report.Is_Lost(16));
    // Bits fill each byte from its lowest bit: bit 0 is 0x01 in byte 18, bit 15 is 0x80 in byte
    // 19.
    EXPECT_EQ(report.Get_Buffer()[18], 0x01);
    EXPECT_EQ(report.Get_Buffer()[19], 0x80);
}

TEST(NetworkPackets, AcknowledgmentCarriesExtensionsWithinItsCapacity)
{
    // Capacity 40 past the 20-byte acknowledgment leaves room for 20 bytes of extensions.
    CTPAcknowledgment ack(40);
    const uint8_t info[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x00};
    // The 12 data bytes get a 4-byte head whose length word at 22 reads 16, so the size grows from
    // 20 to 36.
    ASSERT_TRUE(ack.Add_Extension(K3Net::EXTENSION_SERVER_INFO, info, sizeof(info)));
    EXPECT_EQ(ack.Get_Size(), 36);
    EXPECT_TRUE(ack.Get_Flags() & K3Net::FLAG_EXTENSIONS);
    EXPECT_EQ(K3Net::Read_U16(ack.Get_Buffer() + 22), 16);
    // Bytes 8 to 11 of the data, 00 00 01 00, read little-endian as 65536.
    EXPECT_EQ(K3Net::Read_U32(ack.Get_Buffer() + 20 + 12), 65536u);
    EXPECT_FALSE(ack.Add_Extension(1, info, 1)) << "5 bytes do not fit in the 4 left";
    EXPECT_TRUE(ack.Append(info, 4));
    EXPECT_FALSE(ack.Append(info, 1));
}

namespace
{
// What a walk over packets met, in order: chunk heads and ends, record heads, descriptions passed whole.
std::vector<std::string> Walked(const std::vector<std::vector<uint8_t>>& packets)
{
    // One walker serves all the packets, so a record split across packets is joined from the state
    // it keeps between calls.
    std::vector<std::string> events;
    CChunk_Walk walk;
    for (const std::vector<uint8_t>& packet : packets)
    {
        walk.Walk(
            packet.data(), static_cast<uint32_t>(packet.size()),
            [&](uint32_t channel, uint32_t) { events.push_back("begin " + std::to_string(channel)); },
            [&](uint32_t channel, uint32_t header) {
                events.push_back("record " + std::to_string(channel) + " " + std::to_string(header));
            },
            [&](uint32_t channel, uint64_t stream) {
                events.push_back("described " + std::to_string(channel) + " " + std::to_string(stream));
            },
            [&](uint32_t channel) { events.push_back("end " + std::to_string(channel)); });
    }
    return events;
}

// A record of the subtype and size, its body filled with `fill`.
std::vector<uint8_t> Record(uint32_t subtype, uint32_t size, uint8_t fill)
{
    // The header is copied over the first four fill bytes; the rest of the body stays `fill`.
    std::vector<uint8_t> record(size, fill);
    const uint32_t header = K3_Record_Header(K3_RECORD_TYPE_TRACE, subtype, size);
    std::memcpy(record.data(), &header, sizeof(header));
    return record;
}
} // namespace

// Chunk heads are never split across packets, record heads and bodies may be: wherever the packets are cut, the
// walk meets what it meets in one packet, and a description is named by its bytes alone.
TEST(ChunkWalk, PacketsCutAnywhereButInAChunkHeadWalkAsOne)
{
    // Eight records in all, three of subtype 0. The two in channel 3 differ in their fill, and
    // channel 7 repeats the first one's bytes.
    const std::vector<std::pair<uint32_t, std::vector<std::vector<uint8_t>>>> chunks = {
        {3, {Record(0, 164, 0x11), Record(2, 56, 0x22), Record(2, 56, 0x23)}},
        {5, {Record(2, 40, 0x24)}},
        {3, {Record(4, 8, 0x25), Record(0, 164, 0x12), Record(2, 20, 0x26)}},
        {7, {Record(0, 164, 0x11)}},
    };
    std::vector<uint8_t> data;
    std::vector<size_t> heads;  // where each chunk head lies in the data
    for (const auto& chunk : chunks)
    {
        // A chunk's size counts its own head and all its records.
        uint32_t size = K3Net::CHUNK_HEAD;
        for (const auto& record : chunk.second)
        {
            size += static_cast<uint32_t>(record.size());
        }
        heads.push_back(data.size());
        data.resize(data.size() + K3Net::CHUNK_HEAD);
        K3Net::Write_U32(&data[heads.back()], K3Net::Chunk_Head(chunk.first, size));
        for (const auto& record : chunk.second)
        {
            data.insert(data.end(), record.begin(), record.end());
        }
    }
    const auto packet = [&](size_t from, size_t to) {
        // Each packet starts with a zeroed packet header that the walk steps past before the chunk
        // bytes.
        std::vector<uint8_t> bytes(K3Net::HEADER_SIZE, 0);
        bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
                     data.begin() + static_cast<std::ptrdiff_t>(to));
        return bytes;
    };
    const std::vector<std::string> whole = Walked({packet(0, data.size())});
    ASSERT_EQ(std::count_if(whole.begin(), whole.end(), [](const std::string& e) { return e.rfind("record", 0) == 0; }),
              8);
    std::vector<std::string> named;
    for (const std::string& event : whole)
    {
        if (event.rfind("described", 0) == 0)
        {
            named.push_back(event.substr(event.rfind(' ') + 1));
        }
    }
    ASSERT_EQ(named.size(), 3u);
    EXPECT_NE(named[0], named[1]) << "two streams of a channel";
    EXPECT_EQ(named[0], named[2]) << "the same description in another channel";
    // A cut inside the four bytes of a chunk head is skipped, while a cut right at a head or right
    // after it is allowed.
    const auto in_head = [&](size_t cut) {
        return std::any_of(heads.begin(), heads.end(), [&](size_t head) { return cut > head && cut < head + 4; });
    };
    // The first cut takes every position and the second every seventh one after it. When the two
    // are equal the middle packet is empty.
    for (size_t first = 1; first < data.size(); first++)
    {
        for (size_t second = first; second < data.size(); second += 7)
        {
            if (in_head(first) || in_head(second))
            {
                continue;
            }
            ASSERT_EQ(Walked({packet(0, first), packet(first, second), packet(second, data.size())}), whole)
                << "cut at " << first << " and " << second;
        }
    }
}
