// Building, sealing, checking and byte-swapping the datagrams of the K3 network protocol.
#include "TPacket.h"

#include <algorithm>
#include <array>
#include <new>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace
{
// Builds the byte-at-a-time table for the reflected CRC-32 polynomial 0xEDB88320. Entry i is the
// register after byte i has been shifted through eight times.
constexpr std::array<uint32_t, 256> Make_CRC_Table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++)
    {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; bit++)
        {
            // The bits are taken least significant first, so a set low bit means shift right and
            // XOR in the polynomial.
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : (crc >> 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> g_cTable = Make_CRC_Table();

// Tables for sixteen bytes at a time: entry [k][b] is the CRC of byte b followed by k zero bytes, so sixteen
// table reads replace sixteen dependent steps of the byte loop and give the same value.
using tSlices = std::array<std::array<uint32_t, 256>, 16>;
constexpr tSlices Make_Slices()
{
    tSlices slices{};
    slices[0] = Make_CRC_Table();
    for (size_t k = 1; k < slices.size(); k++)
    {
        for (size_t b = 0; b < 256; b++)
        {
            const uint32_t previous = slices[k - 1][b];
            // Each level adds one zero byte to the level before it: shift out eight bits and feed
            // the dropped low byte through the base table.
            slices[k][b] = (previous >> 8) ^ slices[0][previous & 0xFF];
        }
    }
    return slices;
}

constexpr tSlices g_cSlices = Make_Slices();

// The buffer is zeroed so unwritten header and body bytes read as 0. It is null on failure, which
// the constructors check.
uint8_t* Allocate_Zeroed(uint32_t capacity)
{
    auto* buffer = new (std::nothrow) uint8_t[capacity];
    if (buffer)
    {
        std::memset(buffer, 0, capacity);
    }
    return buffer;
}
} // namespace

// The exported table is spelled out from the constexpr table, 32 rows of eight entries each,
// making all 256 entries.
const uint32_t g_pCRC32_Table[256] = {
#define K3_ROW(i) g_cTable[i], g_cTable[i + 1], g_cTable[i + 2], g_cTable[i + 3], \
                  g_cTable[i + 4], g_cTable[i + 5], g_cTable[i + 6], g_cTable[i + 7]
    K3_ROW(0),   K3_ROW(8),   K3_ROW(16),  K3_ROW(24),  K3_ROW(32),  K3_ROW(40),  K3_ROW(48),  K3_ROW(56),
    K3_ROW(64),  K3_ROW(72),  K3_ROW(80),  K3_ROW(88),  K3_ROW(96),  K3_ROW(104), K3_ROW(112), K3_ROW(120),
    K3_ROW(128), K3_ROW(136), K3_ROW(144), K3_ROW(152), K3_ROW(160), K3_ROW(168), K3_ROW(176), K3_ROW(184),
    K3_ROW(192), K3_ROW(200), K3_ROW(208), K3_ROW(216), K3_ROW(224), K3_ROW(232), K3_ROW(240), K3_ROW(248),
#undef K3_ROW
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace
{
// Carry-less multiplication, for processors that have it (checked once, at start).
#define K3_FOLDING __attribute__((target("pclmul,sse4.1")))

// The load is unaligned, so the data needs no 16-byte alignment.
K3_FOLDING inline __m128i Load(const uint8_t* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The low half of a times the low constant plus its high half times the high constant, plus b.
K3_FOLDING inline __m128i Fold(__m128i a, __m128i k, __m128i b)
{
    // Selector 0x00 multiplies the two low 64-bit halves and 0x11 the two high halves.
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

// The CRC of whole 16-byte blocks (at least four): the running remainder, 512 bits wide, is folded forward over
// the next 64 bytes with x^(512+32) and x^(512-32) mod P (reflected, shifted by one), then down to 128 bits and
// through the remaining blocks with x^(128+32) and x^(128-32), down to 64 and 32 bits, and Barrett-reduced to the
// CRC register. The same value as the tables give, four times as fast: datagrams are checked whole, up to 64 KiB.
K3_FOLDING uint32_t CRC32_Folded(const uint8_t* data, size_t size, uint32_t crc)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01C6E41596, 0x0154442BD4);
    const __m128i k3k4 = _mm_set_epi64x(0x00CCAA009E, 0x01751997D0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163CD6124);
    const __m128i poly = _mm_set_epi64x(0x01F7011641, 0x01DB710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    // The running CRC is XORed into the first four bytes, which lets a CRC continue across calls.
    // The caller guarantees at least 64 bytes in a multiple of 16.
    __m128i x1 = _mm_xor_si128(Load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = Load(data + 16);
    __m128i x3 = Load(data + 32);
    __m128i x4 = Load(data + 48);
    data += 64;
    size -= 64;
    // Four independent accumulators each fold one 16-byte lane of every 64-byte round.
    for (; size >= 64; data += 64, size -= 64)
    {
        x1 = Fold(x1, k1k2, Load(data));
        x2 = Fold(x2, k1k2, Load(data + 16));
        x3 = Fold(x3, k1k2, Load(data + 32));
        x4 = Fold(x4, k1k2, Load(data + 48));
    }
    // The four accumulators are merged into one before the remaining blocks are folded.
    x1 = Fold(x1, k3k4, x2);
    x1 = Fold(x1, k3k4, x3);
    x1 = Fold(x1, k3k4, x4);
    // At most three 16-byte blocks remain here, because fewer than 64 bytes are left and the
    // length is a multiple of 16.
    for (; size >= 16; data += 16, size -= 16)
    {
        x1 = Fold(x1, k3k4, Load(data));
    }
    // 128 to 64 bits, then to 32 bits above a 32-bit product.
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00));
    // Barrett: the quotient by mu, times P, cancels all but the remainder in the upper half.
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), poly, 0x00);
    // The reduced CRC sits in the second 32-bit lane of the result.
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, q), 1));
}

