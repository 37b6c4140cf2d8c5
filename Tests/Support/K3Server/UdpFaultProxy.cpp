// Loopback UDP relay with loss, for tests of the server side.
#include "UdpFaultProxy.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "TPacket.h"

namespace
{
int Loopback_Socket(uint16_t port, uint16_t* bound)
{
    // Opens a UDP socket bound to the loopback; port 0 lets the system pick, and `bound` receives
    // the port actually chosen, read back with getsockname.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
    {
        return -1;
    }
    // A large receive buffer lets bursts wait while the relay thread is busy with other sockets.
    int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        // Any failure closes the socket and yields -1, so callers only test for a negative result.
        close(fd);
        return -1;
    }
    if (bound)
    {
        *bound = ntohs(address.sin_port);
    }
    return fd;
}
} // namespace

CUdpFaultProxy::~CUdpFaultProxy()
{
    Stop();
}

bool CUdpFaultProxy::Start(uint16_t serverPort)
{
    m_listen = Loopback_Socket(0, &m_port);
    if (m_listen < 0)
    {
        return false;
    }
    m_server.sin_family = AF_INET;
    m_server.sin_port = htons(serverPort);
    m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Cleared before the thread starts; a value left true by an earlier Stop would end Run at
    // once.
    m_stop = false;
    m_thread = std::thread(&CUdpFaultProxy::Run, this);
    return true;
}

void CUdpFaultProxy::Stop()
{
    // Run checks this flag at least every 20 ms, so the join returns soon after.
    m_stop = true;
    if (m_thread.joinable())
    {
        m_thread.join();
    }
    // Upstream sockets are closed only after the join, so Run never polls a closed descriptor.
    for (auto& entry : m_upstream)
    {
        close(entry.second.second);
    }
    m_upstream.clear();
    if (m_listen >= 0)
    {
        close(m_listen);
        m_listen = -1;
    }
}

bool CUdpFaultProxy::Pass()
{
    // m_drop is a percentage: with 30, the 30 values 0 to 29 out of 0 to 99 drop the datagram.
    if (m_blocked || (m_drop && m_random() % 100 < m_drop))
    {
        m_dropped++;
        return false;
    }
    m_passed++;
    return true;
}

void CUdpFaultProxy::Set_Client_Blocked(uint32_t ordinal, bool blocked)
{
    std::lock_guard<std::mutex> guard(m_notesMutex);
    // Kept by ordinal as well, so a client first seen later starts blocked or not as set here.
    m_blockedOrdinals[ordinal] = blocked;
    for (auto& entry : m_notes)
    {
        if (entry.second.ordinal == ordinal)
        {
            entry.second.blocked = blocked;
        }
    }
}

void CUdpFaultProxy::Clear_Faults()
{
    m_drop = 0;
    m_blocked = false;
    Set_Answers_Held(false);
    m_dataDropped = false;
    m_maxDatagram = 0;
    m_confirmEvery = 0;
    std::lock_guard<std::mutex> guard(m_notesMutex);
    m_blockedOrdinals.clear();
    for (auto& entry : m_notes)
    {
        entry.second.blocked = false;
    }
}

CUdpFaultProxy::tClock::time_point CUdpFaultProxy::Get_Last_Confirmation(uint32_t ordinal) const
{
    std::lock_guard<std::mutex> guard(m_notesMutex);
    for (const auto& entry : m_notes)
    {
        if (entry.second.ordinal == ordinal)
        {
            return entry.second.lastConfirmation;
        }
    }
    // A client that was never seen gives the default time point.
    return {};
}

uint64_t CUdpFaultProxy::Get_Data_In_Doubt(uint32_t ordinal, tClock::time_point since) const
{
    std::lock_guard<std::mutex> guard(m_notesMutex);
    for (const auto& entry : m_notes)
    {
        if (entry.second.ordinal != ordinal)
        {
            continue;
        }
        // The count as it stood at `since` (the last change before it), and every count it took since.
        uint64_t most = entry.second.In_Doubt();
        // Example: entries (t1, 3), (t2, 0), (t3, 5) with `since` between t1 and t2 and a current
        // count of 2 give before 3 and most 5, so 5.
        uint64_t before = 0;
        for (const auto& doubt : entry.second.doubts)
        {
            if (doubt.first <= since)
            {
                before = doubt.second;
            }
            else
            {
                most = std::max(most, doubt.second);
            }
        }
        return std::max(most, before);
    }
    return 0;
}

void CUdpFaultProxy::sClientNote::Note_Doubt()
{
    const auto now = tClock::now();
    // A few seconds of changes are enough for a test to look back at its client's end.
    const auto old = now - std::chrono::seconds(5);
    size_t first = 0;
    // Stops at the newest entry older than the cutoff and keeps it, so the count that stood at the
    // cutoff is still known.
    while (first + 1 < doubts.size() && doubts[first + 1].first < old)
    {
        ++first;
    }
    doubts.erase(doubts.begin(), doubts.begin() + static_cast<std::ptrdiff_t>(first));
    doubts.emplace_back(now, In_Doubt());
}

