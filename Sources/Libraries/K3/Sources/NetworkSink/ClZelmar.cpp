// The network sink and its protocol engine: records go into pooled data packets, travel in windows that the
// server confirms or reports as partly lost, and are resent from their buffers until confirmed.
#include "ClZelmar.h"

#include "NetAnswer.h"

#include "Shared/Clock.h"
#include "Shared/Text.h"

#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>

namespace
{
uint64_t Now_Us()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint32_t Read_Number(const char* text)
{
    return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0;
}

// Same family, port and address as the server the socket aims at.
bool Is_Server(const sockaddr_storage& from, const CUDP_Socket& socket)
{
    if (from.ss_family != socket.Get_Family())
    {
        return false;
    }
    if (from.ss_family == AF_INET)
    {
        sockaddr_in a{};
        sockaddr_in b{};
        std::memcpy(&a, &from, sizeof(a));
        std::memcpy(&b, socket.Get_Address(), sizeof(b));
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    sockaddr_in6 a{};
    sockaddr_in6 b{};
    std::memcpy(&a, &from, sizeof(a));
    std::memcpy(&b, socket.Get_Address(), sizeof(b));
    return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
}
} // namespace

CClZelmar::CClZelmar(char** arguments, int32_t count)
    : CClient(eZelmar, arguments, count)
{
    Init_Steps(this, {&CClZelmar::Init_Sockets, &CClZelmar::Init_Pool, &CClZelmar::Init_Members});
}

CClZelmar::~CClZelmar()
{
    Uninit_Crash_Handler();
    Unshare();
    Close();
    delete m_pRings;
    m_pRings = nullptr;
    if (m_pPool)
    {
        for (tList* list : {&m_cReady, &m_cIncoming, &m_cSent, &m_cHeld, &m_cKept, &m_cParked})
        {
            while (tCell* head = list->Get_Head())
            {
                m_pPool->Push_Buffer(tList::Cell_Element(head));
                list->Cell_Release(head, 1, 0);
            }
        }
        if (m_pReceive)
        {
            m_pPool->Push_Buffer(m_pReceive);
            m_pReceive = nullptr;
        }
    }
    delete m_pSocket;
    if (m_iWake >= 0)
    {
        close(m_iWake);
        m_iWake = -1;
    }
    delete m_pPool;
}

// ---------------------------------------------------------------------------------------------------------------
// Initialisation

uint32_t CClZelmar::Init_Sockets()
{
    const char* address = Get_Argument("/K3.Addr=");
    const char* port = Get_Argument("/K3.Port=");
    address = address ? address : "127.0.0.1";
    port = port ? port : "9009";
    m_uLoopback = (strcasecmp(address, "127.0.0.1") == 0 || strcasecmp(address, "::1") == 0) ? 1 : 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* results = nullptr;
    if (getaddrinfo(address, port, &hints, &results) == 0)
    {
        for (addrinfo* at = results; at && !m_pSocket; at = at->ai_next)
        {
            if ((at->ai_family != AF_INET && at->ai_family != AF_INET6) || at->ai_socktype != SOCK_DGRAM ||
                at->ai_protocol != IPPROTO_UDP)
            {
                continue;
            }
            auto* socket = new (std::nothrow) CUDP_Socket(m_pJournal, at->ai_addr, 0);
            if (socket && socket->Get_Socket() != -1)
            {
                m_pSocket = socket;
            }
            else
            {
                delete socket;
            }
        }
        freeaddrinfo(results);
    }
    else
    {
        K3_JOURNAL(m_pJournal, IJournal::eError, "Can't resolve address %s:%s", address, port);
    }
    if (!m_pSocket)
    {
        K3_Set_Last_Error(K3_ERROR_ADDRESS);
        return K3_RESULT_NO_SLOT;
    }
    return K3_RESULT_OK;
}

uint32_t CClZelmar::Init_Pool()
{
    const char* size = Get_Argument("/K3.PSize=");
    uint32_t packet = size ? Read_Number(size) : 1472;
    packet = std::min(std::max(packet, MIN_PACKET), MAX_PACKET);

    const char* pool = Get_Argument("/K3.Pool=");
    // Kilobytes from the option, kept within 32 bits.
    uint64_t asked = pool ? std::min<uint64_t>(uint64_t(Read_Number(pool)) * 1024, 0x7FFFFFFF) : 0;
    uint32_t limit = 0;
    if (m_uLoopback)
    {
        packet = MAX_PACKET;
        limit = (pool && asked >= MIN_POOL) ? static_cast<uint32_t>(asked) : 0;
    }
    else
    {
        limit = pool ? static_cast<uint32_t>(std::max<uint64_t>(asked, MIN_POOL)) : 1048576;
    }
    if (limit < 20 * packet)
    {
        limit = 20 * packet;
        K3_JOURNAL(m_pJournal, IJournal::eWarning, "Pool size is not enought to store 20 packets, enlarge up to %d",
                   static_cast<int>(limit));
    }

    uint32_t window = MAX_WINDOW;
    window = std::min(window, limit / packet / 2);
    // Unsigned on purpose: a send buffer below one packet wraps and so sets no bound.
    window = std::min(window, m_pSocket->Get_Send_Buffer_Size() / packet - 1);
    const char* given = Get_Argument("/K3.Window=");
    if (given)
    {
        m_uWindow_Given = 1;
        window = std::min(window, std::max<uint32_t>(Read_Number(given), 1));
    }
    m_uPacket_Size = packet;
    m_uMemory_Limit = limit;
    m_uWindow_Length = window;
    m_uWindow_Max = window;

    m_pPool = new (std::nothrow) CBuffers_Pool(m_pJournal, limit, packet);
    if (!m_pPool)
    {
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        return K3_RESULT_NO_SLOT;
    }
    K3_JOURNAL(m_pJournal, IJournal::eInfo, "Pool: Max memory = %d, Packet size = %d, Window length = %d",
               static_cast<int>(limit), static_cast<int>(packet), static_cast<int>(window));
    return K3_RESULT_OK;
}

uint32_t CClZelmar::Init_Members()
{
    uint32_t timeHigh = 0;
    uint32_t timeLow = 0;
    uint64_t time = 0;
    if (K3_Get_Process_Time(time))
    {
        timeHigh = static_cast<uint32_t>(time >> 32);
        timeLow = static_cast<uint32_t>(time);
    }

    uint16_t name[K3Net::NAME_UNITS] = {};
    const char* given = Get_Argument("/K3.Name=");
    char program[512];
    if (!given)
    {
        K3_Program_Name(program, sizeof(program));
        given = program;
    }
    uint32_t units = Convert_UTF8_To_UTF16(given, name, K3Net::NAME_UNITS);
    units = (units == CONVERT_FAILED) ? 0 : std::min<uint32_t>(units, K3Net::NAME_UNITS - 1);
    m_cHello.Fill(static_cast<uint16_t>(m_uPacket_Size), static_cast<uint32_t>(getpid()), timeHigh, timeLow, name,
                  units);
    m_cHello.Set_Flags(m_cHello.Get_Flags() | K3Net::FLAG_HELLO_EXTRA | K3Net::FLAG_EXTENSIONS);
    m_cHello.Finalize(Next_Packet_ID(), m_uClient_ID.load());
    m_pWaiting = &m_cHello;

    const char* exit = Get_Argument("/K3.Eto=");
    if (exit)
    {
        uint32_t seconds = Read_Number(exit);
        m_uExit_Timeout = (seconds <= 15) ? seconds * 1000 : 15000;
    }
    m_cClock.Set_Exit_Timeout(m_uExit_Timeout);
    // Made before the threads that read them start.
    Init_Rings();

    if (!m_cConnection_Event.Init(1, 1))
    {
        K3_Set_Last_Error(K3_ERROR_THREAD);
        K3_JOURNAL(m_pJournal, IJournal::eError, "Connection event wasn't created !");
        return K3_RESULT_NO_SLOT;
    }
    m_iWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_iWake < 0 || !m_cComm_Exit.Init(1, 0))
    {
        K3_Set_Last_Error(K3_ERROR_THREAD);
        K3_JOURNAL(m_pJournal, IJournal::eError, "Exit event wasn't created !");
        return K3_RESULT_NO_SLOT;
    }
    if (pthread_create(&m_hComm, nullptr, &CClZelmar::Static_Comm_Routine, this) != 0)
    {
        K3_Set_Last_Error(K3_ERROR_THREAD);
        K3_JOURNAL(m_pJournal, IJournal::eError, "Communication thread wasn't created !");
        return K3_RESULT_NO_SLOT;
    }
    m_uComm_Created = 1;
    if (m_pRings)
    {
        // The communication thread drains the rings, also for the threads that close: it alone gives up.
        m_pRings->Own(m_hComm);
    }
    if (!m_cChnl_Event.Init(2, 0, 2))
    {
        K3_Set_Last_Error(K3_ERROR_THREAD);
        K3_JOURNAL(m_pJournal, IJournal::eError, "Exit event wasn't created !");
        return K3_RESULT_NO_SLOT;
    }
    if (pthread_create(&m_hChnl, nullptr, &CClZelmar::Static_Chnl_Routine, this) != 0)
    {
        K3_Set_Last_Error(K3_ERROR_THREAD);
        K3_JOURNAL(m_pJournal, IJournal::eError, "Channel thread wasn't created !");
        return K3_RESULT_NO_SLOT;
    }
    m_uChnl_Created = 1;
    return K3_RESULT_OK;
}

void CClZelmar::Init_Rings()
{
    // Each calling thread gets a ring of a quarter of the pool, and one of the pool's size when it fills while the
    // packets wait for buffers: a burst then waits there while windows go out. The communication thread drains
    // them: a merger thread per sink would wake a thousand times a second in a program with a hundred sinks, and
    // take the processor from the connections' own threads. Only a sink whose records come too fast for that one
    // thread runs a merger beside it, while they do (see Merge_Rings). Without rings the channels hand their
    // records over through Sent.
    m_pRings = new (std::nothrow) CThread_Rings(this, m_uMemory_Limit / 4, m_uMemory_Limit, false);
    if (m_pRings)
    {
        m_pRings->Set_Waker(&CClZelmar::Static_Wake_Merge, this);
        // A program that logged flat out ends (its channels close, then the sink) with its rings full while the
        // server serves every other such program: its records wait for packets as long as its exit time-out lets
        // them, not only as long as a call would.
        m_pRings->Set_Drain_Wait(m_uExit_Timeout);
        // Rings ready for the threads that start logging, made by the communication thread while it rests; fewer
        // than the file sink keeps, as a program may hold many network sinks.
        m_pRings->Set_Spares(2);
    }
}

void CClZelmar::Static_Wake_Merge(void* self)
{
    CClZelmar* sink = static_cast<CClZelmar*>(self);
    sink->m_uQueued.store(1);
    sink->Wake_Comm();
}

void CClZelmar::Merge_Rings()
{
    if (!m_pRings)
    {
        return;
    }
    CThread_Rings::Owner_Round();
    const bool open = Is_Connected() && !m_uAnnouncing.load(std::memory_order_acquire);
    const bool asked = m_pRings->Drain_Asked();
    if (m_pRings->Running())
    {
        if (open && !asked && !m_pRings->Helper_Ended())
        {
            return;
        }
        Take_Back_Rings();
    }
    if (asked)
    {
        // The exit waits for what the rings hold: a step of its drain, one pass that never waits, then back to the
        // network, whose answers make the room it needs. Records wait for the connection as they do for the merge
        // (the sink keeps them while it is away), until the sink's clock gives them up.
        Note_Merge(m_pRings->Answer_Drain(), GetTickCount());
        return;
    }
    if (!open)
    {
        // Records wait in the rings until the connection is back and the channels have described their streams:
        // pending from now, for the sink's clock, if nothing was.
        if (!m_cClock.Pending() && m_pRings->Used_Bytes())
        {
            m_cClock.Taken();
        }
        m_bMerge_Held = false;
        m_bMerge_Blocked = false;
        return;
    }
    const CThread_Rings::sMerged merged = m_pRings->Merge();
    const uint32_t now = GetTickCount();
    Note_Merge(merged, now);
    // Merging and sending on this one thread, flat out, deliver a fraction of what the callers log: the merging
    // goes to a helper beside it while the pace lasts.
    m_qwPace_Records += merged.uHanded;
    const uint32_t span = GetTickInterval(m_uPace_Since, now);
    if (span >= HELPER_SPAN)
    {
        if (m_qwPace_Records >= uint64_t(m_uHelper_Pace.load(std::memory_order_relaxed)) * span && !m_bExiting &&
            !Lost_Within(HELPER_AFTER_LOSS, now))
        {
            m_pRings->Start_Helper(m_uHelper_Quiet.load(std::memory_order_relaxed));
        }
        m_uPace_Since = now;
        m_qwPace_Records = 0;
    }
}

void CClZelmar::Note_Merge(const CThread_Rings::sMerged& merged, uint32_t now)
{
    // A pass that found the rings busy (another thread drained them) tells nothing of them.
    if (!merged.bBusy)
    {
        m_uMerged_At = now;
        m_bMerge_Held = merged.bHeld;
        m_bMerge_Blocked = merged.bBlocked;
    }
}