#undef K3_FOLDING

// Runs once during static initialization through g_bFolding. Both features are required by the
// K3_FOLDING functions.
bool Can_Fold()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

const bool g_bFolding = Can_Fold();
} // namespace
#endif

uint32_t K3_CRC32(const uint8_t* data, size_t size, uint32_t crc)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // For example, 100 bytes fold their first 96, and the last 4 go through the tables below.
    if (g_bFolding && size >= 64)
    {
        const size_t bulk = size & ~size_t{15};
        crc = CRC32_Folded(data, bulk, crc);
        data += bulk;
        size -= bulk;
    }
#endif
    return K3_CRC32_Tables(data, size, crc);
}

uint32_t K3_CRC32_Tables(const uint8_t* data, size_t size, uint32_t crc)
{
    // Sixteen bytes at a time where the processor cannot fold, and the tail below sixteen.
    for (; __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && size >= 16; size -= 16, data += 16)
    {
        // On big-endian hosts the loop condition is false, so every byte takes the byte loop. Here
        // the running CRC is XORed into the first four bytes of each sixteen.
        const uint32_t a = K3Net::Read_U32(data) ^ crc;
        const uint32_t b = K3Net::Read_U32(data + 4);
        const uint32_t c = K3Net::Read_U32(data + 8);
        const uint32_t d = K3Net::Read_U32(data + 12);
        // The first byte has fifteen bytes after it, so it uses slice 15, and the last byte uses
        // slice 0.
        crc = g_cSlices[15][a & 0xFF] ^ g_cSlices[14][(a >> 8) & 0xFF] ^ g_cSlices[13][(a >> 16) & 0xFF] ^
              g_cSlices[12][a >> 24] ^ g_cSlices[11][b & 0xFF] ^ g_cSlices[10][(b >> 8) & 0xFF] ^
              g_cSlices[9][(b >> 16) & 0xFF] ^ g_cSlices[8][b >> 24] ^ g_cSlices[7][c & 0xFF] ^
              g_cSlices[6][(c >> 8) & 0xFF] ^ g_cSlices[5][(c >> 16) & 0xFF] ^ g_cSlices[4][c >> 24] ^
              g_cSlices[3][d & 0xFF] ^ g_cSlices[2][(d >> 8) & 0xFF] ^ g_cSlices[1][(d >> 16) & 0xFF] ^
              g_cSlices[0][d >> 24];
    }
    for (size_t i = 0; i < size; i++)
    {
        crc = (crc >> 8) ^ g_pCRC32_Table[(crc ^ data[i]) & 0xFF];
    }
    return crc;
}

uint32_t K3_Packet_CRC(const uint8_t* packet)
{
    // The CRC starts at the ID field and ends at the sealed size, which is not checked here.
    // Callers check it first, as K3_Parse_Answer and Is_CRC_Valid do.
    uint32_t end = K3_Packet_Sealed_Size(packet);
    return K3_CRC32(packet + K3Net::OFFSET_ID, end - K3Net::OFFSET_ID);
}

// ---------------------------------------------------------------------------------------------------------------

