// The network provider: socket, receive thread, clients and their streams.
#include "NetProvider.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "PortSetting.h"
#include "Property.h"
#include "Shared/ThreadInfo.h"
#include "TPacket.h"

namespace
{
constexpr uint32_t RECEIVE_BYTES = 65536;
// Datagrams taken from the socket in one call.
constexpr unsigned RECEIVE_SLOTS = 64;
constexpr uint64_t SLOT_AREA = uint64_t{RECEIVE_SLOTS} * RECEIVE_BYTES;
constexpr size_t HUGE_PAGE = size_t{2} << 20;
// Datagrams smaller than this on average are copied out of their slots while the protocol thread is behind.
constexpr uint64_t SMALL_DATAGRAM = RECEIVE_BYTES / 8;
// Received datagrams waiting for the protocol thread (slot areas count whole); beyond it the receive thread waits
// and the socket holds them.
constexpr uint64_t HANDOVER_BYTES = 64ull * 1024 * 1024;
constexpr size_t SPARE_BATCHES = 8;
// Slot areas are kept once made, as many as the bound lets wait: giving one back to the system and mapping it anew
// costs far more than its memory while the site is busy.
constexpr size_t SPARE_SLOT_AREAS = HANDOVER_BYTES / SLOT_AREA;
// Quiet for this long, the site gives its memory back: past the storages' giving back of their quiet streams'
// buffers (a second or two after their last write-out).
constexpr uint64_t GIVE_BACK_QUIET_MS = 3000;
constexpr long long MEMORY_MIN_MB = 128;
constexpr long long MEMORY_MAX_MB = 8192;
// What the memory setting bounds, as the property dialog shows it (the configuration keeps its own text): an entry
// out of its range is brought into it there (and the dialog says so), as a value out of it in the file is when it is
// read.
constexpr const char* MEMORY_DESCRIPTION =
    "Maximal amount of memory which may be allocated by network provider, from 128 to 8192 MB. It bounds the live "
    "streams: the records in flight and waiting for their storage take at most this much, and what the live streams "
    "hold (their settings, counters and descriptions) as much again, shared among the senders and their programs; "
    "past its share a program's new streams are refused (its first always has room)\n"
    "Application restart is required";
// Each client's unconfirmed data: what it may send in one window (about 15 packets on loopback, 700 remote).
constexpr uint64_t CLIENT_WINDOW_BYTES = 1024 * 1024;
constexpr uint64_t WINDOW_BUDGET = 4 * 1024 * 1024;
// A sink's packet IDs start at 1: the hello with that ID is its program's first connection, every later hello comes
// after a reset, when what the program numbered before may be in a stream of an earlier connection (or server).
constexpr uint32_t FIRST_HELLO_ID = 1;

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

// The port of a sender's address, 0 for another family.
uint16_t Port_Of(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
    {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6)
    {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return 0;
}

// The host of a datagram's sender, as the socket gave its address.
std::string Host_Of(const sockaddr* from, socklen_t length)
{
    sockaddr_storage address{};
    std::memcpy(&address, from, std::min<size_t>(length, sizeof(address)));
    return Host_Of(address, length);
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

namespace
{
// A bound the group holds only when someone wrote it (they are not shown by default); kept within [least, most].
template <typename T>
void Read_Optional(CProperty* group, const char* name, long long least, long long most, T& value)
{
    CProperty* setting = nullptr;
    if (!group->Get_SubItem(name, setting) || !setting)
    {
        return;
    }
    long long read = 0;
    if (setting->Get_Value(read))
    {
        value = static_cast<T>(std::min(std::max(read, least), most));
    }
    setting->Release();
}
} // namespace

CNetProvider::sSettings CNetProvider::Read_Settings(CProperty* group, Tz::IBNode* node)
{
    sSettings settings;
    if (!group)
    {
        return settings;
    }
    Read_Optional(group, "Streams per address", 1, 65536, settings.maxStreamsPerSource);
    Read_Optional(group, "Streams in all", 1, 65536, settings.maxStreams);
    Read_Optional(group, "Silence before a stream gives way (ms)", 100, 3600000, settings.streamLingerMs);
    Read_Optional(group, "New connections per second per address", 0, 1000000, settings.helloRate);
    Read_Optional(group, "New connections at once per address", 1, 1000000, settings.helloBurst);
    if (CProperty* memory = Setting(group, "Memory limit (MB)", CProperty::eInt))
    {
        memory->Set_Desc(MEMORY_DESCRIPTION);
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
        port->Set_Range(1, 65535);
        port->Set_Value(PortSetting::DEFAULT_PORT);
        port->Set_Desc("UDP port that K3 programs send to (their \"/K3.Port=\")\nApplication restart is required");
    }
    if (port)
    {
        port->Release();
    }
    std::string problem;
    settings.port = PortSetting::Read(node, group, problem);
    if (!problem.empty())
    {
        fprintf(stderr, "%s\n", problem.c_str());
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
    m_feed.Caps().Set_Limits(settings.maxStreams, settings.maxStreamsPerSource, settings.streamLingerMs);
    // What the live streams hold beside their records (settings, the tables of their ids, descriptions) may take
    // as much as the memory limit again: 4,096 idle streams take a tenth of the least limit.
    m_feed.Set_Held_Bound(settings.heldBytes ? settings.heldBytes : settings.memoryBytes);
    m_feed.Set_Stream_Bounds(settings.streamBounds);
    m_receiver.Set_Hello_Rate(settings.helloRate, settings.helloBurst);
    // Half of the memory waits for the storages; the other half holds the clients' windows and partial records.
    m_receiver.Set_Memory_Limit(settings.memoryBytes / 2);
    // What all clients may have in flight: about what the protocol thread handles in a few tens of milliseconds,
    // well inside the 100 ms a client waits for an answer.
    m_receiver.Set_Window_Budget(WINDOW_BUDGET);
}

CNetProvider::~CNetProvider()
{
    Stop();
    if (m_core)
    {
        m_core->Release();
    }
}

int32_t CNetProvider::Query_Interface(Tz::eInterface id, void*& out)
{
    if (id == Tz::eServerCounts)
    {
        out = static_cast<Tz::IServerCounts*>(this);
        return Tz::eOk;
    }
    out = nullptr;
    return Tz::eUnknownInterface;
}

int32_t CNetProvider::Get_Server_Counts(Tz::stServerCounts* counts)
{
    if (!counts || counts->qwSize < sizeof(uint64_t))
    {
        return Tz::eBadArgument;
    }
    const sCounters mine = Get_Counters();
    Tz::stServerCounts all{};
    all.qwRefusedStreams = mine.refusedStreams;
    all.qwYieldedStreams = mine.yieldedStreams;
    all.qwEvictedClients = mine.dropped;
    all.qwFloodHellos = mine.floodHellos;
    all.qwStrangers = mine.strangers;
    all.qwSocketDrops = mine.kernelDrops;
    all.qwMalformed = mine.malformed;
    all.qwRefusedWindows = mine.refusedWindows;
    all.qwOrphanRecords = mine.orphans;
    all.qwNoFilesStreams = mine.noFilesStreams;
    all.qwNoStorageStreams = mine.noStorageStreams;
    all.qwLivePortHellos = mine.livePortHellos;
    all.qwUnkeptTraceStreams = mine.unkeptTraceStreams;
    all.qwUnkeptTelemetryStreams = mine.unkeptTelemetryStreams;
    all.qwNoFilesPrograms = mine.noFilesPrograms;
    all.qwNoStoragePrograms = mine.noStoragePrograms;
    all.qwNoMemoryStreams = mine.noMemoryStreams;
    all.qwNoMemoryPrograms = mine.noMemoryPrograms;
    all.qwNoFilesUnremembered = mine.noFilesUnremembered;
    all.qwNoStorageUnremembered = mine.noStorageUnremembered;
    all.qwNoMemoryUnremembered = mine.noMemoryUnremembered;
    all.qwNoMemoryShutOutPrograms = mine.noMemoryShutOut;
    // A caller built with fewer fields gets those it knows.
    const uint64_t size = std::min<uint64_t>(counts->qwSize, sizeof(all));
    all.qwSize = size;
    std::memcpy(counts, &all, static_cast<size_t>(size));
    return Tz::eOk;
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
    sCounters counters;
    {
        std::lock_guard<std::mutex> guard(m_countersMutex);
        counters = m_counters;
    }
    counters.refusedStreams = m_feed.Caps().Get_Refused();
    counters.yieldedStreams = m_feed.Caps().Get_Yielded();
    counters.orphans = m_feed.Orphans();
    counters.noFilesStreams = m_feed.No_Storage_Files();
    counters.noStorageStreams = m_feed.No_Storage_Other();
    counters.noFilesPrograms = m_feed.No_Storage_Files_Programs();
    counters.noStoragePrograms = m_feed.No_Storage_Other_Programs();
    counters.unkeptTraceStreams = m_feed.Unkept_Trace();
    counters.unkeptTelemetryStreams = m_feed.Unkept_Telemetry();
    counters.unkeptTypeStreams = counters.unkeptTraceStreams + counters.unkeptTelemetryStreams;
    counters.noMemoryStreams = m_feed.No_Storage_Memory();
    counters.noMemoryPrograms = m_feed.No_Storage_Memory_Programs();
    counters.noFilesUnremembered = m_feed.No_Storage_Files_Unremembered();
    counters.noStorageUnremembered = m_feed.No_Storage_Other_Unremembered();
    counters.noMemoryUnremembered = m_feed.No_Storage_Memory_Unremembered();
    counters.noMemoryShutOut = m_feed.No_Storage_Memory_Shut_Out();
    counters.heldBytes = m_feed.Held_Bytes();
    counters.longestOpenUs = m_feed.Get_Longest_Open_Us();
    counters.longestKeepUs = m_feed.Get_Longest_Keep_Us();
    counters.writeOutWaits = m_feed.Get_Write_Out_Waits();
    counters.longestWriteOutWaitMs = m_feed.Get_Longest_Write_Out_Wait_Ms();
    return counters;
}

bool CNetProvider::Log_Due(uint64_t count, uint64_t& loggedAt)
{
    const uint64_t now = K3_Monotonic_Ms();
    if (count == 1 || count % 1000 == 0 || now - loggedAt >= CStreamCaps::REFUSAL_LOG_MS)
    {
        loggedAt = now;
        return true;
    }
    return false;
}

bool CNetProvider::Start(bool listen)
{
    // The writer wakes the protocol thread when records it waits for are kept.
    auto kept = [this] {
        {
            std::lock_guard<std::mutex> guard(m_batchMutex);
        }
        m_batchReady.notify_one();
    };
    if (!listen)
    {
        return m_feed.Start(kept);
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
            // Beyond the system's usual cap when allowed to; else as much as the cap lets.
            const int buffer = m_settings.socketBytes;
            if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0)
            {
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
            }
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof(one));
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
    socklen_t optionLength = sizeof(m_socketBuffer);
    getsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &m_socketBuffer, &optionLength);
    m_feed.Start(kept);
    m_sendThread = std::thread(&CNetProvider::Send_Loop, this);
    m_protocolThread = std::thread(&CNetProvider::Serve, this);
    m_receiveThread = std::thread(&CNetProvider::Receive, this);
    PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_INFO, "Listening on port %d, receive buffer %d KB", static_cast<int>(m_port),
                 m_socketBuffer / 1024);
    // The system reports twice what it grants; half of the asked size is still room for the bursts of many clients.
    if (m_socketBuffer < m_settings.socketBytes)
    {
        PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_WARNING,
                     "The system grants %d KB of receive buffer instead of %d KB: bursts may overflow it (raise "
                     "net.core.rmem_max)", m_socketBuffer / 1024, m_settings.socketBytes / 1024);
    }
    return true;
}

