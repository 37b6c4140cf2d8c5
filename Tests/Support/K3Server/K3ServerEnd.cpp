// The tests' receiving end: the server's receiver behind a loopback socket, with faults injected around it.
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
// Caps each client's event list so long runs stop growing memory; the counters in sClient keep
// counting past it.
constexpr uint32_t HISTORY_LIMIT = 200000;
} // namespace

CK3ServerEnd::CK3ServerEnd() = default;

CK3ServerEnd::~CK3ServerEnd()
{
    // Stop is idempotent, so a server already stopped by the test is destroyed without a second
    // join or close.
    Stop();
}

bool CK3ServerEnd::Start(uint16_t port)
{
    // A second Start on a running server fails and leaves the first socket and thread untouched.
    if (m_iSocket >= 0)
    {
        return false;
    }
    m_iSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (m_iSocket < 0)
    {
        return false;
    }
    // Asks for a 4 MiB receive buffer so bursts queue while the thread holds the lock; the result
    // is not checked.
    int size = 4 * 1024 * 1024;
    setsockopt(m_iSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // getsockname reads the bound address back, so Start(0) yields the kernel's ephemeral port in
    // m_uPort.
    if (bind(m_iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        close(m_iSocket);
        m_iSocket = -1;
        return false;
    }
    m_uPort = ntohs(address.sin_port);
    // Written without the lock because the receive thread does not exist yet; the std::thread
    // start orders it before Run.
    m_bStop = false;
    m_cThread = std::thread(&CK3ServerEnd::Run, this);
    return true;
}

void CK3ServerEnd::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        // The flag is set under the same lock Run takes, so Run sees it on its next loop, at most
        // about one 5 ms poll later.
        m_bStop = true;
    }
    if (m_cThread.joinable())
    {
        m_cThread.join();
    }
    // The socket closes only after the join, so the receive thread never polls or reads a closed
    // descriptor.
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

void CK3ServerEnd::Refuse_Next_Windows(uint32_t count)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_uRefuse_Windows = count;
}

void CK3ServerEnd::Drop_Window_Answers(bool drop)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_bDrop_Window_Answers = drop;
}

bool CK3ServerEnd::Forget(uint16_t clientId)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    // Checked first so a test can tell a forgotten client from one the receiver never knew.
    if (!m_cReceiver.Find(clientId))
    {
        return false;
    }
    m_cReceiver.Forget(clientId);
    return true;
}

void CK3ServerEnd::Set_Receive_Buffer(uint32_t bytes)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_cReceiver.Set_Receive_Buffer(bytes);
}

void CK3ServerEnd::Queue_Channel_Command(uint32_t channel, const std::vector<uint8_t>& data, eCommandForm form)
{
    sK3Command command;
    // The chunk's head carries its whole size, head included: 10 data bytes give a chunk of
    // CHUNK_HEAD + 10 bytes.
    command.chunk.resize(K3Net::CHUNK_HEAD + data.size());
    K3Net::Write_U32(command.chunk.data(), K3Net::Chunk_Head(channel, static_cast<uint32_t>(command.chunk.size())));
    std::copy(data.begin(), data.end(), command.chunk.begin() + K3Net::CHUNK_HEAD);
    command.form = form == eCommandForm::Direct ? eK3Command_Form::eDirect : eK3Command_Form::eExtension;
    // The chunk is built before the lock to keep the receive thread waiting as short a time as
    // possible.
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_cCommands.push_back(std::move(command));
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

void CK3ServerEnd::Set_Keep_Chunks(bool keep)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_bKeepChunks = keep;
}

