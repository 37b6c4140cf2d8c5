// The network provider: socket, receive thread, clients and their streams.
#include "NetProvider.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Property.h"

namespace
{
constexpr uint32_t RECEIVE_BYTES = 65536;
constexpr int SOCKET_BUFFER = 8 * 1024 * 1024;
constexpr long long MEMORY_MIN_MB = 128;
constexpr long long MEMORY_MAX_MB = 8192;
// Each client's unconfirmed data: what it may send in one window (about 15 packets on loopback, 700 remote).
constexpr uint64_t CLIENT_WINDOW_BYTES = 1024 * 1024;

// The setting at name, created with its default when the group lacks it.
CProperty* Setting(CProperty* group, const char* name, CProperty::eType type)
{
    CProperty* setting = nullptr;
    if (group->Get_SubItem(name, setting) && setting)
    {
        return setting;
    }
    if (!CProperty::Create(group, type, name, setting))
    {
        return nullptr;
    }
    return setting;
}

std::string Host_Of(const sockaddr_storage& address, socklen_t length)
{
    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof(host), nullptr, 0,
                    NI_NUMERICHOST) != 0)
    {
        return "unknown";
    }
    std::string text = host;
    // A dual-stack socket shows IPv4 senders as mapped addresses.
    const std::string mapped = "::ffff:";
    if (text.compare(0, mapped.size(), mapped) == 0 && text.find('.') != std::string::npos)
    {
        text = text.substr(mapped.size());
    }
    return text;
}

const char* Verdict_Text(eK3Datagram verdict)
{
    switch (verdict)
    {
    case eK3Datagram::eShort: return "too short";
    case eK3Datagram::eBad_Size: return "wrong size";
    case eK3Datagram::eBad_CRC: return "wrong CRC";
    case eK3Datagram::eBad_Body: return "wrong body";
    case eK3Datagram::eUnknown_Type: return "unknown type";
    case eK3Datagram::eUnknown_Sender: return "no connection";
    default: return "accepted";
    }
}
} // namespace

CNetProvider::sSettings CNetProvider::Read_Settings(CProperty* group)
{
    sSettings settings;
    if (!group)
    {
        return settings;
    }
    if (CProperty* memory = Setting(group, "Memory limit (MB)", CProperty::eInt))
    {
        long long megabytes = 512;
        if (memory->Get_Value(megabytes))
        {
            megabytes = std::min(std::max(megabytes, MEMORY_MIN_MB), MEMORY_MAX_MB);
            settings.memoryBytes = static_cast<uint64_t>(megabytes) << 20;
        }
        memory->Release();
    }
    CProperty* port = nullptr;
    if (!group->Get_SubItem("Port", port) && CProperty::Create(group, CProperty::eInt, "Port", port) && port)
    {
        port->Set_Range(0, 65535);
        port->Set_Value(9009);
        port->Set_Desc("UDP port that K3 programs send to (their \"/K3.Port=\")\nApplication restart is required");
    }
    if (port)
    {
        long long value = 9009;
        if (port->Get_Value(value) && value >= 0 && value <= 65535)
        {
            settings.port = static_cast<uint16_t>(value);
        }
        port->Release();
    }
    CProperty* address = nullptr;
    if (!group->Get_SubItem("Address", address) && CProperty::Create(group, CProperty::eText, "Address", address) &&
        address)
    {
        address->Set_Value("");
        address->Set_Desc("Local address to listen on, empty for every address of the host\n"
                          "Application restart is required");
    }
    if (address)
    {
        std::string text;
        if (address->Get_Value_Copy(text))
        {
            settings.address = text;
        }
        address->Release();
    }
    return settings;
}

uint32_t CNetProvider::Max_Clients(const sSettings& settings)
{
    // An idle client holds a few hundred bytes; what a busy one holds is bounded by its window and counted against
    // the memory limit as it comes, so the count needs no bound of its own.
    return settings.maxClients ? std::min(settings.maxClients, CK3Receiver::MAX_CLIENT_IDS)
                               : CK3Receiver::MAX_CLIENT_IDS;
}