void CClZelmar::Note_Loss()
{
    m_qwLoss_Mark.store((uint64_t(1) << 32) | GetTickCount(), std::memory_order_relaxed);
    Take_Back_Rings();
}

bool CClZelmar::Lost_Within(uint32_t span, uint32_t now) const
{
    const uint64_t loss = m_qwLoss_Mark.load(std::memory_order_relaxed);
    return loss && GetTickInterval(static_cast<uint32_t>(loss), now) < span;
}

bool CClZelmar::Keeps_Pace_Now()
{
    // Where packets are lost, callers that wait for the merge keep the core and the lines this thread needs to
    // send again what was lost: they are refused instead, as while the sink is offline. So are they while the
    // buffers wait for a server silent for longer than an answer takes: no wait of theirs makes room then, and
    // callers spinning flat out keep from the cores the server (often on this machine) that would answer.
    return !Lost_Within(HELPER_AFTER_LOSS, GetTickCount()) && !Offline() &&
           !m_uPace_Futile.load(std::memory_order_relaxed);
}

void CClZelmar::Take_Back_Rings()
{
    if (m_pRings && m_pRings->Running())
    {
        m_pRings->Stop();
        m_uPace_Since = GetTickCount();
        m_qwPace_Records = 0;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The rings' sink

void CClZelmar::Begin_Batch()
{
    m_bBatch_Queued = false;
}

void CClZelmar::End_Batch()
{
    if (m_bBatch_Queued)
    {
        m_bBatch_Queued = false;
        m_uQueued.store(1);
        // While the communication thread waits for an answer it sends nothing new: the answer (or its time-out)
        // wakes it, and it finds these packets then. A helper's batches would otherwise wake it for nothing, a
        // system call each, and keep it from the processor it needs for the answer.
        if (!m_uAwaiting.load())
        {
            Wake_Comm();
        }
    }
}

CThread_Rings::ISink::eStore CClZelmar::Store(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count,
                                              uint32_t total, bool data)
{
    CLock status(&m_cStatus_Lock);
    if (m_uStatus)
    {
        if (data)
        {
            K3_Count_Refusal(m_uRefused_Status);
        }
        return eLost;
    }
    if (!m_uConnected)
    {
        // A data record taken by a ring waits there for the connection to come back (its stream's description
        // is sent again first), also while the sink closes: a drain waits for it as long as the exit time-out, and
        // what it gives up on is counted as left at exit. Any other frame is refused now, as Sent refuses it.
        return data ? eNo_Room : eLost;
    }
    if (Held_For_Announcements())
    {
        // Connected, and the channels are about to describe their streams: every frame waits moments for that.
        return eNo_Room;
    }
    if (Held_Off(channel, chunks, count, data))
    {
        return eStored;
    }
    if (Place(channel, chunks, count, total) != K3_RESULT_OK)
    {
        return eNo_Room;
    }
    m_bBatch_Queued = true;
    return eStored;
}

bool CClZelmar::Is_Held_Off(uint32_t channel, uint64_t name) const
{
    for (const sStored_Stream& stored : m_pStored[channel % K3_CHANNELS_MAX])
    {
        if (stored.qwName == name)
        {
            return stored.bHeld_Off;
        }
    }
    // One the channel's later streams pushed out of its entries: begun before them, and young all the same while new
    // streams are held off, unless the server took it.
    const uint32_t until = m_uHeld_Off_Until.load(std::memory_order_relaxed);
    const bool taken = ((m_uAdmitted >> channel) & 1u) && m_pTaken_Stream[channel] == name;
    return until && static_cast<int32_t>(until - GetTickCount()) > 0 && !taken;
}

void CClZelmar::Hold_Off_Young(uint32_t now)
{
    for (uint32_t channel = 0; channel < K3_CHANNELS_MAX; ++channel)
    {
        const bool admitted = (m_uAdmitted >> channel) & 1u;
        for (sStored_Stream& stored : m_pStored[channel])
        {
            const bool taken = admitted && stored.qwName == m_pTaken_Stream[channel];
            if (stored.qwName && !taken && now - stored.uDescribed_At < 2 * NEW_STREAMS_HELD_OFF)
            {
                stored.bHeld_Off = true;
                if (stored.qwName == m_pStored_Current[channel])
                {
                    m_uHeld_Off |= 1u << channel;
                }
            }
        }
    }
}

void CClZelmar::Describe_Held_Off()
{
    uint32_t resets = 0;
    {
        CLock status(&m_cStatus_Lock);
        // Once a hold-off, after it.
        const uint32_t until = m_uHeld_Off_Until.load(std::memory_order_relaxed);
        if (!m_uHeld_Off || until == m_uHeld_Off_Described || static_cast<int32_t>(until - GetTickCount()) > 0 ||
            !m_uConnected || m_uAnnouncing.load(std::memory_order_acquire) || m_bStatus_Due)
        {
            return;
        }
        m_uHeld_Off_Described = until;
        m_uAnnouncing.store(1, std::memory_order_release);
        resets = ++m_uResets;
    }
    Tell_Channels(sK3C_Status{1, resets});
}

CClZelmar::sStored_Stream& CClZelmar::Stored_Stream(uint32_t channel, uint64_t name, bool* made)
{
    for (sStored_Stream& stored : m_pStored[channel])
    {
        if (stored.qwName == name)
        {
            *made = false;
            return stored;
        }
    }
    sStored_Stream& stored = m_pStored[channel][m_pStored_Next[channel]++ % STORED_STREAMS];
    stored = sStored_Stream{name, false, 0};
    *made = true;
    return stored;
}

bool CClZelmar::Held_Off(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, bool data)
{
    if (channel >= K3_CHANNELS_MAX)
    {
        return false;
    }
    const uint32_t bit = 1u << channel;
    uint32_t header = 0;
    if (!data && count && chunks[0].pData && chunks[0].uSize >= sizeof(header))
    {
        memcpy(&header, chunks[0].pData, sizeof(header));
    }
    if (!data && header && K3_Record_Subtype(header) == 0 && K3_Record_Size(header) <= chunks[0].uSize)
    {
        const uint64_t name = CChunk_Walk::Name(CChunk_Walk::NAME_BASIS, static_cast<const uint8_t*>(chunks[0].pData),
                                                K3_Record_Size(header));
        bool made = false;
        sStored_Stream& stored = Stored_Stream(channel, name, &made);
        // A stream begun now goes out unless the server refused new streams a moment ago; one held off goes out once
        // described anew after that.
        const uint32_t until = m_uHeld_Off_Until.load(std::memory_order_relaxed);
        const bool holding = until && static_cast<int32_t>(until - GetTickCount()) > 0;
        stored.bHeld_Off = (made || stored.bHeld_Off) && holding;
        stored.uDescribed_At = made ? GetTickCount() : stored.uDescribed_At;
        m_pStored_Current[channel] = name;
        m_uHeld_Off = stored.bHeld_Off ? m_uHeld_Off | bit : m_uHeld_Off & ~bit;
    }
    if (!(m_uHeld_Off & bit))
    {
        return false;
    }
    if (const uint32_t records = K3_Count_Data_Records(chunks, count))
    {
        m_uDiscarded += records;
    }
    return true;
}

CThread_Rings::ISink::eStore CClZelmar::Store_Last(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count,
                                                   uint32_t total, uint64_t* mark)
{
    *mark = 0;
    if (!count)
    {
        return eStored;
    }
    CLock status(&m_cStatus_Lock);
    if (m_uStatus || !m_uConnected)
    {
        return eLost;
    }
    if (Held_For_Announcements())
    {
        return eNo_Room;
    }
    if (Held_Off(channel, chunks, count, false))
    {
        // Its stream never went out, and ends here: nothing of it waits for a confirmation.
        m_uHeld_Off &= ~(1u << channel);
        return eStored;
    }
    if (Place(channel, chunks, count, total, mark) != K3_RESULT_OK)
    {
        return eNo_Room;
    }
    m_bBatch_Queued = true;
    return eStored;
}

void CClZelmar::Lost(uint32_t records, bool taken)
{
    // A data record refused now was counted by Store, which refused it.
    if (taken)
    {
        m_uExit_Left += records;
    }
}

uint8_t* CClZelmar::Window(uint32_t channel, uint32_t need, uint32_t* room)
{
    const uint32_t data = m_uPacket_Size - K3Net::HEADER_SIZE;
    // Records that do not fit a packet of their own, behind a chunk head, span packets: Store places them.
    if (need > data - K3Net::CHUNK_HEAD || channel >= K3_CHANNELS_MAX)
    {
        return nullptr;
    }
    m_cStatus_Lock.Lock();
    if (m_uStatus || !m_uConnected || Held_For_Announcements() || (m_uHeld_Off & (1u << channel)))
    {
        m_cStatus_Lock.Unlock();
        return nullptr;
    }
    CTPacket* packet = nullptr;
    bool grows = false;
    {
        CLock ready(&m_cReady_Lock);
        if (tCell* tail = m_cReady.Get_Tail())
        {
            CTPacket* last = tList::Cell_Element(tail);
            const uint32_t free = m_uPacket_Size - last->Get_Size();
            // The records join the chunk that ends the packet, as Place would add them, while it stays in bounds;
            // else a chunk of their own begins behind it.
            grows = m_pFill_Packet == last && m_uFill_Channel == channel &&
                    m_pFill_Head + m_uFill_Size == last->Get_Buffer() + last->Get_Size() &&
                    m_uFill_Size + need <= MAX_CHUNK;
            if (free >= need + K3Net::CHUNK_HEAD)
            {
                packet = last;
                m_cReady.Cell_Release(tail, 1, 0);
            }
        }
    }
    if (!packet)
    {
        grows = false;
        // As Place decides: three packets of room stay for the channels' own frames, and one buffer for the
        // communication thread's receive.
        if (uint64_t(data) * m_pPool->Free_Slots_Hint() < uint64_t(3) * data + need + K3Net::CHUNK_HEAD ||
            !m_pPool->Reserve(2) || !(packet = Pull_Data_Packet()))
        {
            m_cStatus_Lock.Unlock();
            return nullptr;
        }
    }
    // The status lock stays held until Advance. Room for a chunk head stays free even when the records join the
    // last chunk, so Advance can always begin one.
    m_pWindow_Packet = packet;
    m_uWindow_Channel = channel;
    m_bWindow_Grows = grows;
    const uint32_t chunk = grows ? m_uFill_Size : K3Net::CHUNK_HEAD;
    *room = std::min(m_uPacket_Size - packet->Get_Size() - K3Net::CHUNK_HEAD, MAX_CHUNK - chunk);
    return packet->Get_Buffer() + packet->Get_Size() + (grows ? 0 : K3Net::CHUNK_HEAD);
}

void CClZelmar::Advance(uint32_t used, uint32_t)
{
    CTPacket* packet = m_pWindow_Packet;
    const uint32_t channel = m_uWindow_Channel;
    m_pWindow_Packet = nullptr;
    m_uWindow_Channel = NO_CHANNEL;
    {
        CLock ready(&m_cReady_Lock);
        if (used)
        {
            // The merger wrote the records back to back (Bare_Records): they lengthen the chunk or make one.
            uint8_t* const end = packet->Get_Buffer() + packet->Get_Size();
            const bool grows = m_bWindow_Grows && m_pFill_Packet == packet && m_uFill_Channel == channel &&
                               m_pFill_Head + m_uFill_Size == end;
            if (m_bWindow_Grows && !grows)
            {
                // The packet is off the ready list while the merger writes it, so its chunk cannot have been
                // closed meanwhile; should it be, the records move behind a head of their own.
                std::memmove(end + K3Net::CHUNK_HEAD, end, used);
            }
            if (grows)
            {
                m_uFill_Size += used;
            }
            else
            {
                m_pFill_Head = end;
                m_pFill_Packet = packet;
                m_uFill_Size = K3Net::CHUNK_HEAD + used;
                m_uFill_Channel = channel;
            }
            K3Net::Write_U32(m_pFill_Head, K3Net::Chunk_Head(channel, m_uFill_Size));
            packet->Set_Size(static_cast<uint16_t>(packet->Get_Size() + (grows ? 0 : K3Net::CHUNK_HEAD) + used));
            m_bBatch_Queued = true;
        }
        if (packet->Get_Size() > K3Net::HEADER_SIZE)
        {
            m_cReady.Append(packet);
        }
        else
        {
            m_pPool->Push_Buffer(packet);
        }
    }
    m_cStatus_Lock.Unlock();
}

// ---------------------------------------------------------------------------------------------------------------
// Application side

int CClZelmar::Get_Info(sK3C_Info* info)
{
    if (!info)
    {
        return 0;
    }
    CLock status(&m_cStatus_Lock);
    if (m_pPool)
    {
        CLock pool(m_pPool->Get_Lock());
        info->uMemory_Used = m_pPool->Get_Used_Bytes();
        info->uMemory_Free = m_pPool->Get_Free_Bytes();
        info->uMemory_Pool = m_pPool->Get_Allocated_Bytes();
    }
    info->uRefused_Memory = m_uRefused_Memory.load() + (m_pRings ? m_pRings->Refused() : 0);
    info->uRefused_Offline = m_uRefused_Offline.load();
    info->uRefused_Argument = m_uRefused_Status.load();
    // Calls the channels refused before they reached the sink (offline, no description, a call within a call).
    Add_Refused_Calls(info);
    return 1;
}

void CClZelmar::Get_Losses(sK3C_Losses& losses)
{
    // What the drains gave up on before the sink began to close was dropped while it ran; what they gave up on
    // since, the exit time-out left.
    const uint64_t abandoned = m_pRings ? m_pRings->Abandoned() : 0;
    const uint64_t running = std::min(m_qwAbandoned_Running.load(), abandoned);
    const auto clip = [](uint64_t count) { return static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX)); };
    losses.uDiscarded = m_uDiscarded.load();
    losses.uMaybe_Stored = m_uMaybe_Stored.load();
    losses.uExit_Left = clip(m_uExit_Left.load() + (abandoned - running));
    losses.uDropped = clip(running);
}