void CNetProvider::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_batchMutex);
        m_stop = true;
    }
    {
        std::lock_guard<std::mutex> guard(m_pauseMutex);
    }
    m_pauseChanged.notify_all();
    m_batchReady.notify_all();
    m_batchRoom.notify_all();
    if (m_receiveThread.joinable())
    {
        m_receiveThread.join();
    }
    if (m_protocolThread.joinable())
    {
        m_protocolThread.join();
    }
    {
        std::lock_guard<std::mutex> guard(m_sendMutex);
        m_sendStop = true;
    }
    m_sendReady.notify_all();
    if (m_sendThread.joinable())
    {
        m_sendThread.join();
    }
    m_full.clear();
    m_spare.clear();
    m_spareSlots.clear();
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

CNetProvider::CSlotArea::CSlotArea(size_t bytes) : m_size(bytes)
{
    // Mapped with room to start on a huge page boundary; what lies outside goes back at once. Left as it comes:
    // only what the system wrote into a slot is ever read.
    const size_t mapped = bytes + HUGE_PAGE;
    void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
    {
        m_heap.reset(new uint8_t[bytes]);
        m_bytes = m_heap.get();
        return;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(map);
    const uintptr_t aligned = (start + HUGE_PAGE - 1) & ~uintptr_t{HUGE_PAGE - 1};
    if (aligned > start)
    {
        munmap(map, aligned - start);
    }
    if (start + mapped > aligned + bytes)
    {
        munmap(reinterpret_cast<void*>(aligned + bytes), start + mapped - (aligned + bytes));
    }
    m_bytes = reinterpret_cast<uint8_t*>(aligned);
    madvise(m_bytes, bytes, MADV_HUGEPAGE);
}

CNetProvider::CSlotArea::~CSlotArea()
{
    if (!m_heap && m_bytes)
    {
        munmap(m_bytes, m_size);
    }
}

void CNetProvider::CSlotArea::Give_Back()
{
    if (!m_heap && m_bytes)
    {
        madvise(m_bytes, m_size, MADV_DONTNEED);
    }
}

void CNetProvider::Give_Back_Memory(CSlotArea& own)
{
    own.Give_Back();
    std::vector<std::unique_ptr<sBatch>> copies;
    {
        std::lock_guard<std::mutex> guard(m_batchMutex);
        for (const std::unique_ptr<sBatch>& spare : m_spareSlots)
        {
            spare->slots->Give_Back();
        }
        copies.swap(m_spare);
    }
    copies.clear();
    m_feed.Give_Back_Spares();
    malloc_trim(0);
}

std::unique_ptr<CNetProvider::sBatch> CNetProvider::Take_Slots()
{
    std::unique_ptr<sBatch> batch;
    {
        std::lock_guard<std::mutex> guard(m_batchMutex);
        if (!m_spareSlots.empty())
        {
            batch = std::move(m_spareSlots.back());
            m_spareSlots.pop_back();
        }
    }
    if (!batch)
    {
        batch = std::make_unique<sBatch>();
        batch->slots = std::make_unique<CSlotArea>(SLOT_AREA);
        batch->datagrams.reserve(RECEIVE_SLOTS);
    }
    return batch;
}

void CNetProvider::Receive()
{
    CThread_Info::Name_Calling("zelmar-k3recv");
    std::vector<mmsghdr> messages(RECEIVE_SLOTS);
    std::vector<iovec> vectors(RECEIVE_SLOTS);
    constexpr size_t CONTROL = CMSG_SPACE(sizeof(uint32_t));
    std::vector<uint8_t> controls(RECEIVE_SLOTS * CONTROL);
    // The datagrams land in the slots of this batch, which goes to the protocol thread as it is.
    std::unique_ptr<sBatch> batch = Take_Slots();
    uint64_t lastReadyMs = K3_Monotonic_Ms();
    bool givenBack = true;
    while (!m_stop)
    {
        {
            std::unique_lock<std::mutex> lock(m_pauseMutex);
            m_pauseChanged.wait(lock, [&] { return !m_paused || m_stop; });
        }
        pollfd entry{m_socket, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0 || !(entry.revents & POLLIN))
        {
            if (!givenBack && K3_Monotonic_Ms() - lastReadyMs >= GIVE_BACK_QUIET_MS)
            {
                Give_Back_Memory(*batch->slots);
                givenBack = true;
            }
            continue;
        }
        lastReadyMs = K3_Monotonic_Ms();
        givenBack = false;
        // Drain what is there before looking at the stop flag again.
        for (int round = 0; round < 64 && !m_stop && !m_paused; round++)
        {
            batch->datagrams.resize(RECEIVE_SLOTS);
            for (unsigned i = 0; i < RECEIVE_SLOTS; i++)
            {
                vectors[i].iov_base = batch->slots->Get() + size_t{i} * RECEIVE_BYTES;
                vectors[i].iov_len = RECEIVE_BYTES;
                msghdr& header = messages[i].msg_hdr;
                header = msghdr{};
                header.msg_name = &batch->datagrams[i].from;
                header.msg_namelen = sizeof(batch->datagrams[i].from);
                header.msg_iov = &vectors[i];
                header.msg_iovlen = 1;
                header.msg_control = controls.data() + i * CONTROL;
                header.msg_controllen = CONTROL;
                messages[i].msg_len = 0;
            }
            int received = recvmmsg(m_socket, messages.data(), RECEIVE_SLOTS, MSG_DONTWAIT, nullptr);
            if (received <= 0)
            {
                break;
            }
            uint64_t total = 0;
            for (int i = 0; i < received; i++)
            {
                const msghdr& header = messages[i].msg_hdr;
                for (cmsghdr* control = CMSG_FIRSTHDR(&header); control;
                     control = CMSG_NXTHDR(const_cast<msghdr*>(&header), control))
                {
                    if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SO_RXQ_OVFL &&
                        control->cmsg_len >= CMSG_LEN(sizeof(uint32_t)))
                    {
                        uint32_t count = 0;
                        std::memcpy(&count, CMSG_DATA(control), sizeof(count));
                        Note_Kernel_Drops(count);
                    }
                }
                // A datagram cut to the buffer is longer than any the protocol has; its size field rejects it.
                sDatagram& datagram = batch->datagrams[static_cast<size_t>(i)];
                datagram.offset = static_cast<uint32_t>(i) * RECEIVE_BYTES;
                datagram.size = std::min<uint32_t>(messages[i].msg_len, RECEIVE_BYTES);
                datagram.length = std::min<socklen_t>(header.msg_namelen, sizeof(datagram.from));
                total += datagram.size;
            }
            batch->datagrams.resize(static_cast<size_t>(received));
            batch->receivedMs = K3_Monotonic_Ms();
            std::unique_ptr<sBatch> copy;
            bool compact = false;
            {
                std::unique_lock<std::mutex> lock(m_batchMutex);
                m_batchRoom.wait(lock, [&] { return m_stop || m_fullBytes < HANDOVER_BYTES; });
                if (m_stop)
                {
                    return;
                }
                // Small datagrams that would wait anyway hold only their own bytes, not a slot area: a burst of
                // them then fits as many as the bound allows.
                compact = total < SMALL_DATAGRAM * static_cast<uint64_t>(received) && (m_serving || !m_full.empty());
                if (compact && !m_spare.empty())
                {
                    copy = std::move(m_spare.back());
                    m_spare.pop_back();
                }
            }
            if (compact)
            {
                if (!copy)
                {
                    copy = std::make_unique<sBatch>();
                }
                copy->bytes.clear();
                copy->datagrams.clear();
                for (const sDatagram& datagram : batch->datagrams)
                {
                    const uint8_t* bytes = batch->slots->Get() + datagram.offset;
                    copy->datagrams.push_back(datagram);
                    copy->datagrams.back().offset = static_cast<uint32_t>(copy->bytes.size());
                    copy->bytes.insert(copy->bytes.end(), bytes, bytes + datagram.size);
                }
                copy->receivedMs = batch->receivedMs;
                copy->cost = total;
            }
            else
            {
                batch->cost = SLOT_AREA;
            }
            {
                std::lock_guard<std::mutex> guard(m_batchMutex);
                m_fullBytes += compact ? copy->cost : batch->cost;
                m_full.push_back(compact ? std::move(copy) : std::move(batch));
            }
            m_batchReady.notify_one();
            if (!batch)
            {
                batch = Take_Slots();
            }
            if (received < static_cast<int>(RECEIVE_SLOTS))
            {
                break;
            }
        }
    }
}

