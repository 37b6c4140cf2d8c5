// Datagrams of the K3 network protocol: one 14-byte header shared by every kind, the CRC that seals them,
// packet-ID arithmetic and the byte-order conversion each kind needs. Both ends of the protocol build on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace K3Net
{
constexpr uint32_t HEADER_SIZE = 14;
constexpr uint32_t HELLO_SIZE = 222;
constexpr uint32_t PING_SIZE = 14;
constexpr uint32_t BYE_SIZE = 14;
constexpr uint32_t DATA_WINDOW_SIZE = 22;
constexpr uint32_t ACK_SIZE = 20;
constexpr uint32_t WINDOW_REPORT_SIZE = 18;
constexpr uint32_t PROTOCOL_VERSION = 7;
constexpr uint32_t NAME_UNITS = 96;

constexpr uint32_t OFFSET_CRC = 0;
constexpr uint32_t OFFSET_ID = 4;
constexpr uint32_t OFFSET_FLAGS = 8;
constexpr uint32_t OFFSET_SIZE = 10;
constexpr uint32_t OFFSET_CLIENT = 12;

constexpr uint16_t TYPE_MASK = 0x000F;
constexpr uint16_t FLAG_CHANNEL_DATA = 0x10;
constexpr uint16_t FLAG_HELLO_EXTRA = 0x20;
constexpr uint16_t FLAG_EXTENSIONS = 0x40;
constexpr uint16_t FLAG_OTHER_ORDER = 0x8000;

constexpr uint32_t EXTENSION_HEAD = 4;
constexpr uint16_t EXTENSION_SERVER_INFO = 0;
constexpr uint16_t EXTENSION_CHANNELS = 1;
// The server-information record must reach the receive-buffer size stored at its offset 12.
constexpr uint32_t SERVER_INFO_MIN_SIZE = 16;
constexpr uint32_t SERVER_INFO_BUFFER_OFFSET = 12;

constexpr uint32_t MAX_ID = 0x0FFFFFFF;
// One above the largest ID: "no window bound".
constexpr uint32_t NO_ID = 0x10000000;
constexpr uint16_t NO_CLIENT = 0xFFFF;

constexpr uint32_t CHUNK_HEAD = 4;
constexpr uint32_t CHUNK_SIZE_MASK = 0x07FFFFFF;
constexpr uint32_t CHUNK_CHANNEL_SHIFT = 27;

enum eType : uint16_t
{
    eHello = 0,
    ePing = 1,
    eData = 2,
    eData_Window = 3,
    eBye = 4,
    eAcknowledgment = 9,
    eData_Window_Report = 10,
};

// Little-endian field access at any offset: packet fields are not aligned.
inline uint16_t Read_U16(const uint8_t* at)
{
    uint16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

inline uint32_t Read_U32(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

inline void Write_U16(uint8_t* at, uint16_t value)
{
    std::memcpy(at, &value, sizeof(value));
}

inline void Write_U32(uint8_t* at, uint32_t value)
{
    std::memcpy(at, &value, sizeof(value));
}

inline void Swap_U16(uint8_t* at)
{
    Write_U16(at, __builtin_bswap16(Read_U16(at)));
}

inline void Swap_U32(uint8_t* at)
{
    Write_U32(at, __builtin_bswap32(Read_U32(at)));
}

// The next packet ID after `id`: 1 follows 0x0FFFFFFF, so 0 is never used.
inline uint32_t Next_ID(uint32_t id)
{
    return (id >= MAX_ID) ? 1 : id + 1;
}

// Places from `first` to `id` in the ID sequence, wrapping the way IDs do.
inline uint32_t ID_Distance(uint32_t first, uint32_t id)
{
    return (first <= id) ? id - first : id + MAX_ID - first;
}

inline uint32_t Chunk_Head(uint32_t channel, uint32_t size)
{
    return (channel << CHUNK_CHANNEL_SHIFT) | (size & CHUNK_SIZE_MASK);
}
} // namespace K3Net

extern const uint32_t g_pCRC32_Table[256];

// Reflected CRC-32 (polynomial 0xEDB88320) without the final inversion, continuing from `crc`.
uint32_t K3_CRC32(const uint8_t* data, size_t size, uint32_t crc = 0xFFFFFFFFu);
// The same by tables alone, what K3_CRC32 falls back to where the processor has no carry-less multiplication.
uint32_t K3_CRC32_Tables(const uint8_t* data, size_t size, uint32_t crc = 0xFFFFFFFFu);

// CRC of a datagram as its header's size field describes it: offsets 4 to the size (4 to 13 when the size is
// below a header). Callers make sure that many bytes exist.
uint32_t K3_Packet_CRC(const uint8_t* packet);

// Bytes the CRC of this datagram covers, counted from offset 0.
inline uint32_t K3_Packet_Sealed_Size(const uint8_t* packet)
{
    uint32_t size = K3Net::Read_U16(packet + K3Net::OFFSET_SIZE);
    return (size < K3Net::HEADER_SIZE) ? K3Net::HEADER_SIZE : size;
}

class CTPacket
{
public:
    // An empty external view: no buffer, not usable until attached.
    CTPacket() = default;
    // A packet for sending: owns a zeroed buffer of `capacity` bytes with the type bits and `size` set.
    CTPacket(uint16_t type, uint32_t size, uint32_t capacity);
    // An external view of someone else's buffer (a pool slot).
    CTPacket(uint8_t* buffer, uint32_t capacity, uint32_t ownerId);
    virtual ~CTPacket();

    CTPacket(const CTPacket&) = delete;
    CTPacket& operator=(const CTPacket&) = delete;

    virtual void Chage_Endianness();
    virtual void Finalize(uint32_t id, uint16_t clientId);
    virtual bool Attach(CTPacket* other);

    uint8_t* Get_Buffer() const { return m_pBuffer; }
    uint32_t Get_Capacity() const { return m_uCapacity; }
    bool Is_Initialized() const { return m_uInitialized != 0; }
    uint32_t Get_Owner_ID() const { return m_uOwnerID; }
    bool Is_External() const { return m_uExternal != 0; }
    uint8_t* Get_Header() const { return m_pHeader; }

    uint32_t Get_CRC() const { return K3Net::Read_U32(m_pHeader + K3Net::OFFSET_CRC); }
    uint32_t Get_ID() const { return K3Net::Read_U32(m_pHeader + K3Net::OFFSET_ID); }
    uint16_t Get_Flags() const { return K3Net::Read_U16(m_pHeader + K3Net::OFFSET_FLAGS); }
    uint16_t Get_Type() const { return Get_Flags() & K3Net::TYPE_MASK; }
    uint16_t Get_Size() const { return K3Net::Read_U16(m_pHeader + K3Net::OFFSET_SIZE); }
    uint16_t Get_Client_ID() const { return K3Net::Read_U16(m_pHeader + K3Net::OFFSET_CLIENT); }

    void Set_Flags(uint16_t flags) { K3Net::Write_U16(m_pHeader + K3Net::OFFSET_FLAGS, flags); }
    void Set_Size(uint16_t size) { K3Net::Write_U16(m_pHeader + K3Net::OFFSET_SIZE, size); }

    // Recomputes the CRC over what the size field covers (bounded by the buffer) and compares it with offset 0.
    bool Is_CRC_Valid() const;

protected:
    void Write_ID_And_Client(uint32_t id, uint16_t clientId);
    void Seal();
    void Swap_Header();
    // Seals the packet in the opposite byte order (answering side): header swapped, then the body through
    // the kind's own conversion, then the CRC over the swapped bytes, stored swapped.
    void Seal_Swapped(uint32_t id, uint16_t clientId);

    uint8_t* m_pBuffer = nullptr;
    uint32_t m_uCapacity = 0;
    uint32_t m_uInitialized = 0;
    uint32_t m_uOwnerID = 0;
    uint32_t m_uExternal = 1;
    uint8_t* m_pHeader = nullptr;
};

// A pool slot begins with its packet object, so the object's size is part of the slot layout.
static_assert(sizeof(CTPacket) == 40, "a packet object fills the first 40 bytes of a pool slot");

class CTPClient_Hello : public CTPacket
{
public:
    CTPClient_Hello();

    void Chage_Endianness() override;

    // Fills the body: version 7, the client's packet size, process identity and name (cut to 95 units).
    void Fill(uint16_t packetSize, uint32_t processId, uint32_t timeHigh, uint32_t timeLow, const uint16_t* name,
              size_t nameUnits);

    uint16_t Get_Version() const { return K3Net::Read_U16(m_pBody); }
    uint16_t Get_Packet_Size() const { return K3Net::Read_U16(m_pBody + 2); }

private:
    uint8_t* m_pBody;
};

class CTPClient_Ping : public CTPacket
{
public:
    CTPClient_Ping();
};

class CTPClient_Bye : public CTPacket
{
public:
    CTPClient_Bye();
};

// A view of a pool buffer that carries channel chunks.
class CTPData : public CTPacket
{
public:
    CTPData() = default;

    void Finalize(uint32_t id, uint16_t clientId) override;
    bool Attach(CTPacket* other) override;
};

class CTPData_Window : public CTPacket
{
public:
    CTPData_Window();

    void Chage_Endianness() override;

    void Set_Bounds(uint32_t first, uint32_t last);
    uint32_t Get_First() const { return K3Net::Read_U32(m_pBody); }

private:
    uint8_t* m_pBody;
};

// Built by the answering side; `capacity` leaves room for extensions or channel chunks behind the body.
class CTPAcknowledgment : public CTPacket
{
public:
    explicit CTPAcknowledgment(uint32_t capacity = K3Net::ACK_SIZE);

    void Chage_Endianness() override;
    using CTPacket::Finalize;
    virtual void Finalize(uint32_t id, uint16_t clientId, uint32_t changeOrder);

    void Set_Answer(uint32_t ackedId, uint16_t result);

    // Appends an extension record {type, size, contents}; false when it does not fit.
    bool Add_Extension(uint16_t type, const uint8_t* contents, uint32_t size);
    // Appends raw bytes behind what the packet holds (channel chunks under flag 0x10); false when they do not fit.
    bool Append(const uint8_t* data, uint32_t size);

private:
    uint8_t* m_pBody;
};

class CTPData_Window_Report : public CTPacket
{
public:
    explicit CTPData_Window_Report(uint32_t bitmapBytes);

    void Chage_Endianness() override;
    using CTPacket::Finalize;
    virtual void Finalize(uint32_t id, uint16_t clientId, uint32_t changeOrder);

    void Set_Answered_ID(uint32_t id) { K3Net::Write_U32(m_pBody, id); }
    uint32_t Get_Bitmap_Bytes() const { return Get_Size() - K3Net::WINDOW_REPORT_SIZE; }
    // Marks the packet `index` places after the window's first ID as lost; false beyond the bitmap.
    bool Set_Lost(uint32_t index);
    bool Is_Lost(uint32_t index) const;

private:
    uint8_t* m_pBody;
};