int CClZelmar::Flush()
{
    return 1;
}

bool CClZelmar::Connection_Wait(uint32_t ms)
{
    if (m_uStatus)
    {
        return false;
    }
    return m_cConnection_Event.Wait(ms) == 0;
}

CTPacket* CClZelmar::Pull_Data_Packet()
{
    CTPacket* packet = m_pPool->Pull_Buffer();
    if (packet)
    {
        packet->Set_Flags(K3Net::eData);
        packet->Set_Size(static_cast<uint16_t>(K3Net::HEADER_SIZE));
    }
    return packet;
}

void CClZelmar::Append_Ready(CTPacket* packet)
{
    {
        CLock ready(&m_cReady_Lock);
        m_cReady.Append(packet);
    }
    m_uQueued.store(1);
    Wake_Comm();
}

// Costs a system call only when the thread sleeps: it says so before it looks at the queued flag one last time,
// and a sender sets that flag before it looks whether the thread sleeps, so one of the two sees the other.
void CClZelmar::Wake_Comm()
{
    if (m_uComm_Sleeping.load() && m_uComm_Sleeping.exchange(0) && m_iWake >= 0)
    {
        m_qwWakes.fetch_add(1, std::memory_order_relaxed);
        const uint64_t one = 1;
        ssize_t written = write(m_iWake, &one, sizeof(one));
        static_cast<void>(written);
    }
}

bool CClZelmar::Sleep_Comm(uint32_t ms, bool listen)
{
    pollfd entries[2] = {{m_iWake, POLLIN, 0}, {m_pSocket->Get_Socket(), POLLIN, 0}};
    // A helper that merges rests where the producers wake it instead. While the records wait for the connection
    // (or for the channels to hear of it), or for buffers that only the answers of a server silent for longer than
    // an answer takes would free, nothing would come of a wake: the producers are not asked for one (a system call
    // each), and this thread itself ends that state. While the server answers, a pass that found no buffer is soon
    // followed by one that finds some: on a path that loses packets, waiting out a rest there instead of being
    // woken cost a third of the delivery.
    const bool answering = GetTickInterval(m_uAnswered_At, GetTickCount()) <= m_uAnswer_Wait;
    const bool merging = m_pRings && !m_pRings->Running() && Is_Connected() &&
                         !m_uAnnouncing.load(std::memory_order_acquire) && (!m_bMerge_Blocked || answering);
    m_uPace_Futile.store(m_bMerge_Blocked && !answering, std::memory_order_relaxed);
    m_uComm_Sleeping.store(1);
    if (merging)
    {
        m_pRings->Sleeping(true);
    }
    if (m_uQueued.exchange(0))
    {
        ms = 0;
    }
    int ready = poll(entries, listen ? 2 : 1, static_cast<int>(ms));
    m_uComm_Sleeping.store(0);
    if (merging)
    {
        m_pRings->Sleeping(false);
    }
    if (ready > 0 && (entries[0].revents & POLLIN))
    {
        uint64_t count = 0;
        ssize_t got = read(m_iWake, &count, sizeof(count));
        static_cast<void>(got);
    }
    return ready > 0 && listen && (entries[1].revents & POLLIN);
}

uint32_t CClZelmar::Next_Deadline()
{
    const uint32_t now = GetTickCount();
    auto left = [now](uint32_t since, uint32_t span) {
        const uint32_t passed = GetTickInterval(since, now);
        return passed >= span ? 0u : span - passed;
    };
    uint32_t due = 0;
    if (m_uAwaiting)
    {
        // Looked at just after the answer is due, as a polling loop would: a sink that is closing gives up at its
        // exit time-out rather than on a miss counted at the same millisecond.
        due = left(m_uLast_Send, m_uAnswer_Wait) + ANSWER_SLACK;
    }
    else if (m_pWaiting || (m_uResend_Mode && m_cSent.Get_Head()))
    {
        due = 0;
    }
    else if (m_cSent.Get_Head())
    {
        due = left(m_uWindow_Start, WINDOW_AGE);
        if (Helper_Filling())
        {
            due = std::min(due, left(m_uLast_Send, WINDOW_FILL));
        }
    }
    else
    {
        due = left(m_uLast_Send, PING_INTERVAL);
    }
    if (m_pRings && !m_pRings->Running() && Is_Connected())
    {
        // Records in the rings wait a rest at most; a burst wakes the thread at once (a ring past a quarter).
        if (m_bMerge_Held)
        {
            due = std::min(due, left(m_uMerged_At, MERGE_HELD));
        }
        else if (due > 0 && (m_pRings->Used_Bytes() || m_pRings->Has_Queued()))
        {
            due = std::min(due, left(m_uMerged_At, MERGE_REST));
        }
    }
    if (m_bStatus_Due)
    {
        due = std::min(due, STATUS_RETRY);
    }
    if (m_pRings && m_pRings->Drain_Asked())
    {
        // The exit's drain takes its next step soon, whatever the connection.
        due = std::min(due, DRAIN_STEP);
    }
    return std::min(due, IDLE_WAIT);
}

void CClZelmar::Clear_Fill_State()
{
    m_pFill_Head = nullptr;
    m_pFill_Packet = nullptr;
    m_uFill_Size = 0;
    m_uFill_Channel = NO_CHANNEL;
}

uint32_t CClZelmar::Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total)
{
    if (m_uStatus)
    {
        K3_Count_Refusal(m_uRefused_Status);
        return m_uStatus;
    }
    if (!chunks || !count || total > K3_FRAME_SIZE_MAX - K3Net::CHUNK_HEAD || channel >= K3_CHANNELS_MAX)
    {
        return K3_RESULT_BAD_ARGUMENT;
    }
    // The pieces must add up to the announced size, or the frame on the wire would lie about its length.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; i++)
    {
        if (!chunks[i].pData && chunks[i].uSize)
        {
            return K3_RESULT_BAD_ARGUMENT;
        }
        sum += chunks[i].uSize;
    }
    if (sum != total)
    {
        return K3_RESULT_BAD_ARGUMENT;
    }

    if (m_pRings && m_pRings->Routes_Frames(channel))
    {
        // Behind what the rings hold, so a channel's own records keep their order, and behind what the channel
        // before it in the slot still sends. Other channels' frames go straight into the packets: the status lock
        // keeps them out of the merger's window.
        const uint32_t result = m_pRings->Put_Direct(channel, chunks, count, total, false, nullptr, 0);
        if (result == K3_RESULT_NO_BUFFER)
        {
            K3_Count_Refusal(m_uRefused_Memory);
        }
        else if (result == K3_RESULT_NOT_READY)
        {
            K3_Count_Refusal(m_uRefused_Offline);
        }
        return result;
    }

    // A record that will be refused is refused before any lock: a caller refused in a tight loop must not hold
    // the locks that the communication thread needs to send and give buffers back.
    const uint32_t room = m_uPacket_Size - K3Net::HEADER_SIZE;
    if (!__atomic_load_n(&m_uConnected, __ATOMIC_RELAXED) || Held_For_Announcements())
    {
        K3_Count_Refusal(m_uRefused_Offline);
        return K3_RESULT_NOT_READY;
    }
    if (uint64_t(room) * m_pPool->Free_Slots_Hint() < uint64_t(3) * room + total + K3Net::CHUNK_HEAD)
    {
        K3_Count_Refusal(m_uRefused_Memory);
        return K3_RESULT_NO_BUFFER;
    }

    CLock status(&m_cStatus_Lock);
    if (!m_uConnected || Held_For_Announcements())
    {
        K3_Count_Refusal(m_uRefused_Offline);
        return K3_RESULT_NOT_READY;
    }
    if (Held_Off(channel, chunks, count, false))
    {
        return K3_RESULT_OK;
    }
    const uint32_t result = Place(channel, chunks, count, total);
    if (result != K3_RESULT_OK)
    {
        K3_Count_Refusal(m_uRefused_Memory);
    }
    return result;
}

uint32_t CClZelmar::Place(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                          uint64_t* mark)
{
    const uint32_t room = m_uPacket_Size - K3Net::HEADER_SIZE;
    // The pool's counter is exact without the pool's lock; the lock would only be one more the communication thread
    // has to share with every record.
    if (uint64_t(room) * m_pPool->Free_Slots_Hint() < uint64_t(3) * room + total + K3Net::CHUNK_HEAD)
    {
        return K3_RESULT_NO_BUFFER;
    }

    CTPacket* current = nullptr;
    {
        CLock ready(&m_cReady_Lock);
        if (tCell* tail = m_cReady.Get_Tail())
        {
            current = tList::Cell_Element(tail);
            m_cReady.Cell_Release(tail, 1, 0);
        }
        bool grow = current && m_pFill_Head && m_uFill_Channel == channel && m_uFill_Size + total <= MAX_CHUNK;

        // Count the buffers this record needs before touching anything, so it is placed whole or not at all.
        uint32_t needed = 0;
        uint32_t left = current ? m_uPacket_Size - current->Get_Size() : 0;
        if (!grow)
        {
            if (left <= K3Net::CHUNK_HEAD)
            {
                needed++;
                left = room;
            }
            left -= K3Net::CHUNK_HEAD;
        }
        if (total > left)
        {
            needed += (total - left + room - 1) / room;
        }
        // One more for the communication thread's receive buffer, which it may take meanwhile.
        if (needed && !m_pPool->Reserve(needed + 1))
        {
            if (current)
            {
                m_cReady.Append(current);
            }
            return K3_RESULT_NO_BUFFER;
        }

        if (!needed)
        {
            // The common case: the record fits the packet being filled. It is copied and the packet queued again in
            // this one pass under the lock, rather than a second pass for the queueing alone.
            if (grow)
            {
                m_uFill_Size += total;
                K3Net::Write_U32(m_pFill_Head, K3Net::Chunk_Head(channel, m_uFill_Size));
            }
            else
            {
                uint8_t* head = current->Get_Buffer() + current->Get_Size();
                K3Net::Write_U32(head, K3Net::Chunk_Head(channel, total + K3Net::CHUNK_HEAD));
                current->Set_Size(static_cast<uint16_t>(current->Get_Size() + K3Net::CHUNK_HEAD));
                m_pFill_Head = head;
                m_pFill_Packet = current;
                m_uFill_Size = total + K3Net::CHUNK_HEAD;
                m_uFill_Channel = channel;
            }
            uint32_t size = current->Get_Size();
            for (uint32_t i = 0; i < count; i++)
            {
                if (chunks[i].uSize)
                {
                    std::memcpy(current->Get_Buffer() + size, chunks[i].pData, chunks[i].uSize);
                    size += chunks[i].uSize;
                }
            }
            current->Set_Size(static_cast<uint16_t>(size));
            Queue_Marked(current, mark);
            current = nullptr;
        }
        else if (grow)
        {
            m_uFill_Size += total;
            K3Net::Write_U32(m_pFill_Head, K3Net::Chunk_Head(channel, m_uFill_Size));
        }
        else
        {
            if (!current || m_uPacket_Size - current->Get_Size() <= K3Net::CHUNK_HEAD)
            {
                if (current)
                {
                    m_cReady.Append(current);
                }
                current = Pull_Data_Packet();
            }
            uint8_t* head = current->Get_Buffer() + current->Get_Size();
            K3Net::Write_U32(head, K3Net::Chunk_Head(channel, total + K3Net::CHUNK_HEAD));
            current->Set_Size(static_cast<uint16_t>(current->Get_Size() + K3Net::CHUNK_HEAD));
            m_pFill_Head = head;
            m_pFill_Packet = current;
            m_uFill_Size = total + K3Net::CHUNK_HEAD;
            m_uFill_Channel = channel;
        }
    }

    if (!current)
    {
        m_uQueued.store(1);
        Wake_Comm();
        return K3_RESULT_OK;
    }
    // The caller's pieces stay untouched: the channel may send them again after a refusal.
    for (uint32_t i = 0; i < count; i++)
    {
        const auto* from = static_cast<const uint8_t*>(chunks[i].pData);
        uint32_t left = chunks[i].uSize;
        while (left)
        {
            uint32_t space = m_uPacket_Size - current->Get_Size();
            if (!space)
            {
                Append_Ready(current);
                current = Pull_Data_Packet();
                continue;
            }
            uint32_t take = std::min(space, left);
            std::memcpy(current->Get_Buffer() + current->Get_Size(), from, take);
            current->Set_Size(static_cast<uint16_t>(current->Get_Size() + take));
            from += take;
            left -= take;
        }
    }
    {
        CLock ready(&m_cReady_Lock);
        Queue_Marked(current, mark);
    }
    m_uQueued.store(1);
    Wake_Comm();
    return K3_RESULT_OK;
}