CTPacket::CTPacket(uint16_t type, uint32_t size, uint32_t capacity)
    : m_pBuffer(Allocate_Zeroed(std::max(capacity, size)))
    , m_uCapacity(m_pBuffer ? std::max(capacity, size) : 0)
    , m_uInitialized(m_pBuffer ? 1 : 0)
    , m_uExternal(0)
    , m_pHeader(m_pBuffer)
{
    // The type is masked to its bits, and the size is cut to 16 bits by the cast: 70000 is stored
    // as 4464. The capacity is the larger of capacity and size.
    if (m_pBuffer)
    {
        Set_Flags(type & K3Net::TYPE_MASK);
        Set_Size(static_cast<uint16_t>(size));
    }
}

// Wraps a buffer supplied by the caller, as the pool does for each slot. The header is not
// written; the pool zeroes the data beforehand.
CTPacket::CTPacket(uint8_t* buffer, uint32_t capacity, uint32_t ownerId)
    : m_pBuffer(buffer)
    , m_uCapacity(capacity)
    , m_uInitialized(buffer ? 1 : 0)
    , m_uOwnerID(ownerId)
    , m_pHeader(buffer)
{
}

CTPacket::~CTPacket()
{
    if (!m_uExternal)
    {
        delete[] m_pBuffer;
    }
}

// Each multi-byte header field is reversed in place, so a second call restores the original order.
void CTPacket::Swap_Header()
{
    K3Net::Swap_U32(m_pHeader + K3Net::OFFSET_CRC);
    K3Net::Swap_U32(m_pHeader + K3Net::OFFSET_ID);
    K3Net::Swap_U16(m_pHeader + K3Net::OFFSET_FLAGS);
    K3Net::Swap_U16(m_pHeader + K3Net::OFFSET_SIZE);
    K3Net::Swap_U16(m_pHeader + K3Net::OFFSET_CLIENT);
}

void CTPacket::Chage_Endianness()
{
    if (m_pHeader)
    {
        Swap_Header();
    }
}

void CTPacket::Write_ID_And_Client(uint32_t id, uint16_t clientId)
{
    K3Net::Write_U32(m_pHeader + K3Net::OFFSET_ID, id);
    K3Net::Write_U16(m_pHeader + K3Net::OFFSET_CLIENT, clientId);
}

void CTPacket::Seal()
{
    // A size field beyond the buffer would make the CRC read past it: cover what the buffer holds instead.
    uint32_t end = std::min(K3_Packet_Sealed_Size(m_pHeader), m_uCapacity);
    // The CRC is written last, so it covers the final ID and client. Any later change to the
    // covered bytes needs a new seal.
    K3Net::Write_U32(m_pHeader + K3Net::OFFSET_CRC, K3_CRC32(m_pHeader + K3Net::OFFSET_ID, end - K3Net::OFFSET_ID));
}

void CTPacket::Finalize(uint32_t id, uint16_t clientId)
{
    // A missing buffer, or one too small for a header, is left unsealed without any error.
    if (!m_pHeader || m_uCapacity < K3Net::HEADER_SIZE)
    {
        return;
    }
    Write_ID_And_Client(id, clientId);
    Seal();
}

void CTPacket::Seal_Swapped(uint32_t id, uint16_t clientId)
{
    if (!m_pHeader || m_uCapacity < K3Net::HEADER_SIZE)
    {
        return;
    }
    Write_ID_And_Client(id, clientId);
    // The end is read before the swap, because afterwards the size field is in the other byte
    // order.
    uint32_t end = std::min(K3_Packet_Sealed_Size(m_pHeader), m_uCapacity);
    Swap_Header();
    Chage_Endianness();
    uint32_t crc = K3_CRC32(m_pHeader + K3Net::OFFSET_ID, end - K3Net::OFFSET_ID);
    // The CRC is computed over the swapped bytes and stored byte-reversed, matching the order of
    // the other fields.
    K3Net::Write_U32(m_pHeader + K3Net::OFFSET_CRC, __builtin_bswap32(crc));
}

bool CTPacket::Attach(CTPacket* other)
{
    // Only a packet marked external may attach. It takes the other packet's buffer, capacity and
    // owner without deleting anything, because its destructor skips external buffers.
    if (!other || !m_uExternal)
    {
        return false;
    }
    m_pBuffer = other->m_pBuffer;
    m_uCapacity = other->m_uCapacity;
    m_uOwnerID = other->m_uOwnerID;
    m_pHeader = m_pBuffer;
    return m_pBuffer != nullptr;
}