void CNetProvider::Pause_Receiving(bool paused)
{
    {
        std::lock_guard<std::mutex> guard(m_pauseMutex);
        m_paused = paused;
    }
    m_pauseChanged.notify_all();
}

void CNetProvider::Note_Kernel_Drops(uint32_t total)
{
    // Only datagrams that come after a drop carry the count, so the lock is not taken while all goes well.
    std::lock_guard<std::mutex> dropsGuard(m_kernelDropsMutex);
    if (total == m_kernelDrops)
    {
        return;
    }
    uint32_t more = total - m_kernelDrops;  // the socket's count wraps
    m_kernelDrops = total;
    m_feed.Note_Socket_Drops(more);
    uint64_t sum = 0;
    {
        std::lock_guard<std::mutex> guard(m_countersMutex);
        m_counters.kernelDrops += more;
        sum = m_counters.kernelDrops;
    }
    // The clients send these again; a lasting overflow still needs a person, so it is told once a second at most.
    uint64_t now = K3_Monotonic_Ms();
    if (m_kernelDropsTold == 0 || now - m_kernelDropsToldMs >= 1000)
    {
        PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_WARNING,
                     "The system dropped %u datagrams at the full socket (%llu so far); the clients send them again",
                     total - m_kernelDropsTold, static_cast<unsigned long long>(sum));
        m_kernelDropsTold = total;
        m_kernelDropsToldMs = now;
    }
}