void CClZelmar::Queue_Marked(CTPacket* packet, uint64_t* mark)
{
    m_cReady.Append(packet);
    if (!mark)
    {
        return;
    }
    // Whatever comes next begins a chunk of its own, so the close's chunk is whole once this packet is confirmed.
    Clear_Fill_State();
    try
    {
        m_cMarked.emplace_back(packet, ++m_qwMarks);
        *mark = m_qwMarks;
    }
    catch (const std::bad_alloc&)
    {
        // Unmarked, it counts as delivered: the stream behind it goes on rather than wait for good.
        *mark = 0;
    }
    m_uMarked.store(static_cast<uint32_t>(m_cMarked.size()), std::memory_order_release);
}

bool CClZelmar::Resent(uint64_t mark)
{
    CLock ready(&m_cReady_Lock);
    const auto marked =
        std::find_if(m_cMarked.begin(), m_cMarked.end(),
                     [mark](const std::pair<const CTPacket*, uint64_t>& at) { return at.second == mark; });
    if (marked == m_cMarked.end())
    {
        return false;
    }
    for (tCell* cell = m_cParked.Get_Head(); cell; cell = m_cParked.Next_Cell(cell))
    {
        if (tList::Cell_Element(cell) == marked->first)
        {
            return true;
        }
    }
    return false;
}

void CClZelmar::Note_Delivered(const CTPacket* packet)
{
    if (!m_uMarked.load(std::memory_order_acquire))
    {
        return;
    }
    CLock ready(&m_cReady_Lock);
    // A packet may end several closes (each gets a mark of its own): all of them are delivered with it. Packets are
    // confirmed in the order they were filled, so the marks delivered only rise.
    uint64_t delivered = m_qwDelivered.load(std::memory_order_relaxed);
    const auto ended_here = [&](const std::pair<const CTPacket*, uint64_t>& at) {
        if (at.first != packet)
        {
            return false;
        }
        delivered = std::max(delivered, at.second);
        return true;
    };
    m_cMarked.erase(std::remove_if(m_cMarked.begin(), m_cMarked.end(), ended_here), m_cMarked.end());
    m_qwDelivered.store(delivered, std::memory_order_release);
    m_uMarked.store(static_cast<uint32_t>(m_cMarked.size()), std::memory_order_release);
}

int CClZelmar::Close()
{
    if (m_uClosed)
    {
        return 1;
    }
    {
        CLock status(&m_cStatus_Lock);
        m_uClosed = 1;
    }
    // The exit is the only wait: the rings' drain and the communication thread's delivery both wait as the sink's
    // clock says, one exit time-out from now or from the last thing the server confirmed, whichever is later. A
    // server silent since long before still gets the whole exit time-out to come back.
    if (K3_Crash_Flushing())
    {
        m_cClock.Begin_Crash_Exit();
    }
    m_cClock.Begin_Exit();
    if (m_pRings)
    {
        m_qwAbandoned_Running.store(m_pRings->Abandoned());
    }
    if (!m_uStatus || m_uComm_Created)
    {
        Flush_Channels();
    }
    if (m_pRings)
    {
        // What the rings hold goes into packets while the communication thread still runs to deliver it: that
        // thread drains them, and gives up on them where the clock says so, while this one waits for its answer.
        m_pRings->Drain();
    }
    if (m_uComm_Created)
    {
        m_cComm_Exit.Set(0);
        m_uQueued.store(1);
        Wake_Comm();
    }
    if (m_uChnl_Created)
    {
        m_cChnl_Event.Set(0);
    }
    const uint64_t told = CSink_Clock::Now();
    // Each thread is waited for as long as the exit waits (see CSink_Clock::Exit_Bound). One that has not ended by
    // then never will (in a crash flush, it waits for a lock the crashed thread holds): it is left running, and
    // nothing it may use is touched from here on.
    const char* left = m_pRings && m_pRings->Owner_Left() ? "communication thread" : nullptr;
    void* result = nullptr;
    if (m_uComm_Created && !left)
    {
        if (!m_cClock.Join_Within_Exit(m_hComm, told, &result))
        {
            left = "communication thread";
        }
        else if (result)
        {
            K3_JOURNAL(m_pJournal, IJournal::eCritical, "Can't close communication thread !");
        }
        else
        {
            m_uComm_Created = 0;
        }
    }
    if (m_uChnl_Created)
    {
        if (!m_cClock.Join_Within_Exit(m_hChnl, told, &result))
        {
            left = left ? left : "channels thread";
        }
        else if (result)
        {
            K3_JOURNAL(m_pJournal, IJournal::eCritical, "Can't close channels thread !");
        }
        else
        {
            m_uChnl_Created = 0;
        }
    }
    // What the sink counted itself; a thread left running keeps the rest (and the locks it may hold are not taken).
    Report_Losses();
    if (left)
    {
        Leave_Running(left, m_uExit_Timeout);
        __atomic_store_n(&m_uConnected, 0u, __ATOMIC_RELAXED);
        return 1;
    }
    CLock status(&m_cStatus_Lock);
    __atomic_store_n(&m_uConnected, 0u, __ATOMIC_RELAXED);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Channel thread

void* CClZelmar::Static_Chnl_Routine(void* self)
{
    if (!self)
    {
        return nullptr;
    }
    pthread_setname_np(pthread_self(), "K3 net channels");
    uintptr_t result = static_cast<CClZelmar*>(self)->Chnl_Routine();
    return reinterpret_cast<void*>(result);
}

uint32_t CClZelmar::Chnl_Routine()
{
    uint32_t wait = 0xFFFFFFFF;
    while (true)
    {
        uint32_t slot = m_cChnl_Event.Wait(wait);
        if (slot == 0)
        {
            return 0;
        }
        wait = Retake_Due();
        if (slot != 1)
        {
            continue;
        }
        CTPacket* packet = nullptr;
        {
            CLock incoming(&m_cIncoming_Lock);
            if (tCell* head = m_cIncoming.Get_Head())
            {
                packet = tList::Cell_Element(head);
                m_cIncoming.Cell_Release(head, 1, 0);
            }
        }
        if (!packet)
        {
            K3_JOURNAL(m_pJournal, IJournal::eError, "Get event [Data In], but no buffers were found!");
            continue;
        }
        uint8_t* base = packet->Get_Buffer();
        // A refusal's answer (result 0) that switches counters off: the server had no room for them.
        const bool refusal = K3Net::Read_U16(base + K3Net::HEADER_SIZE + 4) == 0;
        K3_Walk_Channel_Commands(base, packet->Get_Size(), packet->Get_Flags(),
                                 [&](uint32_t channel, const uint8_t* data, uint32_t size) {
                                     // Back to a writable pointer into our own buffer for the channel.
                                     uint8_t* payload = base + (data - base);
                                     const IK3C_Channel* to = nullptr;
                                     if (!Deliver(channel, payload, size, m_uSwap, nullptr, &to))
                                     {
                                         K3_JOURNAL(m_pJournal, IJournal::eError, "Channel %d is not registered!",
                                                    static_cast<int>(channel));
                                     }
                                     else if (refusal)
                                     {
                                         Note_Switched_Off(channel, to, payload, size);
                                     }
                                 });
        m_pPool->Push_Buffer(packet);
        wait = Retake_Due();
    }
}

void CClZelmar::Note_Switched_Off(uint32_t slot, const IK3C_Channel* channel, const uint8_t* data, uint32_t size)
{
    // Records as the channel read them (the sink's byte order is its own).
    for (uint32_t at = 0; size - at >= 8;)
    {
        const uint32_t header = K3Net::Read_U32(data + at);
        const uint32_t length = K3_Record_Size(header);
        if (length < 4 || length > size - at)
        {
            return;
        }
        if (K3_Record_Type(header) == K3_RECORD_TYPE_TELEMETRY && K3_Record_Subtype(header) == 3 && length >= 8 &&
            K3Net::Read_U16(data + at + 6) == 0)
        {
            const uint16_t id = K3Net::Read_U16(data + at + 4);
            auto known = std::find_if(m_cRetakes.begin(), m_cRetakes.end(), [&](const sRetake& retake) {
                return retake.channel == channel && retake.slot == slot && retake.id == id;
            });
            const uint32_t now = GetTickCount();
            if (known != m_cRetakes.end())
            {
                // Refused again since it was switched on: a longer wait before the next try.
                known->wait = known->due ? known->wait : std::min(known->wait * 2, RETAKE_LAST);
                known->since = now;
                known->due = true;
            }
            else
            {
                try
                {
                    if (m_cRetakes.size() >= RETAKES_MAX)
                    {
                        m_cRetakes.erase(m_cRetakes.begin());
                    }
                    m_cRetakes.push_back(sRetake{channel, slot, id, now, RETAKE_FIRST, true});
                }
                catch (const std::bad_alloc&)
                {
                    // Left switched off.
                }
            }
        }
        at += length;
    }
}

uint32_t CClZelmar::Retake_Due()
{
    uint32_t next = 0xFFFFFFFF;
    const uint32_t now = GetTickCount();
    for (size_t i = 0; i < m_cRetakes.size();)
    {
        sRetake& retake = m_cRetakes[i];
        const uint32_t waited = GetTickInterval(retake.since, now);
        if (!retake.due || waited < retake.wait)
        {
            next = retake.due ? std::min(next, retake.wait - waited) : next;
            ++i;
            continue;
        }
        // The command the server sends to switch the counter on, to the channel that the counter belongs to.
        uint8_t record[8];
        K3Net::Write_U32(record, K3_Record_Header(K3_RECORD_TYPE_TELEMETRY, 3, sizeof(record)));
        K3Net::Write_U16(record + 4, retake.id);
        K3Net::Write_U16(record + 6, 1);
        if (!Deliver(retake.slot, record, sizeof(record), 0, retake.channel))
        {
            // The channel is gone.
            m_cRetakes.erase(m_cRetakes.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        retake.due = false;
        retake.since = now;
        ++i;
    }
    return next;
}

// ---------------------------------------------------------------------------------------------------------------
// Communication thread

void* CClZelmar::Static_Comm_Routine(void* self)
{
    if (!self)
    {
        return nullptr;
    }
    pthread_setname_np(pthread_self(), "K3 net comm");
    uintptr_t result = static_cast<CClZelmar*>(self)->Comm_Routine();
    return reinterpret_cast<void*>(result);
}

uint32_t CClZelmar::Comm_Routine()
{
    m_hComm_Self = pthread_self();
    bool traffic = true;
    bool readable = false;
    bool exiting = false;
    while (true)
    {
        if (!m_pReceive)
        {
            m_pReceive = m_pPool->Pull_Buffer();
        }
        // After a pass with traffic the next pass follows at once, so bursts drain at full speed; otherwise the
        // thread sleeps until a datagram arrives, a packet is queued, the sink closes or the next deadline.
        readable = false;
        if (!traffic)
        {
            if (m_pRings && !exiting)
            {
                // A quiet moment: the rings of the next threads that log are made ready (nothing when they are).
                m_pRings->Make_Spares(1);
            }
            uint32_t sleep = Next_Deadline();
            if (exiting)
            {
                sleep = static_cast<uint32_t>(std::min<uint64_t>(sleep, m_cClock.Left() + 1));
            }
            readable = Sleep_Comm(sleep, m_pReceive != nullptr);
        }
        if (m_cComm_Exit.Wait(0) == 0 && !exiting)
        {
            exiting = true;
            // What is left in the rings goes out through this thread, as the exit time-out allows.
            m_bExiting = true;
            Take_Back_Rings();
        }
        if (exiting)
        {
            bool ready = Is_Ready_To_Exit();
            // The one verdict of every wait for the sink: its server confirmed nothing for the exit time-out. The
            // answers already received are taken in first: what the program tells is what it knew.
            if (!ready && m_cClock.Verdict(true) == CSink_Clock::eGive_Up)
            {
                while (Receive_Answer(false))
                {
                }
                ready = Is_Ready_To_Exit();
                if (!ready)
                {
                    K3_JOURNAL(m_pJournal, IJournal::eError, "Exit imeout is exceed, not of all packets were sent !");
                    Count_Exit_Left();
                    break;
                }
            }
            if (ready)
            {
                Send_Bye();
                break;
            }
        }

        traffic = Receive_Answer(readable);

        Tell_Due_Status();
        Describe_Held_Off();
        Merge_Rings();
        while (CTPacket* packet = Get_Delivered_Packet())
        {
            m_pSocket->Send(m_pSocket->Get_Address(), m_pSocket->Get_Address_Length(),
                            reinterpret_cast<const char*>(packet->Get_Buffer()), packet->Get_Size());
            traffic = true;
        }
        if (!m_cClock.Pending() && Holds_Unconfirmed())
        {
            // Packets the channels queued themselves (frames that pass no ring): pending from now.
            m_cClock.Taken();
        }

        bool connected = Is_Connected();
        if (m_uFailures > MAX_FAILURES && connected)
        {
            m_uConnection_Signal = 1;
            m_uSignal_Due = 0;
            m_cConnection_Event.Clr(0);
            Set_Connected(0);
            if (m_pWaiting == &m_cData_Window)
            {
                // Whether the server took the window is unknown: it is asked again until it answers, so a server
                // that was only busy confirms it (nothing goes twice) or reports what it misses, and one that
                // forgot this client refuses and the queue is discarded.
                Hold_Connection();
            }
            else
            {
                // Nothing sent waits for an answer: what is queued goes to the new connection.
                Reset_Connetion(true);
            }
            K3_JOURNAL(m_pJournal, IJournal::eInfo, "------->Drop Connection<-------");
        }
        else if (m_uFailures <= MAX_FAILURES && !connected)
        {
            Set_Connected(1);
            K3_JOURNAL(m_pJournal, IJournal::eInfo, "<-------Establish Connection------->");
        }
        Signal_Connection();
    }
    Take_Back_Rings();
    if (m_pRings)
    {
        // The threads that still wait for a drain, or ask for one from now on, drain themselves.
        m_pRings->Disown();
    }
    if (m_pReceive)
    {
        m_pPool->Push_Buffer(m_pReceive);
        m_pReceive = nullptr;
    }
    return 0;
}

bool CClZelmar::Receive_Answer(bool readable)
{
    if (!m_pReceive)
    {
        m_pReceive = m_pPool->Pull_Buffer();
    }
    if (!m_pReceive || !(readable || m_pSocket->Is_Ready(CUDP_Socket::eFD_Read, 0)))
    {
        return false;
    }
    sockaddr_storage from{};
    uint32_t received = 0;
    if (!m_pSocket->Recv(&from, reinterpret_cast<char*>(m_pReceive->Get_Buffer()), m_pReceive->Get_Capacity(),
                         &received))
    {
        return false;
    }
    if (!Is_Server(from, *m_pSocket))
    {
        K3_JOURNAL(m_pJournal, IJournal::eError, "<<<: Packet from wrong adress !");
        return true;
    }
    if (received < 1)
    {
        return true;
    }
    CTPacket* packet = m_pReceive;
    m_pReceive = nullptr;
    Process_Incoming_Packet(packet, received);
    if (m_pRings)
    {
        // An answer may have confirmed packets: their buffers are free for the helper. (The waits for the sink see
        // only what was confirmed, on its clock.)
        m_pRings->Room_Made();
    }
    return true;
}

void CClZelmar::Send_Bye()
{
    m_cBye.Finalize(Next_Packet_ID(), m_uClient_ID.load());
    if (!m_pSocket || !m_pSocket->Send(m_pSocket->Get_Address(), m_pSocket->Get_Address_Length(),
                                       reinterpret_cast<const char*>(m_cBye.Get_Buffer()), m_cBye.Get_Size()))
    {
        K3_JOURNAL(m_pJournal, IJournal::eError, "<<< m_pSocket->Send Failed");
    }
}

// Read without the status lock: the communication thread asks for every packet, and must never queue behind
// callers for it.
bool CClZelmar::Is_Connected()
{
    return __atomic_load_n(&m_uConnected, __ATOMIC_RELAXED) != 0;
}

bool CClZelmar::Holds_Unconfirmed()
{
    {
        CLock ready(&m_cReady_Lock);
        if (m_cReady.Get_Head() || m_cSent.Get_Head() || m_cHeld.Get_Head() || m_cParked.Get_Head())
        {
            return true;
        }
    }
    return m_pRings && m_pRings->Used_Bytes();
}

bool CClZelmar::Is_Ready_To_Exit()
{
    // Only once nothing waits for the server: a connection that is down keeps its queue for the server's return
    // (it goes on greeting, or asking for its window) as long as the exit time-out lets it.
    CLock ready(&m_cReady_Lock);
    return !m_cReady.Get_Head() && !m_cSent.Get_Head() && !m_cHeld.Get_Head() && !m_cParked.Get_Head();
}

void CClZelmar::Count_Exit_Left()
{
    uint64_t left = 0;
    uint64_t maybe = 0;
    {
        CLock status(&m_cStatus_Lock);
        CLock ready(&m_cReady_Lock);
        // The server's last report named packets of the window missing, and they did not all go out again since:
        // the server can never have the window whole, so it handed none of its chunks out.
        const bool incomplete = m_uResend_Mode && m_pWaiting != &m_cData_Window;
        // In the order they were sent, from the head of the first chunk that was not confirmed whole: what the
        // server may have kept of that chunk it never handed out.
        tCell* const sent_last = Requeue_Unconfirmed();
        // A window sent whole and never answered may have been stored whole: the chunks that end in it are not
        // claimed lost. What was parked went out in no window still waiting (a drop with a window out holds it
        // instead).
        const sRecords queued = Walk_Calls(m_cReady, incomplete ? nullptr : sent_last, false).window;
        left = Walk_Calls(m_cParked, nullptr, false).window.unsent + queued.unsent;
        maybe = queued.sent_taken + queued.sent_other;
        Unpark();
        Clear_Fill_State();
    }
    m_uExit_Left += static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX));
    if (maybe)
    {
        m_uMaybe_Stored += static_cast<uint32_t>(std::min<uint64_t>(maybe, UINT32_MAX));
        K3_JOURNAL(m_pJournal, IJournal::eWarning, "Exit time-out left %u sent records the server may have stored",
                   static_cast<unsigned>(maybe));
    }
}

void CClZelmar::Report_Losses()
{
    sK3C_Losses losses{};
    Get_Losses(losses);
    const uint64_t all = uint64_t(losses.uDiscarded) + losses.uExit_Left + losses.uDropped;
    if (!all && !losses.uMaybe_Stored)
    {
        return;
    }
    char causes[240];
    if (!all)
    {
        PSPrint(causes, sizeof(causes), "%u may have been stored (sent, never confirmed)",
                static_cast<unsigned>(losses.uMaybe_Stored));
        Report_Undelivered(0, causes, true);
        return;
    }
    const int length =
        PSPrint(causes, sizeof(causes),
                "%u discarded by a reset, %u left at the exit time-out (%u ms), %u dropped by a drain",
                static_cast<unsigned>(losses.uDiscarded), static_cast<unsigned>(losses.uExit_Left),
                static_cast<unsigned>(m_uExit_Timeout), static_cast<unsigned>(losses.uDropped));
    if (losses.uMaybe_Stored && length > 0 && static_cast<size_t>(length) < sizeof(causes))
    {
        // Not among the N: whether the server stored them is unknown, and claiming either way could be wrong.
        PSPrint(causes + length, sizeof(causes) - static_cast<size_t>(length),
                "; %u more may have been stored (sent, never confirmed)",
                static_cast<unsigned>(losses.uMaybe_Stored));
    }
    Report_Undelivered(all, causes, losses.uMaybe_Stored != 0);
}

uint32_t CClZelmar::Next_Packet_ID()
{
    m_uPacket_ID = K3Net::Next_ID(m_uPacket_ID);
    return m_uPacket_ID;
}

CTPacket* CClZelmar::Issue_Request(CTPacket* packet)
{
    packet->Finalize(Next_Packet_ID(), m_uClient_ID.load());
    m_uAwaiting = 1;
    m_uLast_Send = GetTickCount();
    m_qwAsked_Us = Now_Us();
    m_bAsked_Again = false;
    m_pWaiting = packet;
    return packet;
}

void CClZelmar::Note_Answer()
{
    m_uSilent_Since = GetTickCount();
    m_uAnswered_At = m_uSilent_Since;
    if (m_bAsked_Again)
    {
        // Which of the copies this answers is unknown: no round trip to learn from.
        return;
    }
    const int64_t sample = static_cast<int64_t>(Now_Us() - m_qwAsked_Us);
    if (!m_iRtt_Us)
    {
        m_iRtt_Us = sample;
        m_iRtt_Var_Us = sample / 2;
    }
    else
    {
        const int64_t error = sample > m_iRtt_Us ? sample - m_iRtt_Us : m_iRtt_Us - sample;
        m_iRtt_Var_Us += (error - m_iRtt_Var_Us) / 4;
        m_iRtt_Us += (sample - m_iRtt_Us) / 8;
    }
    // A millisecond is added for the tick the wait is measured in.
    const int64_t wait = (m_iRtt_Us + std::max<int64_t>(4 * m_iRtt_Var_Us, 1000)) / 1000 + 1;
    m_uAnswer_Wait =
        static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(wait, MIN_ANSWER_WAIT), ANSWER_TIMEOUT));
}