std::vector<CK3ServerEnd::sClient> CK3ServerEnd::Get_Clients()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    std::vector<sClient> clients;
    // Copies every record, including kept chunk bytes, so the caller may read them after the lock
    // is gone.
    for (const auto& entry : m_cClients)
    {
        clients.push_back(entry.second);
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
    // The deadline is checked after `done`, so `done` runs at least once even with ms = 0.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    tClients clients;
    while (true)
    {
        {
            // Looked at in place: copying the reassembled bytes on every look would slow the receive thread down.
            std::lock_guard<std::mutex> guard(m_cMutex);
            // The pointers point into m_cClients and are valid only while this lock is held.
            clients.clear();
            for (const auto& entry : m_cClients)
            {
                clients.push_back(&entry.second);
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
            // Delayed datagrams are released under the lock, once per loop, before waiting on the
            // socket.
            std::lock_guard<std::mutex> guard(m_cMutex);
            if (m_bStop)
            {
                // On stop, delayed outgoing datagrams still go out; delayed incoming ones are
                // discarded unprocessed.
                Flush_Delayed(true);
                return;
            }
            Flush_Delayed(false);
        }
        pollfd entry{m_iSocket, POLLIN, 0};
        // The 5 ms timeout bounds how late delayed datagrams and the stop flag are noticed.
        if (poll(&entry, 1, 5) > 0 && (entry.revents & POLLIN))
        {
            // Drain what is there before the next look at the clock and the stop flag.
            for (int i = 0; i < 256; i++)
            {
                Receive_One();
                pollfd again{m_iSocket, POLLIN, 0};
                // A zero-timeout poll ends the drain as soon as the socket is empty; the 256 cap
                // returns to the flag and clock under load.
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
    // m_cReceive is used only by this thread, so the read happens before taking the lock.
    ssize_t received = recvfrom(m_iSocket, m_cReceive.data(), m_cReceive.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&from), &length);
    if (received <= 0 || from.sin_family != AF_INET)
    {
        return;
    }
    // Copied out of the shared buffer because a delayed datagram must outlive the next receive.
    std::vector<uint8_t> bytes(m_cReceive.begin(), m_cReceive.begin() + received);

    std::lock_guard<std::mutex> guard(m_cMutex);
    // Every received datagram is counted, including those the faults below drop.
    m_sStats.datagrams++;
    // Drop, corrupt, delay are drawn in that order, so a corrupted datagram can also be delayed; a
    // dropped one is never corrupted.
    if (Draw(m_sIn.dropPercent))
    {
        m_sStats.droppedIn++;
        return;
    }
    if (Draw(m_sIn.corruptPercent))
    {
        // Flips exactly one bit of one random byte; received is at least 1 here, so the modulo
        // never divides by zero.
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
    // The index advances only when an item is kept, because erase shifts the next item into slot
    // i.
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
            // Delayed incoming bytes reach the receiver only here, after their due time, so later
            // datagrams overtake them.
            Process(item.peer, item.bytes);
        }
    }
}

bool CK3ServerEnd::Draw(uint32_t percent)
{
    // Percent 0 short-circuits and consumes no random number, so enabling one fault shifts every
    // later draw of a seeded run; 100 or more always hits.
    return percent && (m_cRandom() % 100) < percent;
}

void CK3ServerEnd::Process(const sockaddr_in& from, std::vector<uint8_t>& bytes)
{
    // The receiver is given steady-clock milliseconds, which only make sense as differences.
    uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
    // Remembered so CHandler::Send can tell answers to window requests apart; datagrams shorter
    // than a header get 0xFFFF, a type none has.
    m_uHandled_Type = bytes.size() >= K3Net::HEADER_SIZE
                          ? K3Net::Read_U16(bytes.data() + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK
                          : 0xFFFF;
    eK3Datagram verdict = m_cReceiver.Process(reinterpret_cast<const sockaddr*>(&from), sizeof(from), bytes.data(),
                                              static_cast<uint32_t>(bytes.size()), now);
    // Reset right after, so answers sent from elsewhere (delayed flushes) are never taken for
    // window answers.
    m_uHandled_Type = 0xFFFF;
    if (verdict == eK3Datagram::eBad_CRC)
    {
        m_sStats.crcErrors++;
    }
    else if (verdict == eK3Datagram::eUnknown_Sender)
    {
        m_sStats.strangers++;
    }
    else if (verdict != eK3Datagram::eAccepted && verdict != eK3Datagram::eOverflow)
    {
        m_sStats.malformed++;
    }
}

CK3ServerEnd::sClient& CK3ServerEnd::Record_Of(const CK3Receiver::sClient& client)
{
    // operator[] creates the record at the client's first event; the port is refreshed on each
    // call, so a client that moves keeps one record under its ID.
    sClient& record = m_cClients[client.clientId];
    record.clientId = client.clientId;
    record.port = ntohs(reinterpret_cast<const sockaddr_in&>(client.address).sin_port);
    return record;
}

void CK3ServerEnd::CHandler::Send(const CK3Receiver::sClient& client, const uint8_t* bytes, uint32_t size)
{
    // Only answers sent while a window request is being handled vanish; they still count in
    // droppedOut.
    if (m_owner.m_bDrop_Window_Answers && m_owner.m_uHandled_Type == K3Net::eData_Window)
    {
        m_owner.m_sStats.droppedOut++;
        return;
    }
    // Otherwise the answer passes through the outgoing faults like any other.
    m_owner.Send_Out(reinterpret_cast<const sockaddr_in&>(client.address), std::vector<uint8_t>(bytes, bytes + size));
}

bool CK3ServerEnd::CHandler::On_Packet(const CK3Receiver::sClient& client, const uint8_t* packet, uint32_t size)
{
    sClient& record = m_owner.Record_Of(client);
    uint16_t type = K3Net::Read_U16(packet + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK;
    uint32_t id = K3Net::Read_U32(packet + K3Net::OFFSET_ID);
    // Past the cap events stop being recorded, while the hello, ping and window counters below
    // keep counting.
    if (record.events.size() < HISTORY_LIMIT)
    {
        sEvent event{type, id, K3Net::Read_U32(packet), static_cast<uint16_t>(size), 0, 0};
        // The bounds are read only from a window request long enough to hold them; shorter ones
        // record first and last as 0.
        if (type == K3Net::eData_Window && size >= K3Net::DATA_WINDOW_SIZE)
        {
            event.first = K3Net::Read_U32(packet + 14);
            event.last = K3Net::Read_U32(packet + 18);
        }
        record.events.push_back(event);
    }
    // Hellos are counted before the override, so a hello answered by the override still counts.
    if (type == K3Net::eHello && size >= K3Net::HELLO_SIZE)
    {
        record.hellos++;
    }
    if (m_owner.m_fOverride)
    {
        auto answer = m_owner.m_fOverride(packet, size);
        if (answer)
        {
            if (!answer->empty())
            {
                m_owner.Send_Out(reinterpret_cast<const sockaddr_in&>(client.address), std::move(*answer));
            }
            // False reports the request as answered here, so pings, windows and byes below are not
            // counted for it.
            return false;
        }
    }
    if (type == K3Net::ePing)
    {
        record.pings++;
    }
    else if (type == K3Net::eData_Window && size >= K3Net::DATA_WINDOW_SIZE)
    {
        record.windowRequests++;
    }
    else if (type == K3Net::eBye)
    {
        record.byes++;
        // A bye without an earlier connection is counted but marks nothing.
        if (!record.connections.empty())
        {
            record.connections.back().bye = true;
        }
    }
    return true;
}

void CK3ServerEnd::CHandler::On_Connection(const CK3Receiver::sClient& client)
{
    sConnection connection;
    connection.helloId = client.hello.id;
    connection.packetSize = client.hello.packetSize;
    connection.processId = client.hello.processId;
    connection.name = client.hello.name;
    // Each call opens a new connection at the back; later chunks, windows and malformed chunks go
    // to that newest one.
    m_owner.Record_Of(client).connections.push_back(std::move(connection));
}

void CK3ServerEnd::CHandler::On_Chunk(const CK3Receiver::sClient& client, uint32_t channel, const uint8_t* data,
                                      uint32_t size)
{
    sClient& record = m_owner.Record_Of(client);
    // Chunks arriving before any connection are ignored entirely: neither kept, counted nor passed
    // to the sink.
    if (record.connections.empty())
    {
        return;
    }
    sConnection& connection = record.connections.back();
    if (m_owner.m_bKeepChunks)
    {
        // With keeping off, channels stays empty and only chunks and chunkBytes grow.
        auto& stream = connection.channels[channel];
        stream.insert(stream.end(), data, data + size);
    }
    connection.chunks++;
    connection.chunkBytes += size;
    if (m_owner.m_fChunkSink)
    {
        m_owner.m_fChunkSink(client.clientId, channel, data, size);
    }
}

void CK3ServerEnd::CHandler::On_Window_Delivered(const CK3Receiver::sClient& client, uint32_t packets)
{
    sClient& record = m_owner.Record_Of(client);
    if (!record.connections.empty())
    {
        sConnection& connection = record.connections.back();
        connection.dataPackets += packets;
        sWindow window;
        window.at = std::chrono::steady_clock::now();
        // Snapshots each channel's current length; a channel first seen later has no entry, and
        // with keeping off starts is empty.
        for (const auto& channel : connection.channels)
        {
            window.starts[channel.first] = channel.second.size();
        }
        connection.windows.push_back(std::move(window));
    }
    // Counted even when no connection exists to attach the window to.
    record.windowsDelivered++;
}

void CK3ServerEnd::CHandler::On_Window_Report(const CK3Receiver::sClient& client, uint32_t)
{
    m_owner.Record_Of(client).reports++;
}

void CK3ServerEnd::CHandler::On_Duplicate(const CK3Receiver::sClient& client)
{
    m_owner.Record_Of(client).duplicates++;
}

void CK3ServerEnd::CHandler::On_Bad_Chunk(const CK3Receiver::sClient& client)
{
    sClient& record = m_owner.Record_Of(client);
    if (!record.connections.empty())
    {
        record.connections.back().malformed++;
    }
}

uint16_t CK3ServerEnd::CHandler::Greeting_Result(const CK3Receiver::sClient&)
{
    // A silent server accepts and leaves the refusal count untouched, so refusals wait until it
    // speaks again.
    if (!m_owner.m_uRefuse || m_owner.m_bSilent)
    {
        return 1;
    }
    m_owner.m_uRefuse--;
    return 0;
}

uint16_t CK3ServerEnd::CHandler::Window_Result(const CK3Receiver::sClient& client)
{
    if (!m_owner.m_uRefuse_Windows)
    {
        return 1;
    }
    m_owner.m_uRefuse_Windows--;
    sClient& record = m_owner.Record_Of(client);
    record.windowsRefused++;
    // Marks the newest recorded window of the newest connection, if there is one.
    if (!record.connections.empty() && !record.connections.back().windows.empty())
    {
        record.connections.back().windows.back().refused = true;
    }
    return 0;
}

bool CK3ServerEnd::CHandler::May_Answer(const CK3Receiver::sClient&)
{
    return !m_owner.m_bSilent;
}

void CK3ServerEnd::CHandler::Take_Commands(const CK3Receiver::sClient&, std::vector<sK3Command>& commands)
{
    // Hands every queued command to this one call, whichever client it is for, and empties the
    // queue.
    for (auto& command : m_owner.m_cCommands)
    {
        commands.push_back(std::move(command));
    }
    m_owner.m_cCommands.clear();
}

void CK3ServerEnd::Send_Out(const sockaddr_in& to, std::vector<uint8_t> bytes)
{
    // Counted before the faults, so answers includes the ones dropped or delayed.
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
    // Delayed answers are sent by Flush_Delayed from Run, in due order, so later answers overtake
    // them.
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
    // The send result is ignored; a lost answer looks to the client like a drop.
    sendto(m_iSocket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}