bool CTPacket::Is_CRC_Valid() const
{
    // A size field larger than the buffer is refused before K3_Packet_CRC runs, since that call
    // would read up to the size field's end.
    if (!m_pHeader || m_uCapacity < K3Net::HEADER_SIZE || K3_Packet_Sealed_Size(m_pHeader) > m_uCapacity)
    {
        return false;
    }
    return K3_Packet_CRC(m_pHeader) == Get_CRC();
}

// ---------------------------------------------------------------------------------------------------------------

CTPClient_Hello::CTPClient_Hello()
    : CTPacket(K3Net::eHello, K3Net::HELLO_SIZE, K3Net::HELLO_SIZE)
    , m_pBody(m_pBuffer ? m_pBuffer + K3Net::HEADER_SIZE : nullptr)
{
}

void CTPClient_Hello::Fill(uint16_t packetSize, uint32_t processId, uint32_t timeHigh, uint32_t timeLow,
                           const uint16_t* name, size_t nameUnits)
{
    if (!m_pBody)
    {
        return;
    }
    K3Net::Write_U16(m_pBody, K3Net::PROTOCOL_VERSION);
    K3Net::Write_U16(m_pBody + 2, packetSize);
    K3Net::Write_U32(m_pBody + 4, processId);
    K3Net::Write_U32(m_pBody + 8, timeHigh);
    K3Net::Write_U32(m_pBody + 12, timeLow);
    uint8_t* units = m_pBody + 16;
    // The whole name field is cleared, so a shorter name leaves no units from an earlier one.
    std::memset(units, 0, K3Net::NAME_UNITS * 2);
    // At most NAME_UNITS - 1 units are copied, stopping at the first zero unit, so at least one
    // zero unit always ends the name.
    size_t count = name ? std::min<size_t>(nameUnits, K3Net::NAME_UNITS - 1) : 0;
    for (size_t i = 0; i < count && name[i] != 0; i++)
    {
        K3Net::Write_U16(units + i * 2, name[i]);
    }
}

void CTPClient_Hello::Chage_Endianness()
{
    if (!m_pBody)
    {
        return;
    }
    K3Net::Swap_U16(m_pBody);
    K3Net::Swap_U16(m_pBody + 2);
    K3Net::Swap_U32(m_pBody + 4);
    K3Net::Swap_U32(m_pBody + 8);
    K3Net::Swap_U32(m_pBody + 12);
    uint8_t* units = m_pBody + 16;
    // A zero unit stays zero when swapped, so this scan finds the same end before and after the
    // swap.
    for (uint32_t i = 0; i < K3Net::NAME_UNITS && K3Net::Read_U16(units + i * 2) != 0; i++)
    {
        K3Net::Swap_U16(units + i * 2);
    }
}

CTPClient_Ping::CTPClient_Ping()
    : CTPacket(K3Net::ePing, K3Net::PING_SIZE, K3Net::PING_SIZE)
{
}

CTPClient_Bye::CTPClient_Bye()
    : CTPacket(K3Net::eBye, K3Net::BYE_SIZE, K3Net::BYE_SIZE)
{
}

void CTPData::Finalize(uint32_t id, uint16_t clientId)
{
    if (!m_pHeader || m_uCapacity < K3Net::HEADER_SIZE)
    {
        return;
    }
    // The type bits are forced to eData while the other flag bits are kept.
    Set_Flags(static_cast<uint16_t>((Get_Flags() & ~K3Net::TYPE_MASK) | K3Net::eData));
    CTPacket::Finalize(id, clientId);
}

bool CTPData::Attach(CTPacket* other)
{
    if (!m_uExternal)
    {
        return false;
    }
    bool attached = CTPacket::Attach(other);
    m_uInitialized = attached ? 1 : 0;
    return attached;
}

CTPData_Window::CTPData_Window()
    : CTPacket(K3Net::eData_Window, K3Net::DATA_WINDOW_SIZE, K3Net::DATA_WINDOW_SIZE)
    , m_pBody(m_pBuffer ? m_pBuffer + K3Net::HEADER_SIZE : nullptr)
{
}

void CTPData_Window::Chage_Endianness()
{
    if (m_pBody)
    {
        K3Net::Swap_U32(m_pBody);
        K3Net::Swap_U32(m_pBody + 4);
    }
}

void CTPData_Window::Set_Bounds(uint32_t first, uint32_t last)
{
    // There is no null check, so the caller must know the constructor's allocation succeeded.
    K3Net::Write_U32(m_pBody, first);
    K3Net::Write_U32(m_pBody + 4, last);
}