void CNetProvider::Serve()
{
    CThread_Info::Name_Calling("zelmar-k3proto");
    uint64_t lastExpiry = K3_Monotonic_Ms();
    // Every batch waiting is taken at once and the spent ones go back at once: on a busy machine a thread that holds
    // the handover's lock may lose its core with it, and each taking of the lock may wait that long.
    std::deque<std::unique_ptr<sBatch>> taken;
    while (true)
    {
        {
            std::unique_lock<std::mutex> lock(m_batchMutex);
            m_batchReady.wait_for(lock, std::chrono::milliseconds(50), [&] {
                return m_stop || !m_full.empty() || m_feed.Kept_Mark() >= m_receiver.First_Held_Mark();
            });
            if (m_stop)
            {
                return;
            }
            std::swap(taken, m_full);
            m_serving = !taken.empty();
        }
        Deliver_Commands();
        m_gathering = m_sendThread.joinable();
        Release_Answers();
        Send_Answers();
        uint64_t now = K3_Monotonic_Ms();
        if (now - lastExpiry >= 1000)
        {
            lastExpiry = now;
            m_receiver.Expire(now, m_settings.goneMs);
            Forget_Streamless(now);
            Publish_Counts();
        }
        if (taken.empty())
        {
            continue;
        }
        // Greetings first, across every batch taken (CK3Receiver::May_Go_First): a program is answered in its turn
        // rather than behind all the data that came before its hello.
        m_gathering = m_sendThread.joinable();
        for (std::unique_ptr<sBatch>& batch : taken)
        {
            for (sDatagram& datagram : batch->datagrams)
            {
                const auto* from = reinterpret_cast<const sockaddr*>(&datagram.from);
                const uint8_t* bytes = batch->Data() + datagram.offset;
                datagram.early = m_receiver.May_Go_First(from, datagram.length, bytes, datagram.size);
                if (datagram.early)
                {
                    Handle(from, datagram.length, bytes, datagram.size);
                }
            }
        }
        Send_Answers();
        uint64_t cost = 0;
        for (std::unique_ptr<sBatch>& batch : taken)
        {
            now = K3_Monotonic_Ms();
            if (now > batch->receivedMs && now - batch->receivedMs > m_longestWaitMs)
            {
                m_longestWaitMs = now - batch->receivedMs;
                std::lock_guard<std::mutex> guard(m_countersMutex);
                m_counters.longestWaitMs = m_longestWaitMs;
            }
            const uint8_t* data = batch->Data();
            m_gathering = m_sendThread.joinable();
            for (const sDatagram& datagram : batch->datagrams)
            {
                if (!datagram.early)
                {
                    Handle(reinterpret_cast<const sockaddr*>(&datagram.from), datagram.length,
                           data + datagram.offset, datagram.size);
                }
            }
            Release_Answers();
            Send_Answers();
            cost += batch->cost;
        }
        Publish_Counts();
        {
            std::lock_guard<std::mutex> guard(m_batchMutex);
            m_fullBytes -= cost;
            m_serving = false;
            for (std::unique_ptr<sBatch>& batch : taken)
            {
                auto& spares = batch->slots ? m_spareSlots : m_spare;
                if (spares.size() < (batch->slots ? SPARE_SLOT_AREAS : SPARE_BATCHES))
                {
                    spares.push_back(std::move(batch));
                }
            }
        }
        taken.clear();
        m_batchRoom.notify_one();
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
    Release_Answers();
    Publish_Counts();
}

void CNetProvider::Release_Answers()
{
    const uint64_t kept = m_feed.Kept_Mark();
    if (!m_holds.empty() && m_holds.front().first <= kept)
    {
        const uint64_t now = K3_Monotonic_Ms();
        while (!m_holds.empty() && m_holds.front().first <= kept)
        {
            m_longestHoldMs = std::max(m_longestHoldMs, now - std::min(now, m_holds.front().second));
            m_holds.pop_front();
        }
    }
    if (kept >= m_receiver.First_Held_Mark())
    {
        m_receiver.Release_Answers(kept);
    }
    // What the storages took since makes room for the windows waiting their turn.
    m_receiver.Serve_Turns();
}

uint64_t CNetProvider::Hold_Answer(const CK3Receiver::sClient& client)
{
    // The window is whole: what the socket dropped so far held none of the streams the sender opens later.
    auto found = m_clients.find(client.clientId);
    if (found != m_clients.end())
    {
        found->second.source->Set_Socket_Drops_Start(m_feed.Socket_Drops());
    }
    // The sender's own last entry: the window's records were queued as its chunks were handed out, so once that is
    // kept they all are, without waiting for what other senders queued behind it.
    const uint64_t mark = found != m_clients.end() ? found->second.source->Last_Mark() : m_feed.Queued_Mark();
    if (mark <= m_feed.Kept_Mark())
    {
        // Kept already. A stream that got no storage, or a storage that refused records, since the window's result
        // was decided still makes it a refusal: the answer goes the held way, whose result is decided again as it is
        // released.
        const bool refused = found != m_clients.end() && (found->second.source->Has_No_Storage() ||
                                                          found->second.live->unkept.load(std::memory_order_acquire));
        return refused ? std::max<uint64_t>(mark, 1) : 0;
    }
    m_feed.Want(mark);
    if (m_holds.empty() || m_holds.back().first < mark)
    {
        m_holds.emplace_back(mark, K3_Monotonic_Ms());
    }
    return mark;
}

void CNetProvider::Handle(const sockaddr* from, socklen_t length, const uint8_t* data, uint32_t size)
{
    eK3Datagram verdict = m_receiver.Process(from, length, data, size, K3_Monotonic_Ms());
    m_counts.datagrams++;
    if (verdict == eK3Datagram::eOverflow)
    {
        m_counts.overflow++;
    }
    else if (verdict == eK3Datagram::eUnknown_Sender)
    {
        // After a restart of the server every live client comes through here once before it greets again.
        m_counts.strangers++;
        if (m_counts.strangers <= 10 || m_counts.strangers % 1000 == 0)
        {
            PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_INFO, "Datagram from {%s} without a connection: told to greet "
                         "again (%llu so far)", Host_Of(from, length).c_str(),
                         static_cast<unsigned long long>(m_counts.strangers));
        }
    }
    else if (verdict == eK3Datagram::eHello_Live_Port)
    {
        m_counts.livePortHellos++;
        if (Log_Due(m_counts.livePortHellos, m_livePortLoggedAt))
        {
            PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_WARNING, "Hello of another process from {%s} dropped: the sender at "
                         "that port was heard in the last 2 s (%llu dropped so far)", Host_Of(from, length).c_str(),
                         static_cast<unsigned long long>(m_counts.livePortHellos));
        }
    }
    else if (verdict == eK3Datagram::eHello_Flood)
    {
        m_counts.floodHellos++;
        if (Log_Due(m_counts.floodHellos, m_floodLoggedAt))
        {
            PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_WARNING, "Hello from {%s} dropped: more new connections from that "
                         "address than %u a second (%llu dropped so far)", Host_Of(from, length).c_str(),
                         m_settings.helloRate, static_cast<unsigned long long>(m_counts.floodHellos));
        }
    }
    else if (verdict != eK3Datagram::eAccepted)
    {
        m_counts.malformed++;
        // The first few say where they come from; after that only every thousandth.
        if (m_counts.malformed <= 10 || m_counts.malformed % 1000 == 0)
        {
            PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_WARNING, "Datagram from {%s} dropped: %s (%llu so far)",
                         Host_Of(from, length).c_str(), Verdict_Text(verdict),
                         static_cast<unsigned long long>(m_counts.malformed));
        }
    }
    for (uint16_t id : m_ended)
    {
        m_receiver.Forget(id);
    }
    m_ended.clear();
}