void CClZelmar::Note_Miss(uint32_t now)
{
    if (m_uAnswer_Wait >= ANSWER_TIMEOUT || GetTickInterval(m_uSilent_Since, now) >= ANSWER_TIMEOUT)
    {
        m_uFailures++;
        m_uSilent_Since = now;
    }
    m_uAnswer_Wait = std::min(m_uAnswer_Wait.load() * 2, ANSWER_TIMEOUT);
}

CTPacket* CClZelmar::Get_Delivered_Packet()
{
    uint32_t now = GetTickCount();
    if (m_uAwaiting)
    {
        if (GetTickInterval(m_uLast_Send, now) < m_uAnswer_Wait)
        {
            return nullptr;
        }
        K3_JOURNAL(m_pJournal, IJournal::eError, "Server Response waiting timeout. Resending ...");
        m_uAwaiting = 0;
        Note_Miss(now);
    }
    if (m_pWaiting)
    {
        m_uAwaiting = 1;
        m_uLast_Send = now;
        m_bAsked_Again = true;
        return m_pWaiting;
    }
    if (!m_uResend_Mode)
    {
        if (!m_cSent.Get_Head())
        {
            return Take_New_Data(false);
        }
        if (GetTickInterval(m_uWindow_Start, now) >= WINDOW_AGE || m_cSent.Get_Count() >= m_uWindow_Length.load())
        {
            return Create_Data_Wnd_Report();
        }
        // While a window is out, a packet still being filled waits for its next records (its window is closed at
        // once instead): small packets would spend the window, and a fast caller would be refused for want of
        // buffers that carry a few records each.
        return Take_New_Data(true);
    }
    if (!m_cSent.Get_Head())
    {
        return Consider_Ping();
    }
    if (m_pResend_Cursor != m_cSent.Get_Tail())
    {
        m_pResend_Cursor = m_cSent.Next_Cell(m_pResend_Cursor);
        m_uLast_Send = now;
        return tList::Cell_Element(m_pResend_Cursor);
    }
    if (m_uWindow_First <= K3Net::MAX_ID - 1 && m_uWindow_Last <= K3Net::MAX_ID - 1)
    {
        m_cData_Window.Set_Bounds(m_uWindow_First, m_uWindow_Last);
        m_pResend_Cursor = nullptr;
        return Issue_Request(&m_cData_Window);
    }
    return nullptr;
}

CTPacket* CClZelmar::Take_New_Data(bool whole_only)
{
    CTPacket* packet = nullptr;
    {
        CLock ready(&m_cReady_Lock);
        tCell* head = m_cReady.Get_Head();
        if (head && whole_only && tList::Cell_Element(head) == m_pFill_Packet &&
            m_pFill_Packet->Get_Size() + PARTIAL_ROOM < m_uPacket_Size)
        {
            head = nullptr;
        }
        if (head)
        {
            packet = tList::Cell_Element(head);
            m_cReady.Cell_Release(head, 1, 0);
            if (packet == m_pFill_Packet)
            {
                Clear_Fill_State();
            }
        }
    }
    if (!packet)
    {
        if (whole_only && Helper_Filling())
        {
            return nullptr;
        }
        return m_cSent.Get_Head() ? Create_Data_Wnd_Report() : Consider_Ping();
    }
    uint32_t id = 0;
    if (!m_cSent.Get_Head() && uint64_t(m_uPacket_ID) + m_uWindow_Length.load() + ID_MARGIN > K3Net::MAX_ID - 1)
    {
        id = 1;  // a window never wraps the ID range
    }
    else
    {
        id = K3Net::Next_ID(m_uPacket_ID);
    }
    m_uPacket_ID = id;
    uint32_t now = GetTickCount();
    if (!m_cSent.Get_Head())
    {
        m_uWindow_Start = now;
        m_uWindow_Logged = 0;
        m_uWindow_Closed = 0;
    }
    m_cComm_View.Attach(packet);
    m_cComm_View.Finalize(id, m_uClient_ID.load());
    if (!m_cSent.Append(packet))
    {
        // No list cell: the packet cannot wait for its confirmation, so it goes back unsent.
        m_pPool->Push_Buffer(packet);
        return nullptr;
    }
    Walk_Taken(packet);
    m_uLast_Send = now;
    return packet;
}

