// The receiving end of the K3 network protocol: datagram checks, answers, window reassembly and chunk framing.
#include "K3Receiver.h"

#include "TPacket.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace
{
constexpr uint32_t MAX_DATAGRAM = 0xFFFF;

// Family, port and address: the bytes that tell two senders apart.
std::string Key_Of(const sockaddr* from, socklen_t length)
{
    if (from->sa_family == AF_INET && length >= sizeof(sockaddr_in))
    {
        const auto* in = reinterpret_cast<const sockaddr_in*>(from);
        std::string key(1, '4');
        key.append(reinterpret_cast<const char*>(&in->sin_port), sizeof(in->sin_port));
        key.append(reinterpret_cast<const char*>(&in->sin_addr), sizeof(in->sin_addr));
        return key;
    }
    if (from->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))
    {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
        std::string key(1, '6');
        key.append(reinterpret_cast<const char*>(&in6->sin6_port), sizeof(in6->sin6_port));
        key.append(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof(in6->sin6_addr));
        key.append(reinterpret_cast<const char*>(&in6->sin6_scope_id), sizeof(in6->sin6_scope_id));
        return key;
    }
    return std::string();
}

// The sender of a client's key (see CK3Receiver::Sender_Of): its address without the port.
std::string Sender_Of_Key(const std::string& key)
{
    if (key.size() >= 3 + 16 && key[0] == '6')
    {
        static const uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(key.data() + 3, MAPPED, sizeof(MAPPED)) == 0)
        {
            // An IPv4 sender on a dual-stack socket is the same sender as on an IPv4 one.
            return std::string(1, '4') + key.substr(3 + 12, 4);
        }
    }
    std::string sender = key.substr(0, 1);
    sender.append(key, std::min<size_t>(key.size(), 3), std::string::npos);
    return sender;
}

// Window bounds a client can send: both valid IDs, and a span one report can answer.
bool Window_Is_Sound(const uint8_t* packet)
{
    uint32_t first = K3Net::Read_U32(packet + 14);
    uint32_t last = K3Net::Read_U32(packet + 18);
    if (first == 0 || first > K3Net::MAX_ID || last == 0 || last > K3Net::MAX_ID)
    {
        return false;
    }
    return K3Net::ID_Distance(first, last) + 1 <= (MAX_DATAGRAM - K3Net::WINDOW_REPORT_SIZE) * 8;
}

// Whether a hello names this process: its ID and its start time.
bool Greets_As(const uint8_t* hello, uint32_t processId, uint32_t timeHigh, uint32_t timeLow)
{
    return processId == K3Net::Read_U32(hello + 18) && timeHigh == K3Net::Read_U32(hello + 22) &&
           timeLow == K3Net::Read_U32(hello + 26);
}

// IDs rise by one a packet (a window restarts them at 1 near the end of the range, a short step forward), so an ID
// more than half the range behind `next` was sent before it; `next` of NO_ID: nothing is behind.
bool Is_Before(uint32_t id, uint32_t next)
{
    return next <= K3Net::MAX_ID && id != next && K3Net::ID_Distance(next, id) > K3Net::MAX_ID / 2;
}
} // namespace

CK3Receiver::CK3Receiver(IHandler& handler) : m_handler(handler)
{
    m_byId.assign(size_t{0xFFFF} + 1, m_clients.end());
    for (uint32_t id = 1; id <= MAX_CLIENT_IDS; id++)
    {
        if (id != K3Net::NO_CLIENT)
        {
            m_freeIds.push_back(static_cast<uint16_t>(id));
        }
    }
}

void CK3Receiver::Set_Hello_Rate(uint32_t perSecond, uint32_t burst)
{
    m_uHelloRate = perSecond;
    m_uHelloBurst = std::max(burst, perSecond ? 1u : 0u);
    m_helloBuckets.clear();
}

void CK3Receiver::Set_Receive_Buffer(uint32_t bytes)
{
    m_uReceiveBuffer = bytes;
}

void CK3Receiver::Set_Max_Clients(uint32_t count)
{
    m_uMaxClients = count;
}

void CK3Receiver::Set_Window_Budget(uint64_t bytes)
{
    m_uWindowBudget = bytes;
}

void CK3Receiver::Set_Memory_Limit(uint64_t bytes)
{
    m_uMemoryLimit = bytes;
}

void CK3Receiver::Account(sState& client)
{
    uint64_t held = client.pendingBytes + client.chunk.capacity();
    m_uHeld = m_uHeld - client.held + held;
    if (!client.held && held)
    {
        client.heldSeen = client.info.lastSeen;
        m_byHolding.insert({client.heldSeen, client.info.clientId});
    }
    else if (client.held && !held)
    {
        m_byHolding.erase({client.heldSeen, client.info.clientId});
    }
    client.held = held;
}

