// The receiving end of the K3 network protocol, for tests and as the seed of the server's own receiver.
#include "K3ServerEnd.h"

#include "TPacket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace
{
constexpr uint32_t MAX_DATAGRAM = 65536;
constexpr uint32_t HISTORY_LIMIT = 200000;

uint64_t Key_Of(const sockaddr_in& address)
{
    return (uint64_t(address.sin_addr.s_addr) << 16) | ntohs(address.sin_port);
}
} // namespace

CK3ServerEnd::CK3ServerEnd() = default;

CK3ServerEnd::~CK3ServerEnd()
{
    Stop();
}

bool CK3ServerEnd::Start(uint16_t port)
{
    if (m_iSocket >= 0)
    {
        return false;
    }
    m_iSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (m_iSocket < 0)
    {
        return false;
    }
    int size = 4 * 1024 * 1024;
    setsockopt(m_iSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(m_iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        close(m_iSocket);
        m_iSocket = -1;
        return false;
    }
    m_uPort = ntohs(address.sin_port);
    m_bStop = false;
    m_cThread = std::thread(&CK3ServerEnd::Run, this);
    return true;
}

void CK3ServerEnd::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        m_bStop = true;
    }
    if (m_cThread.joinable())
    {
        m_cThread.join();
    }
    if (m_iSocket >= 0)
    {
        close(m_iSocket);
        m_iSocket = -1;
    }
}

void CK3ServerEnd::Set_Incoming_Faults(const sFaults& faults)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_sIn = faults;
}

void CK3ServerEnd::Set_Outgoing_Faults(const sFaults& faults)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_sOut = faults;
}

void CK3ServerEnd::Set_Seed(uint32_t seed)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_cRandom.seed(seed);
}

void CK3ServerEnd::Set_Silent(bool silent)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_bSilent = silent;
}

void CK3ServerEnd::Refuse_Next(uint32_t count)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_uRefuse = count;
}

void CK3ServerEnd::Set_Receive_Buffer(uint32_t bytes)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_uReceiveBuffer = bytes;
}

void CK3ServerEnd::Queue_Channel_Command(uint32_t channel, const std::vector<uint8_t>& data, eCommandForm form)
{
    std::vector<uint8_t> chunk(K3Net::CHUNK_HEAD + data.size());
    K3Net::Write_U32(chunk.data(), K3Net::Chunk_Head(channel, static_cast<uint32_t>(chunk.size())));
    std::copy(data.begin(), data.end(), chunk.begin() + K3Net::CHUNK_HEAD);
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_cCommands.emplace_back(std::move(chunk), form);
}

void CK3ServerEnd::Set_Answer_Override(tAnswerOverride answer)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_fOverride = std::move(answer);
}

void CK3ServerEnd::Set_Chunk_Sink(tChunkSink sink)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_fChunkSink = std::move(sink);
}

std::vector<CK3ServerEnd::sClient> CK3ServerEnd::Get_Clients()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    std::vector<sClient> clients;
    for (const auto& entry : m_cClients)
    {
        clients.push_back(entry.second.info);
    }
    return clients;
}

CK3ServerEnd::sStats CK3ServerEnd::Get_Stats()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    return m_sStats;
}