bool CClZelmar::Helper_Filling()
{
    // The helper fills packets while this thread sends them: a window closed whenever no whole packet waits would
    // carry one or two, and each costs a round trip. It waits for the helper's next packets, unless the helper
    // rests (the rings are drained) or none came for a while.
    return m_pRings && m_pRings->Running() && !m_pRings->Helper_Ended() && !m_pRings->Resting() &&
           GetTickInterval(m_uLast_Send, GetTickCount()) < WINDOW_FILL;
}

CTPacket* CClZelmar::Create_Data_Wnd_Report()
{
    m_uWindow_First = K3Net::NO_ID;
    m_uWindow_Last = K3Net::NO_ID;
    tCell* first = m_cSent.Get_Head();
    tCell* last = m_cSent.Get_Tail();
    if (!first || !last)
    {
        return nullptr;
    }
    m_uWindow_First = tList::Cell_Element(first)->Get_ID();
    m_uWindow_Last = tList::Cell_Element(last)->Get_ID();
    if (m_uWindow_First > K3Net::MAX_ID - 1 || m_uWindow_Last > K3Net::MAX_ID - 1)
    {
        return nullptr;
    }
    m_cData_Window.Set_Bounds(m_uWindow_First, m_uWindow_Last);
    return Issue_Request(&m_cData_Window);
}

CTPacket* CClZelmar::Consider_Ping()
{
    if (GetTickInterval(m_uLast_Send, GetTickCount()) < PING_INTERVAL)
    {
        return nullptr;
    }
    return Issue_Request(&m_cPing);
}

void CClZelmar::Drop(CTPacket* packet)
{
    m_pPool->Push_Buffer(packet);
}