CTPAcknowledgment::CTPAcknowledgment(uint32_t capacity)
    : CTPacket(K3Net::eAcknowledgment, K3Net::ACK_SIZE, std::min<uint32_t>(capacity, 0xFFFF))
    , m_pBody(m_pBuffer ? m_pBuffer + K3Net::HEADER_SIZE : nullptr)
{
}

void CTPAcknowledgment::Chage_Endianness()
{
    if (m_pBody)
    {
        K3Net::Swap_U32(m_pBody);
        K3Net::Swap_U16(m_pBody + 4);
    }
}

void CTPAcknowledgment::Finalize(uint32_t id, uint16_t clientId, uint32_t changeOrder)
{
    if (changeOrder)
    {
        Seal_Swapped(id, clientId);
    }
    else
    {
        CTPacket::Finalize(id, clientId);
    }
}

void CTPAcknowledgment::Set_Answer(uint32_t ackedId, uint16_t result)
{
    K3Net::Write_U32(m_pBody, ackedId);
    K3Net::Write_U16(m_pBody + 4, result);
}

bool CTPAcknowledgment::Append(const uint8_t* data, uint32_t size)
{
    uint32_t used = Get_Size();
    // Checking used > m_uCapacity first keeps m_uCapacity - used from wrapping. With capacity 100
    // and 90 bytes used, an 11-byte append is refused.
    if (!m_pBuffer || used > m_uCapacity || size > m_uCapacity - used)
    {
        return false;
    }
    if (size)
    {
        std::memcpy(m_pBuffer + used, data, size);
    }
    Set_Size(static_cast<uint16_t>(used + size));
    return true;
}

bool CTPAcknowledgment::Add_Extension(uint16_t type, const uint8_t* contents, uint32_t size)
{
    uint32_t used = Get_Size();
    // The limit keeps the record length within its 16-bit field and keeps the sum from
    // overflowing.
    if (!m_pBuffer || used > m_uCapacity || size > 0xFFFF - K3Net::EXTENSION_HEAD ||
        size + K3Net::EXTENSION_HEAD > m_uCapacity - used)
    {
        return false;
    }
    uint8_t head[K3Net::EXTENSION_HEAD];
    K3Net::Write_U16(head, type);
    K3Net::Write_U16(head + 2, static_cast<uint16_t>(size + K3Net::EXTENSION_HEAD));
    // The Append results are ignored because room for the head and contents was checked above.
    Append(head, sizeof(head));
    Append(contents, size);
    // Setting this flag tells readers such as K3_Walk_Extensions to walk the records after the
    // body.
    Set_Flags(Get_Flags() | K3Net::FLAG_EXTENSIONS);
    return true;
}

// The bitmap is capped so the whole report fits the 16-bit size. Size and capacity are set equal.
CTPData_Window_Report::CTPData_Window_Report(uint32_t bitmapBytes)
    : CTPacket(K3Net::eData_Window_Report,
               K3Net::WINDOW_REPORT_SIZE + std::min<uint32_t>(bitmapBytes, 0xFFFF - K3Net::WINDOW_REPORT_SIZE),
               K3Net::WINDOW_REPORT_SIZE + std::min<uint32_t>(bitmapBytes, 0xFFFF - K3Net::WINDOW_REPORT_SIZE))
    , m_pBody(m_pBuffer ? m_pBuffer + K3Net::HEADER_SIZE : nullptr)
{
}

void CTPData_Window_Report::Chage_Endianness()
{
    if (m_pBody)
    {
        K3Net::Swap_U32(m_pBody);
    }
}

void CTPData_Window_Report::Finalize(uint32_t id, uint16_t clientId, uint32_t changeOrder)
{
    if (changeOrder)
    {
        Seal_Swapped(id, clientId);
    }
    else
    {
        CTPacket::Finalize(id, clientId);
    }
}

bool CTPData_Window_Report::Set_Lost(uint32_t index)
{
    if (!m_pBody || index / 8 >= Get_Bitmap_Bytes())
    {
        return false;
    }
    // The bitmap starts four bytes into the body, after the answered ID, and bits are filled low
    // first. Index 10 sets byte 1, mask 0x04.
    m_pBody[4 + index / 8] |= static_cast<uint8_t>(1u << (index % 8));
    return true;
}

bool CTPData_Window_Report::Is_Lost(uint32_t index) const
{
    if (!m_pBody || index / 8 >= Get_Bitmap_Bytes())
    {
        // An index beyond the bitmap reads as not lost.
        return false;
    }
    return (m_pBody[4 + index / 8] >> (index % 8)) & 1;
}