void CNetProvider::Forget_Streamless(uint64_t now)
{
    // Not before it would show off-line: a live client pings every second, and a ping may come late.
    const uint64_t silence = std::max<uint64_t>(m_settings.streamLingerMs, m_settings.silentMs);
    for (auto it = m_watched.begin(); it != m_watched.end();)
    {
        const uint16_t clientId = *it;
        auto found = m_clients.find(clientId);
        if (found == m_clients.end())
        {
            it = m_watched.erase(it);
            continue;
        }
        const uint64_t seen = found->second.live->lastSeen.load(std::memory_order_relaxed);
        if (found->second.source->Holds_Streams() || now <= seen || now - seen <= silence)
        {
            ++it;
            continue;
        }
        it = m_watched.erase(it);
        // A live client pings every second, so this one is gone (or never was a program), and nothing of it is
        // shown live: it holds its client ID, its tables and its program's history no longer. Should it come back,
        // it is a stranger told to start over, and its channels announce themselves anew.
        m_receiver.Forget(clientId);
        End_Client_Without_Bye(clientId);
        m_counts.unproven++;
    }
}

void CNetProvider::Publish_Counts()
{
    const uint64_t clients = m_receiver.Get_Clients_Count();
    std::lock_guard<std::mutex> guard(m_countersMutex);
    m_counters.datagrams = m_counts.datagrams;
    m_counters.malformed = m_counts.malformed;
    m_counters.overflow = m_counts.overflow;
    m_counters.strangers = m_counts.strangers;
    m_counters.badChunks = m_counts.badChunks;
    m_counters.floodHellos = m_counts.floodHellos;
    m_counters.refusedWindows = m_counts.refusedWindows;
    m_counters.livePortHellos = m_counts.livePortHellos;
    m_counters.waitingWindows = m_counts.waitingWindows;
    m_counters.unproven = m_counts.unproven;
    m_counters.clients = clients;
    m_counters.longestHoldMs = m_longestHoldMs;
    m_counters.histories = m_histories.Count();
    m_counters.historyBytes = m_histories.Bytes();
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
    if (m_socket < 0)
    {
        return;
    }
    if (!m_gathering)
    {
        sendto(m_socket, bytes, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&client.address),
               client.addressLength);
        return;
    }
    sAnswer answer{};
    answer.length = std::min<socklen_t>(client.addressLength, sizeof(answer.to));
    std::memcpy(&answer.to, &client.address, answer.length);
    answer.offset = static_cast<uint32_t>(m_gathered.bytes.size());
    answer.size = size;
    m_gathered.bytes.insert(m_gathered.bytes.end(), bytes, bytes + size);
    m_gathered.answers.push_back(answer);
}