void CK3Receiver::Erase(tClients::iterator client)
{
    Leave_Turn(client->second, false);
    const uint16_t id = client->second.info.clientId;
    m_byAge.erase({client->second.agedSeen, id});
    if (client->second.held)
    {
        m_byHolding.erase({client->second.heldSeen, id});
    }
    m_byId[id] = m_clients.end();
    m_freeIds.push_back(id);
    m_uHeld -= client->second.held;
    m_clients.erase(client);
}

CK3Receiver::tClients::iterator CK3Receiver::Oldest(tAges& ages, uint64_t sState::*aged)
{
    while (!ages.empty())
    {
        const auto first = *ages.begin();
        const tClients::iterator client = m_byId[first.second];
        if (client->second.info.lastSeen == first.first)
        {
            return client;
        }
        // Heard from since it was placed: it goes to its place now. Each client moves at most once per datagram it
        // sent, so the search costs no more than the datagrams did.
        ages.erase(ages.begin());
        client->second.*aged = client->second.info.lastSeen;
        ages.insert({client->second.*aged, first.second});
    }
    return m_clients.end();
}

void CK3Receiver::Evict(tClients::iterator victim)
{
    m_handler.On_Dropped(victim->second.info);
    Erase(victim);
}

bool CK3Receiver::Make_Room(const sState& keep, uint64_t bytes)
{
    if (m_uHeld + bytes <= m_uMemoryLimit)
    {
        return true;
    }
    // The one that holds memory and was heard from longest ago: a sender gone quiet halfway through a window goes
    // before one that is still sending. The client making room is out of the running meanwhile.
    const uint16_t keptId = keep.info.clientId;
    const bool keptHolds = keep.held != 0;
    if (keptHolds)
    {
        m_byHolding.erase({keep.heldSeen, keptId});
    }
    bool room = true;
    while (m_uHeld + bytes > m_uMemoryLimit)
    {
        const auto victim = Oldest(m_byHolding, &sState::heldSeen);
        if (victim == m_clients.end())
        {
            room = false;
            break;
        }
        Evict(victim);
    }
    if (keptHolds)
    {
        m_byHolding.insert({keep.heldSeen, keptId});
    }
    return room;
}

const CK3Receiver::sClient* CK3Receiver::Find(uint16_t clientId) const
{
    const auto client = m_byId[clientId];
    return client == m_clients.end() ? nullptr : &client->second.info;
}

void CK3Receiver::Forget(uint16_t clientId)
{
    const auto client = m_byId[clientId];
    if (client != m_clients.end())
    {
        Erase(client);
    }
}

void CK3Receiver::Expire(uint64_t now, uint64_t silentMs)
{
    // Oldest first: the search ends at the first client heard from within the time.
    for (auto oldest = Oldest(); oldest != m_clients.end(); oldest = Oldest())
    {
        const uint64_t seen = oldest->second.info.lastSeen;
        if (now <= seen || now - seen <= silentMs)
        {
            break;
        }
        m_handler.On_Expired(oldest->second.info);
        Erase(oldest);
    }
    Prune_Hello_Buckets(now);
}

std::string CK3Receiver::Sender_Of(const sockaddr* from, socklen_t length)
{
    const std::string key = from ? Key_Of(from, length) : std::string();
    return key.empty() ? key : Sender_Of_Key(key);
}

bool CK3Receiver::Hello_Allowed(const std::string& key, uint64_t now)
{
    if (!m_uHelloRate)
    {
        return true;
    }
    // By sender: a flood comes from one address through many ports.
    const std::string address = Sender_Of_Key(key);
    auto found = m_helloBuckets.find(address);
    if (found == m_helloBuckets.end())
    {
        found = m_helloBuckets.emplace(address, sHelloBucket{double(m_uHelloBurst), now}).first;
    }
    sHelloBucket& bucket = found->second;
    if (now > bucket.at)
    {
        const double refill = double(now - bucket.at) * m_uHelloRate / 1000.0;
        bucket.tokens = std::min<double>(m_uHelloBurst, bucket.tokens + refill);
    }
    bucket.at = std::max(bucket.at, now);
    if (bucket.tokens < 1.0)
    {
        m_uFloodHellos++;
        return false;
    }
    bucket.tokens -= 1.0;
    return true;
}