bool CClZelmar::Process_Incoming_Packet(CTPacket* packet, uint32_t received)
{
    sK3_Answer answer;
    const uint8_t* bytes = packet->Get_Buffer();
    eK3_Answer_Check check = K3_Parse_Answer(bytes, received, &answer);
    if (check == eK3_Answer_Check::eShort || check == eK3_Answer_Check::eBad_Size)
    {
        K3_JOURNAL(m_pJournal, IJournal::eError, "Packet is malformed, received = %d", static_cast<int>(received));
        m_uFailures++;
        m_uAwaiting = 0;
        Drop(packet);
        return false;
    }
    if (check == eK3_Answer_Check::eBad_CRC)
    {
        K3_JOURNAL(m_pJournal, IJournal::eError,
                   "Packet is corrupted (CRC32) Packet ID=%d, Size=%d, Type=%d, CRC=0x%X",
                   static_cast<int>(K3Net::Read_U32(bytes + K3Net::OFFSET_ID)),
                   static_cast<int>(K3Net::Read_U16(bytes + K3Net::OFFSET_SIZE)),
                   static_cast<int>(K3Net::Read_U16(bytes + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK),
                   K3Net::Read_U32(bytes + K3Net::OFFSET_CRC));
        m_uFailures++;
        m_uAwaiting = 0;
        Drop(packet);
        return false;
    }
    if (!m_uAwaiting)
    {
        K3_JOURNAL(m_pJournal, IJournal::eWarning, "Drop packet, ID = %d", static_cast<int>(answer.id));
        Drop(packet);
        return false;
    }
    if (check == eK3_Answer_Check::eBad_Body)
    {
        // A sealed answer too short for its own body is as useless as a corrupted one.
        K3_JOURNAL(m_pJournal, IJournal::eError, "Packet is malformed, Type=%d, Size=%d",
                   static_cast<int>(answer.type), static_cast<int>(answer.size));
        m_uFailures++;
        m_uAwaiting = 0;
        Drop(packet);
        return false;
    }

    bool kept = false;
    if (answer.type == K3Net::eAcknowledgment)
    {
        Process_Acknowledgment(packet, answer, &kept);
    }
    else if (answer.type == K3Net::eData_Window_Report)
    {
        Process_Report(answer);
    }
    if (!kept)
    {
        Drop(packet);
    }
    return kept;
}

void CClZelmar::Process_Acknowledgment(CTPacket* packet, const sK3_Answer& answer, bool* kept)
{
    if (!m_pWaiting || answer.answeredId != m_pWaiting->Get_ID())
    {
        return;
    }
    m_uClient_ID = answer.clientId;
    m_uAwaiting = 0;
    m_pResend_Cursor = nullptr;
    m_uFailures = 0;
    Note_Answer();
    if (answer.result == 0)
    {
        Reset_Connetion(false);
    }
    else
    {
        if (m_pWaiting == &m_cData_Window)
        {
            // A server takes no window with a call of a stream it refused: the streams whose calls the window holds
            // are taken on this connection.
            for (uint32_t logged = m_uWindow_Logged; logged; logged &= logged - 1)
            {
                const uint32_t channel = static_cast<uint32_t>(__builtin_ctz(logged));
                m_pTaken_Stream[channel] = m_pWindow_Stream[channel];
            }
            // A stream that closed in the window is over: its slot's next stream is one the server has taken nothing
            // of, whatever it is named.
            m_uAdmitted = (m_uAdmitted & ~m_uWindow_Closed) | m_uWindow_Logged;
            if (Confirm_Window())
            {
                // The server took the window: progress, for the sink's clock.
                CLock ready(&m_cReady_Lock);
                m_cClock.Confirmed(!m_cReady.Get_Head() && !m_cParked.Get_Head());
            }
            m_uWindow_First = K3Net::NO_ID;
            m_uWindow_Last = K3Net::NO_ID;
            m_uResend_Mode = 0;
            if (!m_uWindow_Reported)
            {
                Grow_Window();
            }
            m_uWindow_Reported = 0;
        }
        if (m_uConnection_Signal)
        {
            // The greeting's answer, or the answer that ends a drop held open.
            m_uConnection_Signal = 0;
            m_uSignal_Due = 1;
        }
        m_pWaiting = nullptr;
    }

    const uint8_t* bytes = packet->Get_Buffer();
    if (answer.flags & K3Net::FLAG_EXTENSIONS)
    {
        K3_Walk_Extensions(bytes, answer.size, [&](uint16_t type, const uint8_t* record, uint32_t length) {
            if (type == K3Net::EXTENSION_SERVER_INFO)
            {
                uint32_t buffer = K3_Server_Buffer(record, length);
                if (buffer && !m_uWindow_Given)
                {
                    // Unsigned on purpose: a buffer below one packet wraps and bounds nothing.
                    uint32_t limit = buffer / m_uPacket_Size - 1;
                    m_uWindow_Max = std::min(m_uWindow_Max, limit);
                    if (limit < m_uWindow_Length.load())
                    {
                        m_uWindow_Length = limit;
                    }
                }
            }
            else if (type != K3Net::EXTENSION_CHANNELS)
            {
                K3_JOURNAL(m_pJournal, IJournal::eError, "Unknown extension packet [%d:%d]", static_cast<int>(type),
                           static_cast<int>(length));
            }
        });
    }
    Signal_Connection();
    if (K3_Has_Channel_Commands(bytes, answer))
    {
        CLock incoming(&m_cIncoming_Lock);
        if (m_cIncoming.Append(packet))
        {
            *kept = true;
            m_cChnl_Event.Set(1);
        }
    }
}

void CClZelmar::Process_Report(const sK3_Answer& answer)
{
    if (m_pWaiting != &m_cData_Window || answer.answeredId != m_pWaiting->Get_ID())
    {
        return;
    }
    m_uClient_ID = answer.clientId;
    m_pResend_Cursor = nullptr;
    m_uAwaiting = 0;
    Note_Answer();
    m_uResend_Mode = 1;
    m_uWindow_Reported = 1;
    Note_Loss();
    const uint32_t total = m_cSent.Get_Count();
    const uint32_t first = m_cData_Window.Get_First();
    const uint64_t bits = uint64_t(answer.bitmapBytes) * 8;
    tCell* cell = m_cSent.Get_Head();
    while (cell)
    {
        tCell* next = m_cSent.Next_Cell(cell);
        CTPacket* packet = tList::Cell_Element(cell);
        uint32_t index = K3Net::ID_Distance(first, packet->Get_ID());
        bool lost = index < bits && ((answer.bitmap[index / 8] >> (index % 8)) & 1);
        if (!lost)
        {
            // The server holds it: progress, for the sink's clock (a report that misses every packet is none).
            m_cClock.Confirmed(false);
            // Held in ID order until the window is confirmed: a server that greets this client again forgets
            // what it holds of an unconfirmed window, which then goes out again whole.
            m_cSent.Cell_Release(cell, 1, 0);
            tCell* after = m_cHeld.Get_Tail();
            while (after && tList::Cell_Element(after)->Get_ID() > packet->Get_ID())
            {
                after = m_cHeld.Prev_Cell(after);
            }
            if (!m_cHeld.Add_After(after, packet))
            {
                m_pPool->Push_Buffer(packet);
            }
        }
        cell = next;
    }
    const uint32_t left = m_cSent.Get_Count();
    if (!left)
    {
        Confirm_Window();
        m_uResend_Mode = 0;
        K3_JOURNAL(m_pJournal, IJournal::eError, "Server report: empty report is received !");
    }
    else
    {
        K3_JOURNAL(m_pJournal, IJournal::eError, "Server report: count of lost packets: %d, total: %d",
                   static_cast<int>(left), static_cast<int>(total));
        if (!m_uWindow_Given && uint64_t(left) * 100 / total > LOSS_PERCENT_LIMIT)
        {
            m_uWindow_Length = total - left;
            K3_JOURNAL(m_pJournal, IJournal::eError,
                       "Recalculate transmission window due to network losses, new length: %d",
                       static_cast<int>(total - left));
        }
    }
    m_pWaiting = nullptr;
}

void CClZelmar::Grow_Window()
{
    // After a whole window the length creeps back toward its maximum, so one burst of loss is not forever.
    uint32_t length = m_uWindow_Length.load();
    if (m_uWindow_Given || length >= m_uWindow_Max)
    {
        return;
    }
    m_uWindow_Length = std::min(m_uWindow_Max, length + std::max<uint32_t>(1, length / 4));
}

void CClZelmar::Walk_Taken(CTPacket* packet)
{
    m_cTaken.Walk(
        packet->Get_Buffer(), packet->Get_Size(),
        [&](uint32_t, uint32_t at) {
            m_pOpen_Packet = packet;
            m_uOpen_Offset = at;
            m_bOpen_Kept = false;
            m_bChunk_Described = false;
            m_bChunk_Logged = false;
            m_bChunk_Closes = false;
        },
        [&](uint32_t channel, uint32_t header) {
            if (K3_Is_Data_Record(header))
            {
                m_bChunk_Logged = true;
                m_qwChunk_Logged = m_bChunk_Described ? m_qwChunk_Described : m_pWalked_Stream[channel];
            }
            // A close is the last record of its chunk.
            m_bChunk_Closes = m_bChunk_Closes || K3_Is_Close_Record(header);
        },
        [&](uint32_t, uint64_t stream) {
            m_bChunk_Described = true;
            m_qwChunk_Described = stream;
        },
        [&](uint32_t channel) {
            m_pOpen_Packet = nullptr;
            m_bOpen_Kept = false;
            // The server hands a chunk on once it has it whole: what it holds counts in the window it ends in.
            const uint32_t bit = 1u << channel;
            if (m_bChunk_Closes)
            {
                m_pWalked_Stream[channel] = 0;
                m_uWindow_Logged &= ~bit;
                m_uWindow_Closed |= bit;
                return;
            }
            if (m_bChunk_Described)
            {
                m_pWalked_Stream[channel] = m_qwChunk_Described;
            }
            if (m_bChunk_Logged)
            {
                m_uWindow_Logged |= bit;
                m_pWindow_Stream[channel] = m_qwChunk_Logged;
            }
        });
}

CTPacket* CClZelmar::Pop_Window_Packet()
{
    // A window never wraps the ID range, so its IDs rise.
    tCell* held = m_cHeld.Get_Head();
    tCell* sent = m_cSent.Get_Head();
    if (!held && !sent)
    {
        return nullptr;
    }
    const bool from_held =
        held && (!sent || tList::Cell_Element(held)->Get_ID() < tList::Cell_Element(sent)->Get_ID());
    tList& list = from_held ? m_cHeld : m_cSent;
    tCell* cell = from_held ? held : sent;
    CTPacket* packet = tList::Cell_Element(cell);
    list.Cell_Release(cell, 1, 0);
    return packet;
}

uint32_t CClZelmar::Confirm_Window()
{
    uint32_t confirmed = 0;
    const bool open = m_cTaken.Chunk_Left() && m_pOpen_Packet;
    bool keeping = open && m_bOpen_Kept;
    if (!keeping)
    {
        while (tCell* head = m_cKept.Get_Head())
        {
            m_pPool->Push_Buffer(tList::Cell_Element(head));
            m_cKept.Cell_Release(head, 1, 0);
        }
    }
    while (CTPacket* packet = Pop_Window_Packet())
    {
        ++confirmed;
        Note_Delivered(packet);
        if (!keeping && open && packet == m_pOpen_Packet)
        {
            keeping = true;
            m_uKept_Offset = m_uOpen_Offset;
        }
        if (!keeping || !m_cKept.Append(packet))
        {
            m_pPool->Push_Buffer(packet);
        }
    }
    m_bOpen_Kept = open && keeping;
    // The chunks that ended so far all ended in the windows confirmed by now.
    std::copy(std::begin(m_pWalked_Stream), std::end(m_pWalked_Stream), m_pConfirmed_Stream);
    return confirmed;
}

CClZelmar::tCell* CClZelmar::Queue_After(tCell* after, CTPacket* packet)
{
    tCell* cell = m_cReady.Add_After(after, packet);
    if (!cell)
    {
        m_pPool->Push_Buffer(packet);
        return after;
    }
    return cell;
}

void CClZelmar::Append_All(tList& from, tList& to)
{
    while (tCell* head = from.Get_Head())
    {
        CTPacket* packet = tList::Cell_Element(head);
        from.Cell_Release(head, 1, 0);
        if (!to.Append(packet))
        {
            m_pPool->Push_Buffer(packet);
        }
    }
}

CClZelmar::tCell* CClZelmar::Requeue_Unconfirmed()
{
    tCell* after = nullptr;
    // Whatever is kept heads a chunk whose end was not confirmed: the chunk may have ended since in packets sent
    // but unconfirmed, which go out again behind it.
    bool first = true;
    while (tCell* head = m_cKept.Get_Head())
    {
        CTPacket* packet = tList::Cell_Element(head);
        m_cKept.Cell_Release(head, 1, 0);
        if (first)
        {
            // The first kept packet: its chunks before the open one were confirmed whole, so only the open chunk
            // goes out again.
            Cut_Front(packet, m_uKept_Offset);
        }
        first = false;
        after = Queue_After(after, packet);
    }
    while (CTPacket* packet = Pop_Window_Packet())
    {
        after = Queue_After(after, packet);
    }
    // They are walked again as they go out again.
    m_cTaken.Reset();
    std::copy(std::begin(m_pConfirmed_Stream), std::end(m_pConfirmed_Stream), m_pWalked_Stream);
    m_pOpen_Packet = nullptr;
    m_uOpen_Offset = 0;
    m_bOpen_Kept = false;
    m_uKept_Offset = 0;
    return after;
}

void CClZelmar::Cut_Front(CTPacket* packet, uint32_t offset)
{
    const uint32_t size = packet->Get_Size();
    if (offset > K3Net::HEADER_SIZE && offset < size)
    {
        uint8_t* bytes = packet->Get_Buffer();
        std::memmove(bytes + K3Net::HEADER_SIZE, bytes + offset, size - offset);
        packet->Set_Size(static_cast<uint16_t>(size - (offset - K3Net::HEADER_SIZE)));
    }
}

void CClZelmar::Give_Up_Window(const tCell* sent_last)
{
    // Where the first chunk that goes on past the window begins (none: the ready list goes on with a whole chunk).
    const tCell* cut = nullptr;
    uint32_t cut_at = K3Net::HEADER_SIZE;
    CChunk_Walk walk;
    const tCell* cell = nullptr;
    const auto head = [&](uint32_t, uint32_t at) {
        cut = cell;
        cut_at = at;
    };
    const auto none = [](uint32_t, auto...) {};
    for (cell = m_cReady.Get_Head(); cell; cell = m_cReady.Next_Cell(cell))
    {
        const CTPacket* packet = tList::Cell_Element(cell);
        walk.Walk(packet->Get_Buffer(), packet->Get_Size(), head, none, none, none);
        if (cell == sent_last)
        {
            if (!walk.Chunk_Left())
            {
                cut = m_cReady.Next_Cell(cell);
                cut_at = K3Net::HEADER_SIZE;
            }
            break;
        }
    }
    while (tCell* first = m_cReady.Get_Head())
    {
        if (first == cut)
        {
            Cut_Front(tList::Cell_Element(first), cut_at);
            break;
        }
        // A close it ends is over, as one confirmed: its stream goes out no more.
        Note_Delivered(tList::Cell_Element(first));
        m_pPool->Push_Buffer(tList::Cell_Element(first));
        m_cReady.Cell_Release(first, 1, 0);
    }
}

namespace
{
// Bytes of a packet, from `from` up to `to`.
struct sSpan
{
    CTPacket* packet;
    uint32_t from;
    uint32_t to;
};

// Takes the spans out of their packets, the bytes behind each moving up. Spans of one packet never overlap.
void Cut_Spans(std::vector<sSpan>& spans)
{
    std::sort(spans.begin(), spans.end(), [](const sSpan& a, const sSpan& b) {
        return a.packet != b.packet ? std::less<CTPacket*>()(a.packet, b.packet) : a.from < b.from;
    });
    for (size_t first = 0; first < spans.size();)
    {
        CTPacket* packet = spans[first].packet;
        uint8_t* bytes = packet->Get_Buffer();
        uint32_t out = spans[first].from;
        uint32_t in = spans[first].from;
        size_t next = first;
        for (; next < spans.size() && spans[next].packet == packet; ++next)
        {
            std::memmove(bytes + out, bytes + in, spans[next].from - in);
            out += spans[next].from - in;
            in = spans[next].to;
        }
        std::memmove(bytes + out, bytes + in, packet->Get_Size() - in);
        packet->Set_Size(static_cast<uint16_t>(out + (packet->Get_Size() - in)));
        first = next;
    }
}
} // namespace

CClZelmar::sRefusal CClZelmar::Walk_Calls(tList& list, const tCell* sent_last, bool cut, bool cut_held)
{
    // Only the records of calls: a trace record or a telemetry value. Descriptions, module and thread records go out
    // again with the stream's next description and stand for no call the program made. The server hands a chunk on
    // only once it has all of it, so a chunk's records share one fate: whether the chunk ended in the packets it may
    // have taken. The list begins where the confirmed windows end, each channel on the stream its confirmed chunks
    // described, which is taken where a window with its calls was confirmed.
    uint32_t taken = 0;
    uint64_t stream[K3_CHANNELS_MAX];
    for (uint32_t channel = 0; channel < K3_CHANNELS_MAX; ++channel)
    {
        taken |= uint32_t(m_pTaken_Stream[channel] == m_pConfirmed_Stream[channel]) << channel;
        stream[channel] = m_pConfirmed_Stream[channel];
    }
    taken &= m_uAdmitted;
    uint32_t closed = 0;
    sRefusal refusal;
    // The streams not taken whose calls the window held, and whether its calls were of one of them alone; the streams
    // not taken whose close the list holds.
    std::vector<std::pair<uint32_t, uint64_t>> refused;
    std::vector<std::pair<uint32_t, uint64_t>> ended;
    bool several = false;
    // The calls of streams not taken in the chunks that go on past the window, each with the bytes it lies in and its
    // chunk; the chunk being walked, where its calls and bytes begin, and the record being walked.
    struct sCall
    {
        uint32_t channel;
        uint64_t stream;
        size_t first;   // its spans in `pieces`
        size_t last;
        size_t chunk;   // in `chunks`
    };
    struct sChunk
    {
        sSpan head;
        uint32_t channel;
        uint32_t removed;
    };
    std::vector<sCall> calls;
    std::vector<sSpan> pieces;
    std::vector<sChunk> chunks;
    sSpan head{nullptr, 0, 0};
    size_t chunk_calls = 0;
    size_t chunk_pieces = 0;
    uint32_t channel = 0;
    uint32_t chunk_left = 0;
    uint64_t chunk_taken = 0;
    uint64_t chunk_other = 0;
    uint8_t header_bytes[4];
    uint32_t have = 0;
    uint32_t record_left = 0;
    size_t record_first = 0;
    bool call = false;
    bool naming = false;
    uint64_t name = 0;
    bool sent = sent_last != nullptr;
    const auto end_record = [&] {
        const uint32_t bit = 1u << channel;
        if (naming)
        {
            // The stream the server took goes on (described anew), or another one begins, which it took nothing of.
            const bool goes_on = (m_uAdmitted & bit) && !(closed & bit) && m_pTaken_Stream[channel] == name;
            taken = (taken & ~bit) | (goes_on ? bit : 0);
            stream[channel] = name;
        }
        if (call && cut)
        {
            calls.push_back(sCall{channel, stream[channel], record_first, pieces.size(), chunks.size()});
        }
        else if (cut)
        {
            pieces.resize(record_first);
        }
        call = false;
        naming = false;
    };
    const auto end_chunk = [&] {
        if (sent)
        {
            // The server may have had the chunk whole: it is given up with the window.
            refusal.window.sent_taken += chunk_taken;
            refusal.window.sent_other += chunk_other;
            calls.resize(chunk_calls);
            pieces.resize(chunk_pieces);
        }
        else
        {
            refusal.window.unsent += chunk_taken + chunk_other;
            if (calls.size() > chunk_calls)
            {
                chunks.push_back(sChunk{head, channel, 0});
            }
        }
        chunk_taken = 0;
        chunk_other = 0;
    };
    try
    {
        for (const tCell* cell = list.Get_Head(); cell; cell = list.Next_Cell(cell))
        {
            CTPacket* packet = tList::Cell_Element(cell);
            const uint8_t* bytes = packet->Get_Buffer();
            const uint32_t size = packet->Get_Size();
            uint32_t at = K3Net::HEADER_SIZE;
            while (at < size)
            {
                if (!chunk_left)
                {
                    const uint32_t chunk = size - at >= K3Net::CHUNK_HEAD ? K3Net::Read_U32(bytes + at) : 0;
                    if ((chunk & K3Net::CHUNK_SIZE_MASK) < K3Net::CHUNK_HEAD)
                    {
                        break;
                    }
                    channel = chunk >> K3Net::CHUNK_CHANNEL_SHIFT;
                    head = sSpan{packet, at, at + K3Net::CHUNK_HEAD};
                    chunk_calls = calls.size();
                    chunk_pieces = pieces.size();
                    chunk_left = (chunk & K3Net::CHUNK_SIZE_MASK) - K3Net::CHUNK_HEAD;
                    at += K3Net::CHUNK_HEAD;
                    have = 0;
                    record_left = 0;
                }
                else if (!record_left)
                {
                    // A record's head, which may go on in the next packet.
                    if (!have)
                    {
                        record_first = pieces.size();
                    }
                    const uint32_t take = std::min({4 - have, chunk_left, size - at});
                    std::memcpy(header_bytes + have, bytes + at, take);
                    if (cut)
                    {
                        pieces.push_back(sSpan{packet, at, at + take});
                    }
                    have += take;
                    at += take;
                    chunk_left -= take;
                    if (have == 4 || !chunk_left)
                    {
                        const uint32_t header = have == 4 ? K3Net::Read_U32(header_bytes) : 0;
                        const uint32_t length = K3_Record_Size(header);
                        // A head that makes no sense takes the rest of its chunk.
                        record_left = length >= 4 ? std::min(length - 4, chunk_left) : chunk_left;
                        have = 0;
                        call = length >= 4 && K3_Is_Data_Record(header) && !((taken >> channel) & 1u);
                        chunk_taken += length >= 4 && K3_Is_Data_Record(header) && !call ? 1 : 0;
                        chunk_other += call ? 1 : 0;
                        if (call && sent && cut)
                        {
                            const auto suspect = std::make_pair(channel, stream[channel]);
                            if (std::find(refused.begin(), refused.end(), suspect) == refused.end())
                            {
                                several = several || !refused.empty();
                                refused.push_back(suspect);
                            }
                        }
                        several = several || (sent && length >= 4 && K3_Is_Data_Record(header) && !call);
                        naming = length >= 4 && K3_Record_Subtype(header) == 0 && record_left == length - 4;
                        name = CChunk_Walk::Name(CChunk_Walk::NAME_BASIS, header_bytes, 4);
                        if (length >= 4 && K3_Is_Close_Record(header))
                        {
                            if (cut && !((taken >> channel) & 1u))
                            {
                                ended.emplace_back(channel, stream[channel]);
                            }
                            closed |= 1u << channel;
                            taken &= ~(1u << channel);
                        }
                        if (!record_left)
                        {
                            end_record();
                        }
                    }
                }
                else
                {
                    const uint32_t take = std::min({record_left, chunk_left, size - at});
                    name = naming ? CChunk_Walk::Name(name, bytes + at, take) : name;
                    if (cut)
                    {
                        pieces.push_back(sSpan{packet, at, at + take});
                    }
                    at += take;
                    record_left -= take;
                    chunk_left -= take;
                    if (!record_left)
                    {
                        end_record();
                    }
                }
                if (!chunk_left && !have && !record_left)
                {
                    end_chunk();
                }
            }
            if (cell == sent_last)
            {
                sent = false;
            }
        }
        // A chunk that goes on past the last packet never reached the server whole.
        sent = false;
        if (head.packet && (chunk_left || have || record_left))
        {
            end_chunk();
        }
        // The calls of the streams the window may have refused are cut out, and so, once it holds any, are those of
        // the streams not taken that ended (a program that makes channels faster than a server takes them would
        // otherwise spend a refusal, which a server holds back up to a second, on each it refuses); a stream the
        // server took, or one not taken that goes on, keeps its calls.
        std::vector<sSpan> cuts;
        for (const sCall& each : calls)
        {
            if (refused.empty() && !cut_held)
            {
                break;
            }
            const auto named = std::make_pair(each.channel, each.stream);
            if (std::find(refused.begin(), refused.end(), named) == refused.end() &&
                std::find(ended.begin(), ended.end(), named) == ended.end() &&
                !(cut_held && Is_Held_Off(each.channel, each.stream)))
            {
                continue;
            }
            refusal.dropped++;
            for (size_t piece = each.first; piece < each.last; ++piece)
            {
                chunks[each.chunk].removed += pieces[piece].to - pieces[piece].from;
                cuts.push_back(pieces[piece]);
            }
        }
        for (const sChunk& each : chunks)
        {
            uint8_t* at = each.head.packet->Get_Buffer() + each.head.from;
            const uint32_t size = K3Net::Read_U32(at) & K3Net::CHUNK_SIZE_MASK;
            if (each.removed && size - each.removed == K3Net::CHUNK_HEAD)
            {
                cuts.push_back(each.head);
            }
            else if (each.removed)
            {
                K3Net::Write_U32(at, K3Net::Chunk_Head(each.channel, size - each.removed));
            }
        }
        Cut_Spans(cuts);
    }
    catch (const std::bad_alloc&)
    {
        return sRefusal{};
    }
    refusal.alone = !refused.empty() && !several;
    refusal.told_apart = true;
    refusal.ended = static_cast<uint32_t>(ended.size());
    return refusal;
}

CClZelmar::sRefusal CClZelmar::Refuse_Window(const tCell* sent_last)
{
    const sRefusal refusal = Walk_Calls(m_cReady, sent_last, true);
    if (!refusal.told_apart)
    {
        return refusal;
    }
    Give_Up_Window(sent_last);
    // A packet cut empty goes back to the pool (none ends a close: a close is never cut).
    for (tCell* cell = m_cReady.Get_Head(); cell;)
    {
        tCell* next = m_cReady.Next_Cell(cell);
        if (tList::Cell_Element(cell)->Get_Size() <= K3Net::HEADER_SIZE)
        {
            m_pPool->Push_Buffer(tList::Cell_Element(cell));
            m_cReady.Cell_Release(cell, 1, 0);
        }
        cell = next;
    }
    return refusal;
}

void CClZelmar::Hold_Connection()
{
    K3_JOURNAL(m_pJournal, IJournal::eWarning, "Hold Connection");
    Take_Back_Rings();
    m_uAnswer_Wait = ANSWER_TIMEOUT;
    m_iRtt_Us = 0;
    m_iRtt_Var_Us = 0;
    uint32_t resets = 0;
    {
        CLock status(&m_cStatus_Lock);
        resets = ++m_uResets;
    }
    Tell_Channels(sK3C_Status{0, resets});
}

void CClZelmar::Reset_Connetion(bool keep)
{
    K3_JOURNAL(m_pJournal, IJournal::eWarning, "Reset Connection");
    // A refusal that answers a window request does not tell whether the server took the window: it refuses a window
    // it took in part (a stream it could not keep among its streams), and one that forgot this program since may
    // have taken it before its answer went missing. Any other refusal comes with no window out.
    const bool window_answered = !keep && m_pWaiting == &m_cData_Window;
    // No helper hands ring records over between the reset and the channels' hearing of it.
    Take_Back_Rings();
    // The round trip is learnt again from the new connection's answers; meanwhile the hello waits the time-out.
    m_uAnswer_Wait = ANSWER_TIMEOUT;
    m_iRtt_Us = 0;
    m_iRtt_Var_Us = 0;
    m_pWaiting = nullptr;
    m_uAwaiting = 0;
    m_pResend_Cursor = nullptr;
    m_uWindow_First = K3Net::NO_ID;
    m_uWindow_Last = K3Net::NO_ID;
    m_uResend_Mode = 0;
    m_uWindow_Reported = 0;
    if (!m_uWindow_Given)
    {
        m_uWindow_Length = m_uWindow_Max;
    }

    uint32_t resets = 0;
    {
        CLock status(&m_cStatus_Lock);
        resets = m_uResets;
    }
    Tell_Channels(sK3C_Status{0, resets + 1});

    bool connected = false;
    uint64_t discarded = 0;
    uint64_t maybe = 0;
    bool cut_held = false;
    {
        CLock status(&m_cStatus_Lock);
        {
            CLock ready(&m_cReady_Lock);
            // Everything not confirmed is queued again in the order it was sent, in front of what waits.
            tCell* const sent_last = Requeue_Unconfirmed();
            // The server stored what it could of the window it refused: the window is given up, and of what is
            // queued behind it only the calls of the streams it may have refused. The streams it took stay taken,
            // as far as the program can know.
            const sRefusal refusal = window_answered && sent_last ? Refuse_Window(sent_last) : sRefusal{};
            const bool refused_window = refusal.told_apart;
            if (refused_window && refusal.window.sent_other)
            {
                // Refused for a stream the server had not taken, again within a second of the last such refusal (the
                // server held this one's answer) or of the end of the hold-off that followed it, or with several such
                // streams already ended queued (the program makes channels faster than the server takes them): the
                // streams begun in the next second are held off, so that the next refusal, if any, comes once the
                // server tells one at once again (see NEW_STREAMS_HELD_OFF).
                const uint32_t now = GetTickCount();
                if ((m_uNew_Refused_At && now - m_uNew_Refused_At < 2 * NEW_STREAMS_HELD_OFF) || refusal.ended > 1)
                {
                    m_uHeld_Off_Until.store((now + NEW_STREAMS_HELD_OFF) | 1u, std::memory_order_relaxed);
                    // So are those begun lately that the server has not taken (begun faster than it takes them, they
                    // would be refused next), and their calls queued: a stream among them that it took goes on once
                    // described anew after the hold-off.
                    Hold_Off_Young(now);
                    cut_held = true;
                }
                m_uNew_Refused_At = now | 1u;
            }
            if (refused_window)
            {
                // The window's calls of streams the server took may have been stored, and so may those of streams
                // begun in it, but where the window held calls of one such stream alone: the server refused that
                // stream, and stored none of them.
                const uint64_t other = refusal.window.sent_other;
                maybe = refusal.window.sent_taken + (refusal.alone ? 0 : other);
                discarded = (refusal.alone ? other : 0) + refusal.dropped;
            }
            if (keep || refused_window)
            {
                Unpark();
                if (cut_held)
                {
                    // The parked packets too: a call of a held stream that went out would be refused again, and the
                    // server holds that answer, the whole connection waiting, for up to a second.
                    discarded += Walk_Calls(m_cReady, nullptr, true, true).dropped;
                }
                // The server that answers the next hello may know nothing of this program: what is queued waits
                // until the channels have described their streams again.
                Append_All(m_cReady, m_cParked);
                Clear_Fill_State();
            }
            else
            {
                // A greeting or a ping refused (no window is out: the server knows nothing of the program), or a
                // window whose streams could not be told apart for want of memory. Counted apart: whatever was
                // parked was never part of a window the server answered.
                const sRecords queued = Walk_Calls(m_cReady, window_answered ? sent_last : nullptr, false).window;
                maybe = queued.sent_taken;
                discarded = Walk_Calls(m_cParked, nullptr, false).window.unsent + queued.unsent + queued.sent_other;
                for (tList* list : {&m_cParked, &m_cReady})
                {
                    while (tCell* head = list->Get_Head())
                    {
                        CTPacket* packet = tList::Cell_Element(head);
                        list->Cell_Release(head, 1, 0);
                        m_pPool->Push_Buffer(packet);
                    }
                }
                Clear_Fill_State();
                // The closes among them are over: nothing of their streams goes out again.
                m_qwDelivered.store(m_qwMarks, std::memory_order_release);
                m_cMarked.clear();
                m_uMarked.store(0, std::memory_order_release);
                // Discarded and counted: nothing the sink held is pending any more (what the rings hold is marked
                // pending again by this thread's next pass).
                m_cClock.Settled();
            }
        }
        // Whatever was parked is parked again: the next connection's channels announce themselves before it. A
        // connection that stays waits for the channels to hear of the reset. The streams the server took stay
        // taken: a server keeps them for the program that greets it again after a refusal.
        m_uResets++;
        connected = m_uConnected != 0;
        m_uAnnouncing.store(connected ? 1 : 0, std::memory_order_release);
        if (connected)
        {
            m_uResets++;
        }
        resets = m_uResets;
    }
    if (discarded)
    {
        m_uDiscarded += static_cast<uint32_t>(std::min<uint64_t>(discarded, UINT32_MAX));
        K3_JOURNAL(m_pJournal, IJournal::eWarning, "Reset discarded %u queued records",
                   static_cast<unsigned>(discarded));
    }
    if (maybe)
    {
        m_uMaybe_Stored += static_cast<uint32_t>(std::min<uint64_t>(maybe, UINT32_MAX));
        K3_JOURNAL(m_pJournal, IJournal::eWarning, "Reset discarded %u records the server may have stored",
                   static_cast<unsigned>(maybe));
    }
    if (connected)
    {
        Tell_Channels(sK3C_Status{1, resets});
    }
    m_cHello.Finalize(Next_Packet_ID(), m_uClient_ID.load());
    m_pWaiting = &m_cHello;
}

// A waiter on the connection event may send at once, so the event is set only when the sink is connected and
// the server's answer (with its extensions) has been taken in.
void CClZelmar::Signal_Connection()
{
    if (m_uSignal_Due && Is_Connected() && !m_bStatus_Due)
    {
        m_uSignal_Due = 0;
        m_cConnection_Event.Set(0);
    }
}

void CClZelmar::Set_Connected(uint32_t connected)
{
    uint32_t resets = 0;
    {
        CLock status(&m_cStatus_Lock);
        if (connected)
        {
            // Nothing from the rings or other threads goes to the new connection before the channels heard of it
            // and described their streams again: the server may be a new one.
            m_uAnnouncing.store(1, std::memory_order_release);
        }
        __atomic_store_n(&m_uConnected, connected, __ATOMIC_RELAXED);
        if (connected)
        {
            // The streams the server took stay taken: a server that was only silent keeps them for the program that
            // greets it again, and one that restarted refuses the window it is asked for (see Refuse_Window).
            m_uResets++;
        }
        resets = m_uResets;
    }
    K3_JOURNAL(m_pJournal, IJournal::eError, "Set connection : %s", connected ? "ON" : "OFF");
    if (connected)
    {
        Tell_Channels(sK3C_Status{1, resets});
    }
}

void CClZelmar::Tell_Channels(const sK3C_Status& status)
{
    m_sStatus_Due = status;
    m_bStatus_Due = true;
    Tell_Due_Status();
}

void CClZelmar::Tell_Due_Status()
{
    if (!m_bStatus_Due || !Try_Notify_Status(m_sStatus_Due))
    {
        return;
    }
    m_bStatus_Due = false;
    if (m_sStatus_Due.uConnected)
    {
        Resume_Parked();
    }
}

bool CClZelmar::Held_For_Announcements() const
{
    return m_uAnnouncing.load(std::memory_order_acquire) && !pthread_equal(pthread_self(), m_hComm_Self);
}

void CClZelmar::Unpark()
{
    tCell* after = nullptr;
    while (tCell* head = m_cParked.Get_Head())
    {
        CTPacket* packet = tList::Cell_Element(head);
        m_cParked.Cell_Release(head, 1, 0);
        after = Queue_After(after, packet);
    }
}

void CClZelmar::Resume_Parked()
{
    // The channels placed their descriptions while hearing of the connection (a trace channel's info frame passes
    // the rings); records still in the rings are newer than the parked ones and follow them.
    {
        CLock status(&m_cStatus_Lock);
        CLock ready(&m_cReady_Lock);
        Append_All(m_cParked, m_cReady);
        // Later records start a packet of their own behind the parked ones.
        Clear_Fill_State();
        m_uAnnouncing.store(0, std::memory_order_release);
    }
    m_uQueued.store(1);
}

// ---------------------------------------------------------------------------------------------------------------

CClient* K3_New_Network_Sink(char** arguments, int32_t count)
{
    return new (std::nothrow) CClZelmar(arguments, count);
}

bool K3_Network_Sink_Wait(CClient* sink, uint32_t milliseconds)
{
    auto* network = dynamic_cast<CClZelmar*>(sink);
    return network && network->Connection_Wait(milliseconds);
}