void CNetProvider::Send_Answers()
{
    m_gathering = false;
    if (m_gathered.answers.empty())
    {
        return;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_sendMutex);
        if (m_outbox.answers.empty())
        {
            std::swap(m_outbox, m_gathered);
        }
        else if (m_outbox.bytes.size() + m_gathered.bytes.size() <= ANSWER_BYTES)
        {
            const uint32_t base = static_cast<uint32_t>(m_outbox.bytes.size());
            m_outbox.bytes.insert(m_outbox.bytes.end(), m_gathered.bytes.begin(), m_gathered.bytes.end());
            for (sAnswer answer : m_gathered.answers)
            {
                answer.offset += base;
                m_outbox.answers.push_back(answer);
            }
        }
        wake = m_senderWaits;
    }
    m_gathered.Clear();
    // Only a waiting sender is woken: one that is sending takes these with its next round.
    if (wake)
    {
        m_sendReady.notify_one();
    }
}

void CNetProvider::Send_Loop()
{
    CThread_Info::Name_Calling("zelmar-k3send");
    constexpr size_t AT_ONCE = 64;
    std::vector<mmsghdr> messages(AT_ONCE);
    std::vector<iovec> vectors(AT_ONCE);
    sAnswers sending;
    while (true)
    {
        {
            std::unique_lock<std::mutex> lock(m_sendMutex);
            m_senderWaits = true;
            m_sendReady.wait(lock, [&] { return m_sendStop || !m_outbox.answers.empty(); });
            m_senderWaits = false;
            if (m_sendStop)
            {
                return;
            }
            std::swap(sending, m_outbox);
        }
        for (size_t first = 0; first < sending.answers.size(); first += AT_ONCE)
        {
            const size_t count = std::min(AT_ONCE, sending.answers.size() - first);
            for (size_t i = 0; i < count; i++)
            {
                sAnswer& answer = sending.answers[first + i];
                vectors[i].iov_base = sending.bytes.data() + answer.offset;
                vectors[i].iov_len = answer.size;
                messages[i] = mmsghdr{};
                messages[i].msg_hdr.msg_name = &answer.to;
                messages[i].msg_hdr.msg_namelen = answer.length;
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // An answer the system does not take is as lost as a datagram on the way: its client asks again.
            for (size_t sent = 0; sent < count;)
            {
                const int done =
                    sendmmsg(m_socket, messages.data() + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
                if (done < 0 && errno == EINTR)
                {
                    continue;
                }
                // The first one failed on its own (its address, a full buffer): passed over.
                sent += done > 0 ? static_cast<size_t>(done) : 1;
            }
        }
        sending.Clear();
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
            found->second.source->Set_Count_From_Start(client.hello.id == FIRST_HELLO_ID);
            found->second.refusedInWindow = false;
            found->second.refusedValuesInWindow = false;
            found->second.live->unkept.store(false, std::memory_order_relaxed);
            return;
        }
        End_Client_Without_Bye(client.clientId);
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
    // A stream whose first datagrams the socket dropped opens late, when they come again: its storage shows the
    // drops since its sender greeted, or since its sender's last window arrived whole.
    entry.source->Set_Socket_Drops_Start(m_feed.Socket_Drops());
    entry.source->Set_Count_From_Start(client.hello.id == FIRST_HELLO_ID);
    entry.source->Set_Account(Program_Account(
        CK3Receiver::Sender_Of(reinterpret_cast<const sockaddr*>(&client.address), client.addressLength),
        client.hello.processId, processTime));
    // By its port too: the K3 clients of one program each number their channels of their own, and a client keeps its
    // port when it greets again.
    entry.source->Set_History(History_Of(Host_Of(client.address, client.addressLength) + "/" +
                                             std::to_string(Port_Of(client.address)),
                                         client.hello.processId, processTime, client.hello.id == FIRST_HELLO_ID));
    entry.processId = client.hello.processId;
    entry.processTime = processTime;
    m_watched.insert(client.clientId);
    PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_INFO, "Client %d: process {%s} %u from {%s}",
                 static_cast<int>(client.clientId), Origin_Of(client).pProcessName, client.hello.processId,
                 Host_Of(client.address, client.addressLength).c_str());
}

std::shared_ptr<sK3History> CNetProvider::History_Of(const std::string& source, uint32_t processId,
                                                     uint64_t processTime, bool firstHello)
{
    const std::string key = source + "/" + std::to_string(processId) + "/" + std::to_string(processTime);
    // Bounded in bytes: the program heard of least recently goes first; its streams then only say they may continue
    // another.
    return m_histories.Of(key, firstHello);
}

std::shared_ptr<sK3Held> CNetProvider::Program_Account(const std::string& sender, uint32_t processId,
                                                       uint64_t processTime)
{
    // The accounts live as long as streams are charged to them: each map holds them weakly, and is swept of those
    // that went when it has doubled since its last sweep.
    const auto sweep = [](auto& accounts, size_t& at) {
        if (accounts.size() >= at)
        {
            for (auto it = accounts.begin(); it != accounts.end();)
            {
                it = it->second.expired() ? accounts.erase(it) : std::next(it);
            }
            at = std::max<size_t>(64, 2 * accounts.size());
        }
    };
    std::weak_ptr<sK3Held>& knownSender = m_senders[sender];
    std::shared_ptr<sK3Held> senderAccount = knownSender.lock();
    if (!senderAccount)
    {
        senderAccount = m_feed.Sender_Account();
        knownSender = senderAccount;
    }
    const std::string key = sender + "/" + std::to_string(processId) + "/" + std::to_string(processTime);
    std::weak_ptr<sK3Held>& known = m_programs[key];
    std::shared_ptr<sK3Held> account = known.lock();
    if (!account)
    {
        account = m_feed.Program_Account(senderAccount);
        known = account;
    }
    sweep(m_programs, m_programsSweepAt);
    sweep(m_senders, m_sendersSweepAt);
    return account;
}

void CNetProvider::On_Chunk(const CK3Receiver::sClient& client, uint32_t channel, const uint8_t* data, uint32_t size)
{
    auto found = m_clients.find(client.clientId);
    if (found == m_clients.end())
    {
        return;
    }
    CK3Source& source = *found->second.source;
    source.Feed(channel, data, size);
    if (source.Take_Untold())
    {
        found->second.refusedInWindow = true;
    }
    if (source.Take_Refused_Values())
    {
        found->second.refusedValuesInWindow = true;
    }
}

bool CNetProvider::May_Answer(const CK3Receiver::sClient& client)
{
    auto found = m_clients.find(client.clientId);
    if (found == m_clients.end() || !found->second.holdUntil)
    {
        return true;
    }
    const uint64_t now = K3_Monotonic_Ms();
    if (now < found->second.holdUntil)
    {
        return false;
    }
    found->second.holdUntil = 0;
    found->second.toldAt = now;
    return true;
}

uint16_t CNetProvider::Window_Result(const CK3Receiver::sClient& client)
{
    auto found = m_clients.find(client.clientId);
    if (found == m_clients.end())
    {
        return 1;
    }
    // Asked again as a held answer is released, once the window's records and the openings of its streams are kept:
    // a stream that got no storage has none of them.
    if (found->second.source->Take_No_Storage())
    {
        found->second.refusedInWindow = true;
    }
    // Records a storage refused (it counts them; the first batch its files refused as they filled among them), or
    // that came for a stream closed before they were written: the program counts the window as perhaps stored, which
    // it partly is.
    const bool unkept = found->second.live->unkept.exchange(false, std::memory_order_acq_rel);
    if ((std::exchange(found->second.refusedValuesInWindow, false) || unkept) && !found->second.refusedInWindow)
    {
        // Values or calls the stream could not hold: told at once, for the program that counts them switches the
        // counters off (or goes on with its other call sites) and is not refused over and over as a stream without
        // a place is. Whatever it queued meanwhile is discarded with the refusal.
        m_counts.refusedWindows++;
        return 0;
    }
    if (!found->second.refusedInWindow)
    {
        return 1;
    }
    // Records of a stream that has no place (or no storage) could not be kept: rather than acknowledge them, the
    // client is made to start over (it counts what it discards), and its channel announces itself again and asks
    // for a place anew. Once a second at most: meanwhile the answer waits (the client asks again every 100 ms), so
    // that a client refused over and over costs the server and itself little.
    found->second.refusedInWindow = false;
    const uint64_t now = K3_Monotonic_Ms();
    if (found->second.toldAt && now - found->second.toldAt < RETELL_MS)
    {
        found->second.holdUntil = found->second.toldAt + RETELL_MS;
    }
    else
    {
        found->second.toldAt = now;
    }
    m_counts.refusedWindows++;
    if (Log_Due(m_counts.refusedWindows, m_refusedWindowsLoggedAt))
    {
        PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_WARNING, "Client %d from {%s}: a window with records of a refused stream "
                     "is not acknowledged, the client starts over (%llu windows so far)",
                     static_cast<int>(client.clientId), Host_Of(client.address, client.addressLength).c_str(),
                     static_cast<unsigned long long>(m_counts.refusedWindows));
    }
    return 0;
}