bool CK3ServerEnd::Wait_Until(const std::function<bool(const tClients&)>& done, uint32_t ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    tClients clients;
    while (true)
    {
        {
            // Looked at in place: copying the reassembled bytes on every look would slow the receive thread down.
            std::lock_guard<std::mutex> guard(m_cMutex);
            clients.clear();
            for (const auto& entry : m_cClients)
            {
                clients.push_back(&entry.second.info);
            }
            if (done(clients))
            {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool CK3ServerEnd::Send_Raw(uint16_t clientPort, const std::vector<uint8_t>& bytes)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(clientPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(m_iSocket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(bytes.size());
}

// ---------------------------------------------------------------------------------------------------------------

void CK3ServerEnd::Run()
{
    while (true)
    {
        {
            std::lock_guard<std::mutex> guard(m_cMutex);
            if (m_bStop)
            {
                Flush_Delayed(true);
                return;
            }
            Flush_Delayed(false);
        }
        pollfd entry{m_iSocket, POLLIN, 0};
        if (poll(&entry, 1, 5) > 0 && (entry.revents & POLLIN))
        {
            // Drain what is there before the next look at the clock and the stop flag.
            for (int i = 0; i < 256; i++)
            {
                Receive_One();
                pollfd again{m_iSocket, POLLIN, 0};
                if (poll(&again, 1, 0) <= 0)
                {
                    break;
                }
            }
        }
    }
}

void CK3ServerEnd::Receive_One()
{
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    ssize_t received = recvfrom(m_iSocket, m_cReceive.data(), m_cReceive.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&from), &length);
    if (received <= 0 || from.sin_family != AF_INET)
    {
        return;
    }
    std::vector<uint8_t> bytes(m_cReceive.begin(), m_cReceive.begin() + received);

    std::lock_guard<std::mutex> guard(m_cMutex);
    m_sStats.datagrams++;
    if (Draw(m_sIn.dropPercent))
    {
        m_sStats.droppedIn++;
        return;
    }
    if (Draw(m_sIn.corruptPercent))
    {
        bytes[m_cRandom() % bytes.size()] ^= static_cast<uint8_t>(1u << (m_cRandom() % 8));
    }
    if (Draw(m_sIn.delayPercent))
    {
        m_cDelayed.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(m_sIn.delayMs), false,
                              from, std::move(bytes)});
        return;
    }
    Process(from, bytes);
}

void CK3ServerEnd::Flush_Delayed(bool all)
{
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < m_cDelayed.size();)
    {
        if (!all && m_cDelayed[i].due > now)
        {
            i++;
            continue;
        }
        sDelayed item = std::move(m_cDelayed[i]);
        m_cDelayed.erase(m_cDelayed.begin() + static_cast<std::ptrdiff_t>(i));
        if (item.outgoing)
        {
            Send_Now(item.peer, item.bytes);
        }
        else if (!all)
        {
            Process(item.peer, item.bytes);
        }
    }
}

uint16_t CK3ServerEnd::Greeting_Result()
{
    if (!m_uRefuse || m_bSilent)
    {
        return 1;
    }
    m_uRefuse--;
    return 0;
}

bool CK3ServerEnd::Draw(uint32_t percent)
{
    return percent && (m_cRandom() % 100) < percent;
}

CK3ServerEnd::sClientState& CK3ServerEnd::Client_For(const sockaddr_in& from)
{
    auto found = m_cClients.find(Key_Of(from));
    if (found != m_cClients.end())
    {
        return found->second;
    }
    sClientState& client = m_cClients[Key_Of(from)];
    client.address = from;
    client.info.clientId = m_uNextClientId++;
    client.info.port = ntohs(from.sin_port);
    return client;
}

void CK3ServerEnd::Process(const sockaddr_in& from, std::vector<uint8_t>& bytes)
{
    const uint8_t* packet = bytes.data();
    uint32_t received = static_cast<uint32_t>(bytes.size());
    if (received < K3Net::HEADER_SIZE)
    {
        m_sStats.malformed++;
        return;
    }
    uint32_t size = K3Net::Read_U16(packet + K3Net::OFFSET_SIZE);
    if (size < K3Net::HEADER_SIZE || size > received)
    {
        m_sStats.malformed++;
        return;
    }
    if (K3_Packet_CRC(packet) != K3Net::Read_U32(packet))
    {
        m_sStats.crcErrors++;
        return;
    }

    sClientState& client = Client_For(from);
    uint16_t type = K3Net::Read_U16(packet + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK;
    uint32_t id = K3Net::Read_U32(packet + K3Net::OFFSET_ID);
    if (client.info.events.size() < HISTORY_LIMIT)
    {
        sEvent event{type, id, K3Net::Read_U32(packet), static_cast<uint16_t>(size), 0, 0};
        if (type == K3Net::eData_Window && size >= K3Net::DATA_WINDOW_SIZE)
        {
            event.first = K3Net::Read_U32(packet + 14);
            event.last = K3Net::Read_U32(packet + 18);
        }
        client.info.events.push_back(event);
    }

    if (type == K3Net::eHello && size >= K3Net::HELLO_SIZE)
    {
        Note_Hello(client, packet, id);
    }
    if (m_fOverride)
    {
        auto answer = m_fOverride(packet, size);
        if (answer)
        {
            if (!answer->empty())
            {
                Send_Out(client.address, std::move(*answer));
            }
            return;
        }
    }

    switch (type)
    {
    case K3Net::eHello:
        if (size < K3Net::HELLO_SIZE)
        {
            m_sStats.malformed++;
            return;
        }
        Answer_Ack(client, id, Greeting_Result(), true);
        break;
    case K3Net::ePing:
        client.info.pings++;
        Answer_Ack(client, id, Greeting_Result(), false);
        break;
    case K3Net::eData:
        Handle_Data(client, packet, size);
        break;
    case K3Net::eData_Window:
        if (size < K3Net::DATA_WINDOW_SIZE)
        {
            m_sStats.malformed++;
            return;
        }
        Handle_Window(client, packet);
        break;
    case K3Net::eBye:
        client.info.byes++;
        if (!client.info.connections.empty())
        {
            client.info.connections.back().bye = true;
        }
        break;
    default:
        m_sStats.malformed++;
        break;
    }
}

void CK3ServerEnd::Note_Hello(sClientState& client, const uint8_t* packet, uint32_t id)
{
    client.info.hellos++;
    // A resent hello keeps its ID; a new ID means the client dropped what it had and starts over.
    if (!client.info.connections.empty() && client.info.connections.back().helloId == id)
    {
        return;
    }
    sConnection connection;
    connection.helloId = id;
    connection.packetSize = K3Net::Read_U16(packet + 16);
    connection.processId = K3Net::Read_U32(packet + 18);
    for (uint32_t i = 0; i < K3Net::NAME_UNITS; i++)
    {
        char16_t unit = static_cast<char16_t>(K3Net::Read_U16(packet + 30 + i * 2));
        if (!unit)
        {
            break;
        }
        connection.name.push_back(unit);
    }
    client.info.connections.push_back(std::move(connection));
    client.pending.clear();
    client.deliveredFirst = client.deliveredLast = K3Net::NO_ID;
    client.chunkLeft = 0;
    client.chunk.clear();
}

void CK3ServerEnd::Handle_Data(sClientState& client, const uint8_t* packet, uint32_t size)
{
    uint32_t id = K3Net::Read_U32(packet + K3Net::OFFSET_ID);
    bool delivered = client.deliveredFirst <= K3Net::MAX_ID &&
                     K3Net::ID_Distance(client.deliveredFirst, id) <=
                         K3Net::ID_Distance(client.deliveredFirst, client.deliveredLast);
    if (delivered || client.pending.count(id))
    {
        client.info.duplicates++;
        return;
    }
    client.pending[id].payload.assign(packet + K3Net::HEADER_SIZE, packet + size);
}

void CK3ServerEnd::Handle_Window(sClientState& client, const uint8_t* packet)
{
    uint32_t id = K3Net::Read_U32(packet + K3Net::OFFSET_ID);
    uint32_t first = K3Net::Read_U32(packet + 14);
    uint32_t last = K3Net::Read_U32(packet + 18);
    client.info.windowRequests++;
    if (first == 0 || first > K3Net::MAX_ID || last == 0 || last > K3Net::MAX_ID)
    {
        m_sStats.malformed++;
        return;
    }
    uint32_t span = K3Net::ID_Distance(first, last) + 1;
    // A whole window is answered in one report; anything larger is no window of this protocol.
    if (span > (0xFFFFu - K3Net::WINDOW_REPORT_SIZE) * 8)
    {
        m_sStats.malformed++;
        return;
    }
    if (first == client.deliveredFirst && last == client.deliveredLast)
    {
        Answer_Ack(client, id, 1, false);  // our acknowledgment went missing
        return;
    }
    std::vector<uint32_t> lost;
    for (uint32_t i = 0, at = first; i < span; i++, at = K3Net::Next_ID(at))
    {
        if (!client.pending.count(at))
        {
            lost.push_back(i);
        }
    }
    if (lost.empty())
    {
        Deliver_Window(client, first, last);
        Answer_Ack(client, id, 1, false);
        return;
    }
    client.info.reports++;
    if (m_bSilent)
    {
        return;
    }
    CTPData_Window_Report report((span + 7) / 8);
    report.Set_Answered_ID(id);
    for (uint32_t index : lost)
    {
        report.Set_Lost(index);
    }
    m_uNextAnswerId = K3Net::Next_ID(m_uNextAnswerId);
    report.Finalize(m_uNextAnswerId, client.info.clientId);
    Send_Out(client.address, std::vector<uint8_t>(report.Get_Buffer(), report.Get_Buffer() + report.Get_Size()));
}

void CK3ServerEnd::Deliver_Window(sClientState& client, uint32_t first, uint32_t last)
{
    uint32_t span = K3Net::ID_Distance(first, last) + 1;
    for (uint32_t i = 0, at = first; i < span; i++, at = K3Net::Next_ID(at))
    {
        auto& payload = client.pending[at].payload;
        if (!client.info.connections.empty())
        {
            client.info.connections.back().dataPackets++;
        }
        Reassemble(client, payload.data(), static_cast<uint32_t>(payload.size()));
    }
    // Anything else pending is a late copy from an older window.
    client.pending.clear();
    client.deliveredFirst = first;
    client.deliveredLast = last;
    client.info.windowsDelivered++;
}

void CK3ServerEnd::Reassemble(sClientState& client, const uint8_t* data, uint32_t size)
{
    if (client.info.connections.empty())
    {
        return;
    }
    sConnection& connection = client.info.connections.back();
    uint32_t at = 0;
    while (at < size)
    {
        if (client.chunkLeft == 0)
        {
            if (size - at < K3Net::CHUNK_HEAD)
            {
                connection.malformed++;  // a chunk head is never split across packets
                return;
            }
            uint32_t head = K3Net::Read_U32(data + at);
            uint32_t chunkSize = head & K3Net::CHUNK_SIZE_MASK;
            if (chunkSize < K3Net::CHUNK_HEAD)
            {
                connection.malformed++;
                return;
            }
            at += K3Net::CHUNK_HEAD;
            client.chunkChannel = head >> K3Net::CHUNK_CHANNEL_SHIFT;
            client.chunkLeft = chunkSize - K3Net::CHUNK_HEAD;
            client.chunk.clear();
        }
        uint32_t take = std::min(client.chunkLeft, size - at);
        client.chunk.insert(client.chunk.end(), data + at, data + at + take);
        auto& stream = connection.channels[client.chunkChannel];
        stream.insert(stream.end(), data + at, data + at + take);
        at += take;
        client.chunkLeft -= take;
        if (client.chunkLeft == 0)
        {
            connection.chunks++;
            if (m_fChunkSink)
            {
                m_fChunkSink(client.info.clientId, client.chunkChannel, client.chunk.data(), client.chunk.size());
            }
        }
    }
}

void CK3ServerEnd::Answer_Ack(sClientState& client, uint32_t ackedId, uint16_t result, bool hello)
{
    if (m_bSilent)
    {
        return;
    }
    uint32_t capacity = K3Net::ACK_SIZE + K3Net::SERVER_INFO_MIN_SIZE;
    for (const auto& command : m_cCommands)
    {
        capacity += K3Net::EXTENSION_HEAD + static_cast<uint32_t>(command.first.size());
    }
    CTPAcknowledgment ack(std::min<uint32_t>(capacity, MAX_DATAGRAM - 1));
    ack.Set_Answer(ackedId, result);
    bool extensions = false;
    if (hello && m_uReceiveBuffer)
    {
        uint8_t info[K3Net::SERVER_INFO_MIN_SIZE - K3Net::EXTENSION_HEAD] = {};
        K3Net::Write_U32(info + K3Net::SERVER_INFO_BUFFER_OFFSET - K3Net::EXTENSION_HEAD, m_uReceiveBuffer);
        ack.Add_Extension(K3Net::EXTENSION_SERVER_INFO, info, sizeof(info));
        extensions = true;
    }
    for (const auto& command : m_cCommands)
    {
        if (command.second == eCommandForm::Extension || extensions)
        {
            ack.Add_Extension(K3Net::EXTENSION_CHANNELS, command.first.data(),
                              static_cast<uint32_t>(command.first.size()));
            extensions = true;
        }
    }
    if (!extensions)
    {
        for (const auto& command : m_cCommands)
        {
            ack.Append(command.first.data(), static_cast<uint32_t>(command.first.size()));
            ack.Set_Flags(ack.Get_Flags() | K3Net::FLAG_CHANNEL_DATA);
        }
    }
    m_cCommands.clear();
    m_uNextAnswerId = K3Net::Next_ID(m_uNextAnswerId);
    ack.Finalize(m_uNextAnswerId, client.info.clientId);
    Send_Out(client.address, std::vector<uint8_t>(ack.Get_Buffer(), ack.Get_Buffer() + ack.Get_Size()));
}

void CK3ServerEnd::Send_Out(const sockaddr_in& to, std::vector<uint8_t> bytes)
{
    m_sStats.answers++;
    if (Draw(m_sOut.dropPercent))
    {
        m_sStats.droppedOut++;
        return;
    }
    if (Draw(m_sOut.corruptPercent))
    {
        bytes[m_cRandom() % bytes.size()] ^= static_cast<uint8_t>(1u << (m_cRandom() % 8));
    }
    if (Draw(m_sOut.delayPercent))
    {
        m_cDelayed.push_back(
            {std::chrono::steady_clock::now() + std::chrono::milliseconds(m_sOut.delayMs), true, to,
             std::move(bytes)});
        return;
    }
    Send_Now(to, bytes);
}

void CK3ServerEnd::Send_Now(const sockaddr_in& to, const std::vector<uint8_t>& bytes)
{
    sendto(m_iSocket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}