CNetProvider::CNetProvider(Tz::ICore* core, const sSettings& settings)
    : m_core(core), m_settings(settings), m_feed(core, settings.memoryBytes / 2, &m_log)
{
    m_receiver.Set_Receive_Buffer(static_cast<uint32_t>(CLIENT_WINDOW_BYTES));
    m_receiver.Set_Max_Clients(Max_Clients(settings));
    // Half of the memory waits for the storages; the other half holds the clients' windows and partial records.
    m_receiver.Set_Memory_Limit(settings.memoryBytes / 2);
}

CNetProvider::~CNetProvider()
{
    Stop();
    if (m_core)
    {
        m_core->Release();
    }
}

int32_t CNetProvider::Query_Interface(Tz::eInterface, void*& out)
{
    out = nullptr;
    return Tz::eUnknownInterface;
}

int32_t CNetProvider::Add_Ref()
{
    return ++m_count;
}

int32_t CNetProvider::Release()
{
    int32_t count = --m_count;
    if (count == 0)
    {
        delete this;
    }
    return count;
}

int32_t CNetProvider::Import(const char*, uint64_t*)
{
    return Tz::eNotDone;
}

CNetProvider::sCounters CNetProvider::Get_Counters()
{
    std::lock_guard<std::mutex> guard(m_countersMutex);
    return m_counters;
}

bool CNetProvider::Start(bool listen)
{
    if (!listen)
    {
        return m_feed.Start();
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    std::string port = std::to_string(m_settings.port);
    // Every address: the IPv6 wildcard also takes IPv4 senders; the IPv4 wildcard where IPv6 is missing.
    std::vector<std::string> hosts;
    if (m_settings.address.empty())
    {
        hosts = {"::", "0.0.0.0"};
    }
    else
    {
        hosts = {m_settings.address};
    }
    for (const std::string& host : hosts)
    {
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        {
            continue;
        }
        for (addrinfo* candidate = found; candidate && m_socket < 0; candidate = candidate->ai_next)
        {
            int fd = socket(candidate->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
            if (fd < 0)
            {
                continue;
            }
            if (candidate->ai_family == AF_INET6)
            {
                int only = 0;
                setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
            }
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER, sizeof(SOCKET_BUFFER));
            if (bind(fd, candidate->ai_addr, candidate->ai_addrlen) != 0)
            {
                close(fd);
                continue;
            }
            m_socket = fd;
        }
        freeaddrinfo(found);
        if (m_socket >= 0)
        {
            break;
        }
    }
    if (m_socket < 0)
    {
        PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_ERROR, "Can't listen on {%s} port %d", m_settings.address.c_str(),
                     static_cast<int>(m_settings.port));
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &length);
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    m_feed.Start();
    m_thread = std::thread(&CNetProvider::Run, this);
    PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_INFO, "Listening on port %d", static_cast<int>(m_port));
    return true;
}

void CNetProvider::Stop()
{
    m_stop = true;
    if (m_thread.joinable())
    {
        m_thread.join();
    }
    for (auto& entry : m_clients)
    {
        entry.second.mailbox->Detach();
        entry.second.live->ended = true;
        entry.second.source->Finish_All();
    }
    m_clients.clear();
    m_feed.Stop();
    if (m_socket >= 0)
    {
        close(m_socket);
        m_socket = -1;
    }
}

void CNetProvider::Run()
{
    std::vector<uint8_t> buffer(RECEIVE_BYTES);
    while (!m_stop)
    {
        Deliver_Commands();
        pollfd entry{m_socket, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0 || !(entry.revents & POLLIN))
        {
            continue;
        }
        // Drain what is there before looking at the stop flag again.
        for (int i = 0; i < 1024 && !m_stop; i++)
        {
            sockaddr_storage from{};
            socklen_t length = sizeof(from);
            ssize_t received = recvfrom(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &length);
            if (received < 0)
            {
                break;
            }
            Handle(reinterpret_cast<const sockaddr*>(&from), length, buffer.data(), static_cast<uint32_t>(received));
        }
    }
}