bool CNetProvider::May_Deliver(const CK3Receiver::sClient&, uint64_t bytes)
{
    return m_feed.Has_Room(bytes);
}

void CNetProvider::On_Window_Waits(const CK3Receiver::sClient& client)
{
    // The queue to the storages is full (they take records slower than they come, or wait for a full disk): the
    // window waits its turn rather than have its records dropped, and its program keeps what it logs meanwhile
    // within its own bounds, which refuse and count the rest.
    m_counts.waitingWindows++;
    if (Log_Due(m_counts.waitingWindows, m_waitingWindowsLoggedAt))
    {
        PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_WARNING, "Client %d from {%s}: a window waits its turn for room in the "
                     "queue to the storages (%llu times so far)", static_cast<int>(client.clientId),
                     Host_Of(client.address, client.addressLength).c_str(),
                     static_cast<unsigned long long>(m_counts.waitingWindows));
    }
}

void CNetProvider::End_Client(uint16_t clientId, bool bye, bool gone)
{
    auto found = m_clients.find(clientId);
    if (found == m_clients.end())
    {
        return;
    }
    found->second.mailbox->Detach();
    found->second.live->ended = true;
    found->second.source->Finish_All(bye);
    const std::shared_ptr<sK3History>& history = found->second.source->Get_History();
    if (bye || (gone && history && history->Empty()))
    {
        // The program ended: no later connection of it can need its history. A client that starts anew in the
        // program greets first again, and a new one has a port (so a history) of its own. A history that holds
        // nothing is let go too: a program made up by a sender (a hello, never a stream) leaves nothing behind.
        m_histories.Forget(history);
    }
    m_clients.erase(found);
}

