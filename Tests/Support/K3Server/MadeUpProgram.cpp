// Made-up programs: the K3 protocol spoken by hand.
#include "MadeUpProgram.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include "K3Client.h"
#include "Support/WaitFor.h"
#include "TPacket.h"

namespace
{
// Records of one data packet at most: a datagram on loopback holds a little less than 64 KiB.
constexpr uint32_t PACKET_RECORDS = 60000;

// Writes the value in host byte order at byte offset `at`; the record must already be large
// enough.
void Put_U16(std::vector<uint8_t>& record, size_t at, uint16_t value)
{
    std::memcpy(record.data() + at, &value, sizeof(value));
}

void Put_U32(std::vector<uint8_t>& record, size_t at, uint32_t value)
{
    std::memcpy(record.data() + at, &value, sizeof(value));
}
} // namespace

CMadeUpProgram::CMadeUpProgram(uint16_t port, uint32_t processId, uint32_t start, uint32_t from)
    : m_processId(processId), m_start(start)
{
    // With `from` zero the socket gets its local address and port from the first sendto.
    m_fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (from)
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // `from` is a host-order IPv4 address; port 0 lets the kernel choose the source port.
        local.sin_addr.s_addr = htonl(from);
        bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(port);
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

CMadeUpProgram::~CMadeUpProgram()
{
    close(m_fd);
}

void CMadeUpProgram::Set_Process(uint32_t processId, uint64_t start)
{
    m_processId = processId;
    // Splits the 64-bit start: 0x100000002 gives m_startHigh 1 and m_start 2.
    m_startHigh = static_cast<uint32_t>(start >> 32);
    m_start = static_cast<uint32_t>(start);
}

void CMadeUpProgram::Fill_Hello(CTPClient_Hello& hello) const
{
    const uint16_t name[] = {'m', 'a', 'd', 'e'};
    // Announces a packet size of 1472 and the 4-unit UTF-16 name "made".
    hello.Fill(1472, m_processId, m_startHigh, m_start, name, 4);
}

bool CMadeUpProgram::Greet(int64_t waitMs)
{
    CTPClient_Hello hello;
    Fill_Hello(hello);
    return Ask(hello, waitMs);
}

void CMadeUpProgram::Post(CTPacket& packet)
{
    // Takes a fresh ID and the client ID from the last acknowledgment, then sends once with no
    // wait for an answer.
    packet.Finalize(++m_id, m_client);
    sendto(m_fd, packet.Get_Buffer(), packet.Get_Size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
}

void CMadeUpProgram::Post_Hello()
{
    CTPClient_Hello hello;
    Fill_Hello(hello);
    Post(hello);
}

void CMadeUpProgram::Post_Lacking_Window()
{
    // Consumes an ID that no packet ever carries, so the window asks for a packet the server
    // cannot have.
    const uint32_t never = ++m_id;
    CTPData_Window window;
    window.Set_Bounds(never, never);
    Post(window);
}

void CMadeUpProgram::Post_Malformed()
{
    CTPData_Window window;
    // Bounds name the ID the window itself gets, m_id + 1, taken by Finalize below.
    window.Set_Bounds(m_id + 1, m_id + 1);
    window.Finalize(++m_id, m_client);
    std::vector<uint8_t> bytes(window.Get_Buffer(), window.Get_Buffer() + window.Get_Size());
    // Flipping bits of the last byte after Finalize leaves the sent bytes differing from what
    // Finalize produced.
    bytes.back() ^= 0x5A;
    sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
}

bool CMadeUpProgram::Answer(uint16_t& type, uint32_t& id, int64_t waitMs)
{
    pollfd entry{m_fd, POLLIN, 0};
    uint8_t answer[2048];
    // Returns false when nothing arrives within waitMs; a datagram over 2048 bytes is cut short by
    // recv.
    if (poll(&entry, 1, static_cast<int>(waitMs)) <= 0)
    {
        return false;
    }
    const ssize_t got = recv(m_fd, answer, sizeof(answer), 0);
    if (got < static_cast<ssize_t>(K3Net::HEADER_SIZE))
    {
        return false;
    }
    type = K3Net::Read_U16(answer + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK;
    id = K3Net::Read_U32(answer + K3Net::OFFSET_ID);
    return true;
}

bool CMadeUpProgram::Send(uint32_t channel, const std::vector<uint8_t>& records)
{
    size_t begin = 0;
    // Empty input still sends one empty packet, then breaks below.
    while (begin < records.size() || records.empty())
    {
        // Whole records, as many as a packet holds (a larger one goes alone).
        size_t end = begin;
        while (records.size() - end >= 4)
        {
            uint32_t header = 0;
            std::memcpy(&header, records.data() + end, sizeof(header));
            // The length is at least 4 and at most what remains, so a bad record header can
            // neither stall the loop nor run past the end.
            const size_t length = std::max<size_t>(4, std::min<size_t>(K3_Record_Size(header), records.size() - end));
            // A record that would push the packet over PACKET_RECORDS ends it, but the first
            // record of a packet always goes in: records of 30000, 30000 and 10 bytes make packets
            // of 60000 and 10 bytes.
            if (end > begin && end + length - begin > PACKET_RECORDS)
            {
                break;
            }
            end += length;
        }
        // A tail of fewer than 4 bytes takes no record above and is sent alone, whole.
        if (end == begin)
        {
            end = records.size();
        }
        if (!Send_Packet(channel, records.data() + begin, static_cast<uint32_t>(end - begin)))
        {
            return false;
        }
        // m_sent counts record bytes, not packet bytes.
        m_sent += end - begin;
        begin = end;
        if (records.empty())
        {
            break;
        }
    }
    return true;
}

bool CMadeUpProgram::Send_Packet(uint32_t channel, const uint8_t* records, uint32_t size)
{
    const uint32_t total = K3Net::HEADER_SIZE + K3Net::CHUNK_HEAD + size;
    std::vector<uint8_t> bytes(total, 0);
    // The chunk head sits right after the packet header and carries the chunk size including
    // itself.
    K3Net::Write_U32(bytes.data() + K3Net::HEADER_SIZE, K3Net::Chunk_Head(channel, K3Net::CHUNK_HEAD + size));
    std::copy(records, records + size, bytes.begin() + K3Net::HEADER_SIZE + K3Net::CHUNK_HEAD);
    // The data packet is built in this local buffer and wrapped, so Finalize writes its header
    // over the reserved zeros.
    CTPacket view(bytes.data(), total, 0);
    CTPData data;
    data.Attach(&view);
    data.Set_Size(static_cast<uint16_t>(total));
    const uint32_t id = ++m_id;
    data.Finalize(id, m_client);
    CTPData_Window window;
    // The window names only this data packet, so its acknowledgment confirms exactly that packet
    // arrived.
    window.Set_Bounds(id, id);
    return Ask(window, DEADLINE_MS, &data, m_onAsk);
}

void CMadeUpProgram::Bye()
{
    CTPClient_Bye bye;
    bye.Finalize(++m_id, m_client);
    sendto(m_fd, bye.Get_Buffer(), bye.Get_Size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
}

bool CMadeUpProgram::Ask(CTPacket& packet, int64_t waitMs, CTPacket* before, const std::function<void()>& asked)
{
    // The ID is taken once, so every resend in the lambda carries the same bytes and ID.
    const uint32_t id = ++m_id;
    packet.Finalize(id, m_client);
    bool told = !asked;
    return Wait_For(
        [&] {
            // `before` goes first so the server holds the data packet when the window asking for
            // it arrives.
            for (CTPacket* sent : {before, &packet})
            {
                if (sent)
                {
                    sendto(m_fd, sent->Get_Buffer(), sent->Get_Size(), 0, reinterpret_cast<const sockaddr*>(&m_to),
                           sizeof(m_to));
                }
            }
            // `asked` runs once, after the first send, not on resends.
            if (!told)
            {
                told = true;
                asked();
            }
            pollfd entry{m_fd, POLLIN, 0};
            uint8_t answer[2048];
            // Keeps reading while answers come within 100 ms; any datagram that is not the
            // matching acknowledgment is discarded.
            while (poll(&entry, 1, 100) > 0)
            {
                const ssize_t got = recv(m_fd, answer, sizeof(answer), 0);
                if (got >= static_cast<ssize_t>(K3Net::ACK_SIZE) &&
                    (K3Net::Read_U16(answer + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK) == K3Net::eAcknowledgment &&
                    K3Net::Read_U32(answer + K3Net::HEADER_SIZE) == id)
                {
                    // The acknowledgment assigns the client ID used by every later Finalize.
                    m_client = K3Net::Read_U16(answer + K3Net::OFFSET_CLIENT);
                    m_result = K3Net::Read_U16(answer + K3Net::HEADER_SIZE + 4);
                    m_answerId = K3Net::Read_U32(answer + K3Net::OFFSET_ID);
                    return true;
                }
            }
            return false;
        },
        waitMs);
}

void CMadeUpProgram::Telemetry_Info(std::vector<uint8_t>& records, const char* name)
{
    std::vector<uint8_t> record(164, 0);
    Put_U32(record, 0, K3_Record_Header(K3_RECORD_TYPE_TELEMETRY, 0, 164));
    // Up to 63 characters as UTF-16 units from offset 36; the rest of the 164 bytes stays zero, so
    // the name ends with a zero unit.
    for (size_t i = 0; name[i] && i < 63; i++)
    {
        Put_U16(record, 36 + 2 * i, static_cast<uint16_t>(name[i]));
    }
    records.insert(records.end(), record.begin(), record.end());
}

void CMadeUpProgram::Counter(std::vector<uint8_t>& records, uint16_t id, const std::string& name)
{
    // An empty name still reserves one unit: 40 + 2 = 42 bytes.
    const uint32_t size = static_cast<uint32_t>(40 + 2 * std::max<size_t>(name.size(), 1));
    std::vector<uint8_t> record(size, 0);
    Put_U32(record, 0, K3_Record_Header(K3_RECORD_TYPE_TELEMETRY, 1, size));
    Put_U16(record, 4, id);
    Put_U16(record, 6, 1);
    for (size_t i = 0; i < name.size(); i++)
    {
        // Cast through uint8_t so characters above 127 are not sign-extended into the high byte.
        Put_U16(record, 40 + 2 * i, static_cast<uint8_t>(name[i]));
    }
    records.insert(records.end(), record.begin(), record.end());
}

void CMadeUpProgram::Value(std::vector<uint8_t>& records, uint16_t id, uint16_t sequence, double value)
{
    std::vector<uint8_t> record(24, 0);
    Put_U32(record, 0, K3_Record_Header(K3_RECORD_TYPE_TELEMETRY, 2, 24));
    Put_U16(record, 4, id);
    Put_U16(record, 6, sequence);
    // The double is stored in host byte order at offset 16.
    std::memcpy(record.data() + 16, &value, sizeof(value));
    records.insert(records.end(), record.begin(), record.end());
}

void CMadeUpProgram::Trace_Info(std::vector<uint8_t>& records, const char* name)
{
    std::vector<uint8_t> record(164, 0);
    Put_U32(record, 0, K3_Record_Header(K3_RECORD_TYPE_TRACE, 0, 164));
    Put_U32(record, 28, 12);
    for (size_t i = 0; name[i] && i < 63; i++)
    {
        Put_U16(record, 36 + 2 * i, static_cast<uint16_t>(name[i]));
    }
    records.insert(records.end(), record.begin(), record.end());
}

void CMadeUpProgram::Call_Site(std::vector<uint8_t>& records, uint16_t id, uint32_t bytes)
{
    // The head (id, line, module, no arguments), then a format of 'x' and its terminating 0 unit.
    const uint32_t size = std::max<uint32_t>(16, bytes & ~1u);
    std::vector<uint8_t> record(size, 0);
    Put_U32(record, 0, K3_Record_Header(K3_RECORD_TYPE_TRACE, 1, size));
    Put_U16(record, 4, id);
    Put_U16(record, 6, static_cast<uint16_t>(id + 1));
    for (size_t at = 12; at + 2 < size; at += 2)
    {
        Put_U16(record, at, 'x');
    }
    records.insert(records.end(), record.begin(), record.end());
}

void CMadeUpProgram::Call(std::vector<uint8_t>& records, uint16_t id, uint32_t sequence)
{
    // The 24-byte head (id, level info, processor, thread, number, timer) and the trailer of a call without module.
    std::vector<uint8_t> record(25, 0);
    Put_U32(record, 0, K3_Record_Header(K3_RECORD_TYPE_TRACE, 2, 25));
    Put_U16(record, 4, id);
    record[6] = 2;
    Put_U32(record, 8, 1);
    Put_U32(record, 12, sequence);
    records.insert(records.end(), record.begin(), record.end());
}

void CMadeUpProgram::Thread_Start(std::vector<uint8_t>& records, uint32_t thread)
{
    std::vector<uint8_t> record(64, 0);
    Put_U32(record, 0, K3_Record_Header(K3_RECORD_TYPE_TRACE, 5, 64));
    Put_U32(record, 4, thread);
    records.insert(records.end(), record.begin(), record.end());
}

std::vector<uint16_t> CMadeUpProgram::Ids(eIds kind, uint32_t count, uint32_t seed)
{
    std::vector<uint16_t> ids(0x10000);
    std::iota(ids.begin(), ids.end(), uint16_t{0});
    std::mt19937 random(seed);
    if (kind == eIds::eColliding)
    {
        // Orders IDs by their product with 0x9E3779B1 modulo 2^32, so the first `count` are
        // neighbours in that order.
        std::sort(ids.begin(), ids.end(),
                  [](uint16_t a, uint16_t b) { return uint32_t{a} * 0x9E3779B1u < uint32_t{b} * 0x9E3779B1u; });
        ids.resize(std::min<size_t>(count, ids.size()));
        // Shuffled after the pick so the chosen IDs do not arrive in product order.
        std::shuffle(ids.begin(), ids.end(), random);
        return ids;
    }
    std::shuffle(ids.begin(), ids.end(), random);
    // At most 65536 IDs, all distinct; the same seed gives the same list.
    ids.resize(std::min<size_t>(count, ids.size()));
    return ids;
}