void CK3Receiver::Prune_Hello_Buckets(uint64_t now)
{
    // An address whose allowance has grown whole again is as good as one never seen: its entry goes, so that many
    // addresses greeting once do not keep memory.
    if (!m_uHelloRate || now - m_uHelloPruned < 1000)
    {
        return;
    }
    m_uHelloPruned = now;
    const uint64_t refillMs = uint64_t{m_uHelloBurst} * 1000 / m_uHelloRate + 1;
    for (auto it = m_helloBuckets.begin(); it != m_helloBuckets.end();)
    {
        it = now > it->second.at && now - it->second.at > refillMs ? m_helloBuckets.erase(it) : std::next(it);
    }
}

bool CK3Receiver::Queue_Command(uint16_t clientId, uint32_t channel, const uint8_t* data, uint32_t size,
                                eK3Command_Form form)
{
    if (channel >= 32 || (size && !data) || size > MAX_DATAGRAM - K3Net::ACK_SIZE - 2 * K3Net::CHUNK_HEAD)
    {
        return false;
    }
    const auto client = m_byId[clientId];
    if (client != m_clients.end())
    {
        sK3Command command;
        command.chunk.resize(K3Net::CHUNK_HEAD + size);
        K3Net::Write_U32(command.chunk.data(), K3Net::Chunk_Head(channel, K3Net::CHUNK_HEAD + size));
        if (size)
        {
            std::memcpy(command.chunk.data() + K3Net::CHUNK_HEAD, data, size);
        }
        command.form = form;
        client->second.commands.push_back(std::move(command));
        return true;
    }
    return false;
}

uint32_t CK3Receiver::Next_Answer_ID()
{
    m_uNextAnswerId = K3Net::Next_ID(m_uNextAnswerId);
    return m_uNextAnswerId;
}

CK3Receiver::sState* CK3Receiver::New_Client(const std::string& key, const sockaddr* from, socklen_t length,
                                              uint64_t now)
{
    uint32_t most = m_uMaxClients ? std::min(m_uMaxClients, MAX_CLIENT_IDS) : MAX_CLIENT_IDS;
    while (m_clients.size() >= most || m_freeIds.empty())
    {
        const auto oldest = Oldest();
        if (oldest == m_clients.end())
        {
            break;
        }
        Evict(oldest);
    }
    if (m_freeIds.empty())
    {
        return nullptr;
    }
    // IDs are given in turn; 0 and the "no client" value never are.
    const uint16_t id = m_freeIds.front();
    m_freeIds.pop_front();

    const auto entry = m_clients.emplace(key, sState{}).first;
    sState& client = entry->second;
    client.deliveredFirst = client.deliveredLast = K3Net::NO_ID;
    client.info.clientId = id;
    std::memcpy(&client.info.address, from, std::min<size_t>(length, sizeof(client.info.address)));
    client.info.addressLength = std::min<socklen_t>(length, sizeof(client.info.address));
    client.info.lastSeen = now;
    client.agedSeen = now;
    m_byId[id] = entry;
    m_byAge.insert({now, id});
    return &client;
}

eK3Datagram CK3Receiver::Answer_Stranger(const sockaddr* from, socklen_t length, const uint8_t* packet,
                                         uint16_t type)
{
    // Data and byes of a connection the server does not hold are dropped; the client's next ping or window request
    // learns that it has to greet again.
    if (type != K3Net::ePing && type != K3Net::eData_Window)
    {
        return eK3Datagram::eUnknown_Sender;
    }
    sClient stranger;
    std::memcpy(&stranger.address, from, std::min<size_t>(length, sizeof(stranger.address)));
    stranger.addressLength = std::min<socklen_t>(length, sizeof(stranger.address));
    // The client takes the ID of every answer as its own; it keeps the one it has until its hello is answered.
    stranger.clientId = K3Net::Read_U16(packet + K3Net::OFFSET_CLIENT);
    if (!m_handler.May_Answer(stranger))
    {
        return eK3Datagram::eUnknown_Sender;
    }
    CTPAcknowledgment ack;
    ack.Set_Answer(K3Net::Read_U32(packet + K3Net::OFFSET_ID), 0);
    ack.Finalize(Next_Answer_ID(), stranger.clientId);
    m_handler.Send(stranger, ack.Get_Buffer(), ack.Get_Size());
    return eK3Datagram::eUnknown_Sender;
}