void CNetProvider::Process_Datagram(const uint8_t* data, uint32_t size)
{
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Deliver_Commands();
    Handle(reinterpret_cast<const sockaddr*>(&from), sizeof(from), data, size);
}

void CNetProvider::Handle(const sockaddr* from, socklen_t length, const uint8_t* data, uint32_t size)
{
    eK3Datagram verdict = m_receiver.Process(from, length, data, size, K3_Monotonic_Ms());
    {
        std::lock_guard<std::mutex> guard(m_countersMutex);
        m_counters.datagrams++;
        if (verdict == eK3Datagram::eOverflow)
        {
            m_counters.overflow++;
        }
        else if (verdict == eK3Datagram::eUnknown_Sender)
        {
            // After a restart of the server every live client comes through here once before it greets again.
            m_counters.strangers++;
            if (m_counters.strangers <= 10 || m_counters.strangers % 1000 == 0)
            {
                sockaddr_storage address{};
                std::memcpy(&address, from, std::min<size_t>(length, sizeof(address)));
                PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_INFO, "Datagram from {%s} without a connection: told to greet "
                             "again (%llu so far)", Host_Of(address, length).c_str(),
                             static_cast<unsigned long long>(m_counters.strangers));
            }
        }
        else if (verdict != eK3Datagram::eAccepted)
        {
            m_counters.malformed++;
            // The first few say where they come from; after that only every thousandth.
            if (m_counters.malformed <= 10 || m_counters.malformed % 1000 == 0)
            {
                sockaddr_storage address{};
                std::memcpy(&address, from, std::min<size_t>(length, sizeof(address)));
                PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_WARNING, "Datagram from {%s} dropped: %s (%llu so far)",
                             Host_Of(address, length).c_str(), Verdict_Text(verdict),
                             static_cast<unsigned long long>(m_counters.malformed));
            }
        }
    }
    for (uint16_t id : m_ended)
    {
        m_receiver.Forget(id);
    }
    m_ended.clear();
    std::lock_guard<std::mutex> guard(m_countersMutex);
    m_counters.clients = m_receiver.Get_Clients_Count();
}

void CNetProvider::Deliver_Commands()
{
    std::vector<sCommand> commands;
    {
        std::lock_guard<std::mutex> guard(m_commandsMutex);
        commands.swap(m_commands);
    }
    for (const sCommand& command : commands)
    {
        m_receiver.Queue_Command(command.clientId, command.channel, command.record.data(),
                                 static_cast<uint32_t>(command.record.size()));
    }
}

Tz::stStreamInfo CNetProvider::Origin_Of(const CK3Receiver::sClient& client)
{
    Tz::stStreamInfo origin{};
    std::memcpy(&origin.sAddress, &client.address, sizeof(origin.sAddress));
    std::string host = Host_Of(client.address, client.addressLength);
    std::snprintf(origin.pNode, sizeof(origin.pNode), "%s", host.c_str());
    origin.dwProcessId = client.hello.processId;
    origin.sProcessTime.dwHigh = client.hello.timeHigh;
    origin.sProcessTime.dwLow = client.hello.timeLow;
    std::vector<uint8_t> units(client.hello.name.size() * 2);
    for (size_t i = 0; i < client.hello.name.size(); i++)
    {
        units[2 * i] = static_cast<uint8_t>(client.hello.name[i]);
        units[2 * i + 1] = static_cast<uint8_t>(client.hello.name[i] >> 8);
    }
    std::string name = K3_Utf16_To_Utf8(units.data(), client.hello.name.size());
    std::snprintf(origin.pProcessName, sizeof(origin.pProcessName), "%s", name.empty() ? "Unknown" : name.c_str());
    return origin;
}