uint64_t CUdpFaultProxy::Get_Confirmations(uint32_t ordinal) const
{
    std::lock_guard<std::mutex> guard(m_notesMutex);
    for (const auto& entry : m_notes)
    {
        if (entry.second.ordinal == ordinal)
        {
            return entry.second.confirmations;
        }
    }
    return 0;
}

CUdpFaultProxy::sClientNote& CUdpFaultProxy::Note_Of(uint64_t key)
{
    auto found = m_notes.find(key);
    if (found == m_notes.end())
    {
        sClientNote note;
        // Ordinals follow the order in which clients' first datagrams arrive; operator[] yields
        // false for an ordinal never set. Callers hold m_notesMutex.
        note.ordinal = m_nextOrdinal++;
        note.blocked = m_blockedOrdinals[note.ordinal];
        found = m_notes.emplace(key, note).first;
    }
    return found->second;
}

bool CUdpFaultProxy::Pass_Up(uint64_t key, const uint8_t* datagram, size_t size)
{
    // A datagram shorter than a header gets type 0xFFFF, which matches no type, so only the
    // general drop rules apply to it.
    const uint16_t type = size >= K3Net::HEADER_SIZE
                              ? K3Net::Read_U16(datagram + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK
                              : 0xFFFF;
    // Counts data packets from every client, including ones dropped below; once the count reaches
    // m_holdAfter, answers stop going down. Zero turns this off.
    if (type == K3Net::eData && m_holdAfter && ++m_dataPassed >= m_holdAfter)
    {
        m_answersHeld = true;
    }
    if (m_answersHeld && type == K3Net::eData_Window)
    {
        m_heldRequests++;
    }
    {
        std::lock_guard<std::mutex> guard(m_notesMutex);
        sClientNote& note = Note_Of(key);
        if (type == K3Net::eData)
        {
            // Bookkeeping comes before any drop decision, so data the proxy drops still counts as
            // sent by the client and in doubt.
            note.dataSinceAnswer++;
            note.Note_Doubt();
        }
        if (type == K3Net::eData_Window && size >= K3Net::HEADER_SIZE + 8)
        {
            const uint32_t first = K3Net::Read_U32(datagram + K3Net::HEADER_SIZE);
            const uint32_t last = K3Net::Read_U32(datagram + K3Net::HEADER_SIZE + 4);
            // The packet range of the window, inclusive: first 10 and last 14 give 5; a reversed
            // range gives 0.
            note.windowPackets = last >= first ? uint64_t(last) - first + 1 : 0;
            note.Note_Doubt();
        }
        if (note.blocked || (m_dataDropped && type == K3Net::eData) || (m_maxDatagram && size > m_maxDatagram))
        {
            m_dropped++;
            return false;
        }
        if (!Pass())
        {
            return false;
        }
        if (type == K3Net::eData_Window)
        {
            // Only requests that reach the server are kept, at most the last 64, so an answer is
            // matched only to a request this client really got through.
            note.windowRequests.push_back(K3Net::Read_U32(datagram + K3Net::OFFSET_ID));
            if (note.windowRequests.size() > 64)
            {
                note.windowRequests.erase(note.windowRequests.begin());
            }
        }
    }
    return true;
}

bool CUdpFaultProxy::Pass_Down(uint64_t key, const uint8_t* datagram, size_t size)
{
    if (m_answersHeld)
    {
        // Held answers are discarded without counting as dropped.
        return false;
    }
    std::lock_guard<std::mutex> guard(m_notesMutex);
    sClientNote& note = Note_Of(key);
    if (note.blocked)
    {
        m_dropped++;
        return false;
    }
    if (!Pass())
    {
        return false;
    }
    const uint16_t type = size >= K3Net::ACK_SIZE
                              ? K3Net::Read_U16(datagram + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK
                              : 0xFFFF;
    // The packet ID the answer refers to, compared with this client's recent window requests.
    const uint32_t answered = size >= K3Net::HEADER_SIZE + 4 ? K3Net::Read_U32(datagram + K3Net::HEADER_SIZE) : 0;
    const auto& requests = note.windowRequests;
    const bool of_window = std::find(requests.begin(), requests.end(), answered) != requests.end();
    if (type == K3Net::eData_Window_Report && of_window)
    {
        note.dataSinceAnswer = 0;
        note.windowPackets = 0;
        note.Note_Doubt();
    }
    if (type != K3Net::eAcknowledgment)
    {
        return true;
    }
    const uint16_t result = K3Net::Read_U16(datagram + K3Net::HEADER_SIZE + 4);
    if (result == 0 && of_window)
    {
        // A refusal tells nothing of the window it answers: what the client sent stays in doubt for good.
        note.dataInDoubt += std::max(note.dataSinceAnswer, note.windowPackets);
        note.dataSinceAnswer = 0;
        note.windowPackets = 0;
        note.Note_Doubt();
    }
    if (result != 1 || !of_window)
    {
        return true;
    }
    const auto now = tClock::now();
    // With m_confirmEvery set, at most one release of confirmations happens per interval, across
    // all clients; with 0, m_nextConfirm is now and nothing is held.
    if (m_confirmEvery && now < m_nextConfirm)
    {
        for (sHeld& held : m_held)
        {
            if (held.key == key && held.ackedId == answered)
            {
                // A repeated answer to the same request replaces the held copy, so each request
                // keeps one held answer.
                held.bytes.assign(datagram, datagram + size);
                return false;
            }
        }
        m_held.push_back(sHeld{key, answered, std::vector<uint8_t>(datagram, datagram + size)});
        m_delayedConfirmations++;
        return false;
    }
    note.lastConfirmation = now;
    note.confirmations++;
    note.dataSinceAnswer = 0;
    note.windowPackets = 0;
    note.Note_Doubt();
    m_nextConfirm = now + std::chrono::milliseconds(m_confirmEvery.load());
    return true;
}

void CUdpFaultProxy::Send_Down(uint64_t key, const uint8_t* datagram, size_t size)
{
    // The client's address as last seen; the reply leaves from the listening socket, so the client
    // hears from the port it sent to.
    const sockaddr_in& client = m_upstream[key].first;
    sendto(m_listen, datagram, size, 0, reinterpret_cast<const sockaddr*>(&client), sizeof(client));
}

void CUdpFaultProxy::Flush_Held()
{
    const auto now = tClock::now();
    if (m_held.empty() || (m_confirmEvery && now < m_nextConfirm))
    {
        return;
    }
    std::vector<sHeld> due;
    // Swapped out so the datagrams are sent without the lock; Run alone calls this and Pass_Down,
    // which touch m_held.
    due.swap(m_held);
    {
        std::lock_guard<std::mutex> guard(m_notesMutex);
        for (const sHeld& held : due)
        {
            sClientNote& note = Note_Of(held.key);
            // Held answers count as confirmed when they are released, not when the server sent
            // them.
            note.lastConfirmation = now;
            note.confirmations++;
            note.dataSinceAnswer = 0;
            note.windowPackets = 0;
            note.Note_Doubt();
        }
        m_nextConfirm = now + std::chrono::milliseconds(m_confirmEvery.load());
    }
    for (const sHeld& held : due)
    {
        Send_Down(held.key, held.bytes.data(), held.bytes.size());
    }
}

void CUdpFaultProxy::Run()
{
    std::vector<uint8_t> buffer(65536);
    while (!m_stop)
    {
        Flush_Held();
        std::vector<pollfd> polls{{m_listen, POLLIN, 0}};
        // Index 0 is the listening socket, with 0 as its unused key; each further index maps its
        // upstream socket back to its client key.
        std::vector<uint64_t> keys{0};
        for (auto& entry : m_upstream)
        {
            polls.push_back({entry.second.second, POLLIN, 0});
            keys.push_back(entry.first);
        }
        int wait = 20;
        if (!m_held.empty())
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_nextConfirm - tClock::now());
            // While answers are held, the wait ends just after they come due: 7 ms left gives 8, a
            // passed time gives 0.
            wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait, left.count() + 1)));
        }
        if (poll(polls.data(), polls.size(), wait) <= 0)
        {
            continue;
        }
        for (size_t i = 0; i < polls.size(); i++)
        {
            if (!(polls[i].revents & POLLIN))
            {
                continue;
            }
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            // MSG_DONTWAIT keeps a readiness that has gone stale from stalling the loop.
            ssize_t got = recvfrom(polls[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0)
            {
                continue;
            }
            if (i == 0)
            {
                // The address in the high bits and the port in the low 16 give each client its own
                // key, unless m_shared puts all clients on key 0.
                uint64_t key = m_shared ? 0 : (uint64_t(from.sin_addr.s_addr) << 16) | ntohs(from.sin_port);
                auto found = m_upstream.find(key);
                if (found == m_upstream.end())
                {
                    // Each client gets its own upstream socket, so the server sees a separate
                    // source port per client and its answers come back on the socket that
                    // identifies that client.
                    int fd = Loopback_Socket(0, nullptr);
                    if (fd < 0)
                    {
                        continue;
                    }
                    found = m_upstream.emplace(key, std::make_pair(from, fd)).first;
                }
                // Refreshed on each datagram, so answers go to the client's latest address.
                found->second.first = from;
                if (Pass_Up(key, buffer.data(), static_cast<size_t>(got)))
                {
                    sendto(found->second.second, buffer.data(), static_cast<size_t>(got), 0,
                           reinterpret_cast<const sockaddr*>(&m_server), sizeof(m_server));
                }
            }
            else if (Pass_Down(keys[i], buffer.data(), static_cast<size_t>(got)))
            {
                Send_Down(keys[i], buffer.data(), static_cast<size_t>(got));
            }
        }
    }
}