eK3Datagram CK3Receiver::Process(const sockaddr* from, socklen_t fromLength, const uint8_t* packet, uint32_t received,
                                 uint64_t now)
{
    if (!packet || received < K3Net::HEADER_SIZE)
    {
        return eK3Datagram::eShort;
    }
    uint32_t size = K3Net::Read_U16(packet + K3Net::OFFSET_SIZE);
    if (size < K3Net::HEADER_SIZE || size > received)
    {
        return eK3Datagram::eBad_Size;
    }
    if (K3_Packet_CRC(packet) != K3Net::Read_U32(packet))
    {
        return eK3Datagram::eBad_CRC;
    }
    uint16_t type = K3Net::Read_U16(packet + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK;
    uint32_t id = K3Net::Read_U32(packet + K3Net::OFFSET_ID);
    if (type > K3Net::eBye)
    {
        return eK3Datagram::eUnknown_Type;
    }
    if ((type == K3Net::eHello && size < K3Net::HELLO_SIZE) ||
        (type == K3Net::eData_Window && (size < K3Net::DATA_WINDOW_SIZE || !Window_Is_Sound(packet))))
    {
        return eK3Datagram::eBad_Body;
    }
    std::string key = from ? Key_Of(from, fromLength) : std::string();
    if (key.empty())
    {
        return eK3Datagram::eShort;
    }
    sState* found = nullptr;
    auto known = m_clients.find(key);
    if (known != m_clients.end())
    {
        if (Is_Former_Copy(known->second, packet, type, now))
        {
            m_handler.On_Duplicate(known->second.info);    // of the process that gave way: not this one's
            return eK3Datagram::eAccepted;
        }
        if (type == K3Net::eHello && Is_Other_Process(known->second, packet))
        {
            const uint64_t seen = known->second.info.lastSeen;
            if (now < seen + REPLACE_SILENCE_MS)
            {
                // Neither answered nor taken for a sign of life of the known sender.
                m_uLivePortHellos++;
                return eK3Datagram::eHello_Live_Port;
            }
            if (!Hello_Allowed(key, now))
            {
                return eK3Datagram::eHello_Flood;
            }
            found = Replace(known, key, from, fromLength, now);
            if (!found)
            {
                return eK3Datagram::eUnknown_Sender;
            }
        }
        else
        {
            found = &known->second;
            found->info.lastSeen = now;
        }
    }
    else if (type == K3Net::eHello)
    {
        if (!Hello_Allowed(key, now))
        {
            return eK3Datagram::eHello_Flood;
        }
        found = New_Client(key, from, fromLength, now);
        if (!found)
        {
            return eK3Datagram::eUnknown_Sender;
        }
    }
    else
    {
        return Answer_Stranger(from, fromLength, packet, type);
    }
    sState& client = *found;
    if (type == K3Net::eHello)
    {
        if (Is_Stale_Hello(client, packet, id, now))
        {
            m_handler.On_Duplicate(client.info);    // a late copy: its connection has been answered and used
            return eK3Datagram::eAccepted;
        }
        Note_Hello(client, packet, id);
        client.helloAt = now;
    }
    if (!m_handler.On_Packet(client.info, packet, size))
    {
        return eK3Datagram::eAccepted;
    }

    switch (type)
    {
    case K3Net::eHello:
        Answer_Ack(client, id, m_handler.Greeting_Result(client.info), true);
        return eK3Datagram::eAccepted;
    case K3Net::ePing:
        Answer_Ack(client, id, m_handler.Greeting_Result(client.info), false);
        return eK3Datagram::eAccepted;
    case K3Net::eData:
        return Handle_Data(client, packet, size);
    case K3Net::eData_Window:
        return Handle_Window(key, client, packet);
    case K3Net::eBye:
        m_handler.On_Bye(client.info);
        return eK3Datagram::eAccepted;
    default:
        return eK3Datagram::eUnknown_Type;
    }
}

bool CK3Receiver::May_Go_First(const sockaddr* from, socklen_t fromLength, const uint8_t* data, uint32_t size) const
{
    if (!from || !data || size < K3Net::HEADER_SIZE)
    {
        return false;
    }
    const uint16_t type = K3Net::Read_U16(data + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK;
    if (type == K3Net::ePing)
    {
        return true;
    }
    if (type != K3Net::eHello || size < K3Net::HELLO_SIZE)
    {
        return false;
    }
    const auto known = m_clients.find(Key_Of(from, fromLength));
    return known == m_clients.end() || !Is_Other_Process(known->second, data);
}

void CK3Receiver::Note_Hello(sState& client, const uint8_t* packet, uint32_t id)
{
    // A resent hello keeps its ID; a new ID means the client dropped what it had and starts over.
    if (client.info.greeted && client.info.hello.id == id)
    {
        return;
    }
    sK3Hello& hello = client.info.hello;
    hello.id = id;
    hello.packetSize = K3Net::Read_U16(packet + 16);
    hello.processId = K3Net::Read_U32(packet + 18);
    hello.timeHigh = K3Net::Read_U32(packet + 22);
    hello.timeLow = K3Net::Read_U32(packet + 26);
    hello.name.clear();
    for (uint32_t i = 0; i < K3Net::NAME_UNITS; i++)
    {
        char16_t unit = static_cast<char16_t>(K3Net::Read_U16(packet + 30 + i * 2));
        if (!unit)
        {
            break;
        }
        hello.name.push_back(unit);
    }
    client.info.greeted = true;
    client.answerMark = 0;
    Leave_Turn(client, false);
    client.pending.clear();
    client.pendingBytes = 0;
    client.deliveredFirst = client.deliveredLast = K3Net::NO_ID;
    client.nextId = K3Net::Next_ID(id);
    client.chunkLeft = 0;
    client.chunkSkipped = false;
    std::vector<uint8_t>().swap(client.chunk);
    Account(client);
    m_handler.On_Connection(client.info);
}

bool CK3Receiver::Is_Other_Process(const sState& client, const uint8_t* hello)
{
    const sK3Hello& known = client.info.hello;
    return client.info.greeted && !Greets_As(hello, known.processId, known.timeHigh, known.timeLow);
}

bool CK3Receiver::Is_Former_Copy(const sState& client, const uint8_t* packet, uint16_t type, uint64_t now) const
{
    const sFormer& former = client.former;
    if (!former.set || (now > former.at && now - former.at >= STALE_HELLO_MS))
    {
        return false;
    }
    if (type == K3Net::eHello)
    {
        // The port was taken by another process, so the one before cannot greet from it any more: its hello is late.
        return Greets_As(packet, former.processId, former.timeHigh, former.timeLow);
    }
    // Its other packets carry the client ID it was given; the newcomer was given another.
    return former.clientId != client.info.clientId &&
           K3Net::Read_U16(packet + K3Net::OFFSET_CLIENT) == former.clientId;
}

CK3Receiver::sState* CK3Receiver::Replace(tClients::iterator old, const std::string& key, const sockaddr* from,
                                          socklen_t length, uint64_t now)
{
    const sClient& gone = old->second.info;
    sFormer former;
    former.processId = gone.hello.processId;
    former.timeHigh = gone.hello.timeHigh;
    former.timeLow = gone.hello.timeLow;
    former.clientId = gone.clientId;
    former.at = now;
    former.set = true;
    m_handler.On_Replaced(gone);
    // The newcomer starts clean under a client ID of its own (a freed ID goes last in line): nothing queued for the
    // one before, and none of its state, reaches it.
    Erase(old);
    sState* fresh = New_Client(key, from, length, now);
    if (fresh)
    {
        fresh->former = former;
    }
    return fresh;
}

bool CK3Receiver::Is_Stale_Hello(const sState& client, const uint8_t* packet, uint32_t id, uint64_t now) const
{
    // Only a copy from the same process, and only while a late copy can still be on its way: a new sink of that
    // process that was given the same port starts its IDs anew, and is let in once that time has passed.
    const sK3Hello& hello = client.info.hello;
    return client.info.greeted && now - client.helloAt < STALE_HELLO_MS &&
           Greets_As(packet, hello.processId, hello.timeHigh, hello.timeLow) && Is_Before(id, hello.id);
}

eK3Datagram CK3Receiver::Handle_Data(sState& client, const uint8_t* packet, uint32_t size)
{
    uint32_t id = K3Net::Read_U32(packet + K3Net::OFFSET_ID);
    // A packet of a window already delivered, or of an earlier connection, is a late copy: kept, it could make a
    // late copy of its window request deliver that window again.
    if (Is_Before(id, client.nextId) || client.pending.count(id))
    {
        m_handler.On_Duplicate(client.info);
        return eK3Datagram::eAccepted;
    }
    uint32_t bound = m_uReceiveBuffer ? m_uReceiveBuffer : DEFAULT_CLIENT_BYTES;
    uint32_t payload = size - K3Net::HEADER_SIZE;
    if (client.pendingBytes + payload > bound)
    {
        return eK3Datagram::eOverflow;
    }
    if (m_uMemoryLimit && !Make_Room(client, payload))
    {
        return eK3Datagram::eOverflow;
    }
    // A recycled entry keeps its buffer: no allocation per packet once the first windows have come. Only one about
    // this size, so that what the clients hold stays about what they are counted for.
    if (!m_spareNodes.empty() && m_spareNodes.back().mapped().capacity() >= payload &&
        m_spareNodes.back().mapped().capacity() <= 2 * size_t{payload} + 256)
    {
        tPending::node_type node = std::move(m_spareNodes.back());
        m_spareNodes.pop_back();
        m_uSpareBytes -= node.mapped().capacity();
        node.key() = id;
        node.mapped().assign(packet + K3Net::HEADER_SIZE, packet + size);
        client.pending.insert(std::move(node));
    }
    else
    {
        client.pending[id].assign(packet + K3Net::HEADER_SIZE, packet + size);
    }
    client.pendingBytes += payload;
    Account(client);
    return eK3Datagram::eAccepted;
}

eK3Datagram CK3Receiver::Handle_Window(const std::string& key, sState& client, const uint8_t* packet)
{
    uint32_t id = K3Net::Read_U32(packet + K3Net::OFFSET_ID);
    uint32_t first = K3Net::Read_U32(packet + 14);
    uint32_t last = K3Net::Read_U32(packet + 18);
    // Checked by Window_Is_Sound: a whole window is answered in one report.
    uint32_t span = K3Net::ID_Distance(first, last) + 1;
    if (first == client.deliveredFirst && last == client.deliveredLast)
    {
        if (client.answerMark)
        {
            client.answerId = id;           // asked again while its records are being kept: answered then
            return eK3Datagram::eAccepted;
        }
        Answer_Ack(client, id, client.deliveredResult, false);  // our answer went missing
        return eK3Datagram::eAccepted;
    }
    if (Is_Before(first, client.nextId))
    {
        // A late copy of a request the client has moved past: its window was delivered (the client moves on only
        // when it is acknowledged), or belongs to a connection given up. Answered as whole, never delivered again;
        // the client ignores an answer to a request it no longer waits for.
        m_handler.On_Duplicate(client.info);
        if (!Is_Before(last, client.nextId))
        {
            return eK3Datagram::eBad_Body;      // bounds across what was delivered: no client sends them
        }
        Answer_Ack(client, id, 1, false);
        return eK3Datagram::eAccepted;
    }
    if (client.waiting)
    {
        if (first == client.waitFirst && last == client.waitLast)
        {
            client.waitId = id;         // asked again: answered as its turn comes
            Serve_Turns();
            return eK3Datagram::eAccepted;
        }
        Leave_Turn(client, false);      // other bounds before an answer: no client sends them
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
        // Behind the windows that wait already, whatever room there is now: they go first.
        const bool others = !m_turns.empty();
        if (!others && m_handler.May_Deliver(client.info, client.pendingBytes))
        {
            Deliver_Whole(key, client, first, last, id);
            return eK3Datagram::eAccepted;
        }
        Wait_Turn(key, client, first, last, id);
        m_handler.On_Window_Waits(client.info);
        if (others)
        {
            Serve_Turns();
        }
        return eK3Datagram::eAccepted;
    }
    m_handler.On_Window_Report(client.info, static_cast<uint32_t>(lost.size()));
    if (!m_handler.May_Answer(client.info))
    {
        return eK3Datagram::eAccepted;
    }
    CTPData_Window_Report report((span + 7) / 8);
    report.Set_Answered_ID(id);
    for (uint32_t index : lost)
    {
        report.Set_Lost(index);
    }
    report.Finalize(Next_Answer_ID(), client.info.clientId);
    m_handler.Send(client.info, report.Get_Buffer(), report.Get_Size());
    return eK3Datagram::eAccepted;
}

void CK3Receiver::Deliver_Whole(const std::string& key, sState& client, uint32_t first, uint32_t last,
                                uint32_t requestId)
{
    Deliver_Window(client, first, last);
    client.deliveredResult = m_handler.Window_Result(client.info);
    // A refusal (the client starts over) promises nothing kept, so it need not wait for the storages.
    const uint64_t mark = client.deliveredResult == 1 ? m_handler.Hold_Answer(client.info) : 0;
    client.answerMark = mark;
    client.answerId = requestId;
    if (mark)
    {
        m_held.push(sHeld{key, mark, 0});
        return;
    }
    Answer_Ack(client, requestId, client.deliveredResult, false);
}

CK3Receiver::CTurns::sPlace CK3Receiver::CTurns::Join(const std::string& program, uint16_t clientId)
{
    auto found = m_byKey.find(program);
    if (found == m_byKey.end())
    {
        m_programs.push_back(sProgram{program, {}});
        found = m_byKey.emplace(program, std::prev(m_programs.end())).first;
    }
    const tPrograms::iterator entry = found->second;
    entry->clients.push_back(clientId);
    m_count++;
    return sPlace{entry, std::prev(entry->clients.end())};
}

void CK3Receiver::CTurns::Leave(const sPlace& place, bool served)
{
    place.program->clients.erase(place.client);
    m_count--;
    if (place.program->clients.empty())
    {
        m_byKey.erase(place.program->key);
        m_programs.erase(place.program);
    }
    else if (served)
    {
        m_programs.splice(m_programs.end(), m_programs, place.program);
    }
}

void CK3Receiver::Wait_Turn(const std::string& key, sState& client, uint32_t first, uint32_t last, uint32_t requestId)
{
    client.waiting = true;
    client.waitFirst = first;
    client.waitLast = last;
    client.waitId = requestId;
    client.turn = m_turns.Join(Sender_Of_Key(key), client.info.clientId);
}

void CK3Receiver::Leave_Turn(sState& client, bool served)
{
    if (client.waiting)
    {
        client.waiting = false;
        m_turns.Leave(client.turn, served);
    }
}

void CK3Receiver::Serve_Turns()
{
    while (!m_turns.empty())
    {
        const tClients::iterator next = m_byId[m_turns.front()];
        sState& client = next->second;
        // The window waits whole: its packets stay until it is delivered, or its client is forgotten or starts over,
        // which takes it out of the turns.
        if (!m_handler.May_Deliver(client.info, client.pendingBytes))
        {
            return;
        }
        Leave_Turn(client, true);
        Deliver_Whole(next->first, client, client.waitFirst, client.waitLast, client.waitId);
    }
}

void CK3Receiver::Release_Answers(uint64_t kept)
{
    while (!m_held.empty() && m_held.front().mark <= kept)
    {
        const sHeld held = m_held.pop();
        // The client may have been forgotten, or have started over, since.
        auto found = m_clients.find(held.key);
        if (found == m_clients.end() || found->second.answerMark != held.mark)
        {
            continue;
        }
        found->second.answerMark = 0;
        found->second.deliveredResult = m_handler.Window_Result(found->second.info);
        Answer_Ack(found->second, found->second.answerId, found->second.deliveredResult, false);
    }
}

void CK3Receiver::Deliver_Window(sState& client, uint32_t first, uint32_t last)
{
    uint32_t span = K3Net::ID_Distance(first, last) + 1;
    // Checked by Handle_Window: every packet of the window is pending.
    m_window.clear();
    m_window.reserve(span);
    for (uint32_t i = 0, at = first; i < span; i++, at = K3Net::Next_ID(at))
    {
        m_window.push_back(client.pending.extract(at));
    }
    // Anything else pending is a late copy from an older window.
    while (!client.pending.empty())
    {
        Recycle(client.pending.extract(client.pending.begin()));
    }
    client.pendingBytes = 0;
    client.deliveredFirst = first;
    client.deliveredLast = last;
    client.nextId = K3Net::Next_ID(last);
    m_handler.On_Window_Delivered(client.info, span);
    for (auto& node : m_window)
    {
        if (node)
        {
            Reassemble(client, node.mapped().data(), static_cast<uint32_t>(node.mapped().size()));
            Recycle(std::move(node));
        }
    }
    m_window.clear();
    if (client.chunkLeft == 0 && client.chunk.capacity() > KEPT_CHUNK_BYTES)
    {
        std::vector<uint8_t>().swap(client.chunk);
    }
    Account(client);
}

void CK3Receiver::Recycle(tPending::node_type node)
{
    if (!node)
    {
        return;
    }
    // Kept while they are few: what the spares hold is memory beyond the clients' bound.
    const size_t capacity = node.mapped().capacity();
    if (capacity <= MAX_DATAGRAM && m_uSpareBytes + capacity <= SPARE_BYTES)
    {
        m_uSpareBytes += capacity;
        m_spareNodes.push_back(std::move(node));
    }
}

void CK3Receiver::Reassemble(sState& client, const uint8_t* data, uint32_t size)
{
    uint32_t at = 0;
    while (at < size)
    {
        if (client.chunkLeft == 0)
        {
            if (size - at < K3Net::CHUNK_HEAD)
            {
                m_handler.On_Bad_Chunk(client.info);  // a chunk head is never split across packets
                return;
            }
            uint32_t head = K3Net::Read_U32(data + at);
            uint32_t chunkSize = head & K3Net::CHUNK_SIZE_MASK;
            if (chunkSize < K3Net::CHUNK_HEAD)
            {
                m_handler.On_Bad_Chunk(client.info);
                return;
            }
            at += K3Net::CHUNK_HEAD;
            client.chunkChannel = head >> K3Net::CHUNK_CHANNEL_SHIFT;
            client.chunkLeft = chunkSize - K3Net::CHUNK_HEAD;
            // No client sends a chunk this large: its bytes are passed over rather than held.
            client.chunkSkipped = chunkSize > MAX_CHUNK;
            if (client.chunkSkipped)
            {
                m_handler.On_Bad_Chunk(client.info);
            }
            client.chunk.clear();
            // A chunk whole inside this packet is handed out from the packet's own bytes.
            if (!client.chunkSkipped && client.chunkLeft <= size - at)
            {
                const uint32_t length = client.chunkLeft;
                client.chunkLeft = 0;
                m_handler.On_Chunk(client.info, client.chunkChannel, data + at, length);
                at += length;
                continue;
            }
        }
        uint32_t take = std::min(client.chunkLeft, size - at);
        if (!client.chunkSkipped)
        {
            client.chunk.insert(client.chunk.end(), data + at, data + at + take);
        }
        at += take;
        client.chunkLeft -= take;
        if (client.chunkLeft == 0 && !client.chunkSkipped)
        {
            m_handler.On_Chunk(client.info, client.chunkChannel, client.chunk.data(),
                               static_cast<uint32_t>(client.chunk.size()));
        }
    }
}

void CK3Receiver::Answer_Ack(sState& client, uint32_t ackedId, uint16_t result, bool hello)
{
    if (!m_handler.May_Answer(client.info))
    {
        return;
    }
    std::vector<sK3Command> commands = std::move(client.commands);
    client.commands.clear();
    m_handler.Take_Commands(client.info, commands);

    uint32_t capacity = K3Net::ACK_SIZE + K3Net::SERVER_INFO_MIN_SIZE;
    for (const auto& command : commands)
    {
        capacity += K3Net::EXTENSION_HEAD + static_cast<uint32_t>(command.chunk.size());
    }
    CTPAcknowledgment ack(std::min<uint32_t>(capacity, MAX_DATAGRAM));
    ack.Set_Answer(ackedId, result);
    bool extensions = false;
    uint32_t announced = hello ? m_uReceiveBuffer : 0;
    if (m_uWindowBudget && client.info.greeted)
    {
        // The client divides the buffer by its packet size and keeps one packet less as its window; below three
        // packets the window would be one packet, below one it would wrap.
        uint64_t floor = 3ull * std::max<uint32_t>(client.info.hello.packetSize, 1);
        // Windows only ever shrink: a client that greets while few others send is given no more than a
        // sixteenth, so that a crowd arriving at once does not start with more in flight than the budget.
        uint64_t share = std::max<uint64_t>(m_uWindowBudget / std::max<size_t>(m_clients.size(), MIN_SHARES), floor);
        if (m_uReceiveBuffer)
        {
            share = std::min<uint64_t>(share, std::max<uint64_t>(m_uReceiveBuffer, floor));
        }
        announced = static_cast<uint32_t>(std::min<uint64_t>(share, 0xFFFFFFFFu));
    }
    if (announced)
    {
        uint8_t info[K3Net::SERVER_INFO_MIN_SIZE - K3Net::EXTENSION_HEAD] = {};
        K3Net::Write_U32(info + K3Net::SERVER_INFO_BUFFER_OFFSET - K3Net::EXTENSION_HEAD, announced);
        ack.Add_Extension(K3Net::EXTENSION_SERVER_INFO, info, sizeof(info));
        extensions = true;
    }
    for (const auto& command : commands)
    {
        if (command.form == eK3Command_Form::eExtension || extensions)
        {
            extensions = true;
            break;
        }
    }
    // What does not fit into this answer waits for the next one.
    size_t sent = 0;
    for (; sent < commands.size(); sent++)
    {
        const auto& chunk = commands[sent].chunk;
        bool added = extensions ? ack.Add_Extension(K3Net::EXTENSION_CHANNELS, chunk.data(),
                                                    static_cast<uint32_t>(chunk.size()))
                                : ack.Append(chunk.data(), static_cast<uint32_t>(chunk.size()));
        if (!added)
        {
            break;
        }
        if (!extensions)
        {
            ack.Set_Flags(ack.Get_Flags() | K3Net::FLAG_CHANNEL_DATA);
        }
    }
    client.commands.assign(std::make_move_iterator(commands.begin() + static_cast<std::ptrdiff_t>(sent)),
                           std::make_move_iterator(commands.end()));
    ack.Finalize(Next_Answer_ID(), client.info.clientId);
    m_handler.Send(client.info, ack.Get_Buffer(), ack.Get_Size());
}