void CNetProvider::End_Client_Without_Bye(uint16_t clientId)
{
    auto found = m_clients.find(clientId);
    if (found != m_clients.end())
    {
        found->second.source->Note_No_Bye();
    }
    End_Client(clientId);
}

void CNetProvider::On_Bye(const CK3Receiver::sClient& client)
{
    End_Client(client.clientId, true);
    m_ended.push_back(client.clientId);
}

void CNetProvider::On_Dropped(const CK3Receiver::sClient& client)
{
    // Only when the clients' memory or the client IDs run short; the client is told to greet again when it next
    // asks, and what it had unconfirmed is its to discard (its status shows the reset).
    PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_WARNING,
                 "Too many clients: client %d from {%s}, silent longest, dropped and told to greet again",
                 static_cast<int>(client.clientId), Host_Of(client.address, client.addressLength).c_str());
    auto found = m_clients.find(client.clientId);
    if (found != m_clients.end())
    {
        found->second.source->Note_Eviction();
    }
    End_Client(client.clientId, false, false);
    std::lock_guard<std::mutex> guard(m_countersMutex);
    m_counters.dropped++;
}

void CNetProvider::On_Expired(const CK3Receiver::sClient& client)
{
    PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_INFO, "Client %d from {%s} silent for %u s: taken for gone",
                 static_cast<int>(client.clientId), Host_Of(client.address, client.addressLength).c_str(),
                 m_settings.goneMs / 1000);
    End_Client_Without_Bye(client.clientId);
    std::lock_guard<std::mutex> guard(m_countersMutex);
    m_counters.expired++;
}

void CNetProvider::On_Replaced(const CK3Receiver::sClient& client)
{
    // A program that died is followed on its port by another (the system gives ports out again): the new one is a
    // sender of its own, and what the dead one held when it died never comes. The receiver lets it in only once the
    // one before has been silent a while.
    PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_INFO, "Client %d from {%s}: another process greets from its port, so its "
                 "process %u ended without a bye", static_cast<int>(client.clientId),
                 Host_Of(client.address, client.addressLength).c_str(), client.hello.processId);
    End_Client_Without_Bye(client.clientId);
    std::lock_guard<std::mutex> guard(m_countersMutex);
    m_counters.replaced++;
}

uint16_t CNetProvider::Greeting_Result(const CK3Receiver::sClient& client)
{
    // A client whose streams are gone (its stream source ended) must start over, or what it sends is lost.
    return m_clients.count(client.clientId) ? 1 : 0;
}

void CNetProvider::On_Bad_Chunk(const CK3Receiver::sClient&)
{
    m_counts.badChunks++;
}