void CNetProvider::Send(const CK3Receiver::sClient& client, const uint8_t* bytes, uint32_t size)
{
    if (m_socket >= 0)
    {
        sendto(m_socket, bytes, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&client.address),
               client.addressLength);
    }
}

bool CNetProvider::On_Packet(const CK3Receiver::sClient& client, const uint8_t*, uint32_t)
{
    auto found = m_clients.find(client.clientId);
    if (found != m_clients.end())
    {
        found->second.live->lastSeen = client.lastSeen;
    }
    return true;
}

void CNetProvider::On_Connection(const CK3Receiver::sClient& client)
{
    uint64_t processTime = (uint64_t(client.hello.timeHigh) << 32) | client.hello.timeLow;
    auto found = m_clients.find(client.clientId);
    if (found != m_clients.end())
    {
        // The same process greeting again keeps its streams: its channels announce themselves once more.
        if (found->second.processId == client.hello.processId && found->second.processTime == processTime)
        {
            found->second.source->Set_Origin(Origin_Of(client));
            return;
        }
        End_Client(client.clientId);
    }
    sClient& entry = m_clients[client.clientId];
    entry.live = std::make_shared<sK3Liveness>();
    entry.live->silentMs = m_settings.silentMs;
    entry.live->lastSeen = client.lastSeen;
    uint16_t clientId = client.clientId;
    entry.mailbox = std::make_shared<CK3CommandMailbox>(
        [this, clientId](uint32_t channel, const std::vector<uint8_t>& record) {
            std::lock_guard<std::mutex> guard(m_commandsMutex);
            m_commands.push_back(sCommand{clientId, channel, record});
        });
    entry.source = std::make_unique<CK3Source>(m_feed, Origin_Of(client), entry.live, false, entry.mailbox);
    entry.processId = client.hello.processId;
    entry.processTime = processTime;
    PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_INFO, "Client %d: process {%s} %u from {%s}",
                 static_cast<int>(client.clientId), Origin_Of(client).pProcessName, client.hello.processId,
                 Host_Of(client.address, client.addressLength).c_str());
}

void CNetProvider::On_Chunk(const CK3Receiver::sClient& client, uint32_t channel, const uint8_t* data, uint32_t size)
{
    auto found = m_clients.find(client.clientId);
    if (found == m_clients.end())
    {
        return;
    }
    found->second.source->Feed(channel, data, size);
}

void CNetProvider::End_Client(uint16_t clientId)
{
    auto found = m_clients.find(clientId);
    if (found == m_clients.end())
    {
        return;
    }
    found->second.mailbox->Detach();
    found->second.live->ended = true;
    found->second.source->Finish_All();
    m_clients.erase(found);
}

void CNetProvider::On_Bye(const CK3Receiver::sClient& client)
{
    End_Client(client.clientId);
    m_ended.push_back(client.clientId);
}

void CNetProvider::On_Dropped(const CK3Receiver::sClient& client)
{
    // Only when the clients' memory or the client IDs run short; the client is told to greet again when it next
    // asks, and what it had unconfirmed is its to discard (its status shows the reset).
    PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_WARNING,
                 "Too many clients: client %d from {%s}, silent longest, dropped and told to greet again",
                 static_cast<int>(client.clientId), Host_Of(client.address, client.addressLength).c_str());
    End_Client(client.clientId);
    std::lock_guard<std::mutex> guard(m_countersMutex);
    m_counters.dropped++;
}

uint16_t CNetProvider::Greeting_Result(const CK3Receiver::sClient& client)
{
    // A client whose streams are gone (its stream source ended) must start over, or what it sends is lost.
    return m_clients.count(client.clientId) ? 1 : 0;
}

void CNetProvider::On_Bad_Chunk(const CK3Receiver::sClient&)
{
    std::lock_guard<std::mutex> guard(m_countersMutex);
    m_counters.badChunks++;
}
