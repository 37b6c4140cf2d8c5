// Loopback UDP relay with loss, for tests of the server side.
#include "UdpFaultProxy.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "TPacket.h"

namespace
{
int Loopback_Socket(uint16_t port, uint16_t* bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
    {
        return -1;
    }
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
    m_stop = false;
    m_thread = std::thread(&CUdpFaultProxy::Run, this);
    return true;
}

void CUdpFaultProxy::Stop()
{
    m_stop = true;
    if (m_thread.joinable())
    {
        m_thread.join();
    }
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
    if (m_blocked || (m_drop && m_random() % 100 < m_drop))
    {
        m_dropped++;
        return false;
    }
    m_passed++;
    return true;
}

void CUdpFaultProxy::Run()
{
    std::vector<uint8_t> buffer(65536);
    while (!m_stop)
    {
        std::vector<pollfd> polls{{m_listen, POLLIN, 0}};
        std::vector<uint64_t> keys{0};
        for (auto& entry : m_upstream)
        {
            polls.push_back({entry.second.second, POLLIN, 0});
            keys.push_back(entry.first);
        }
        if (poll(polls.data(), polls.size(), 20) <= 0)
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
            ssize_t got = recvfrom(polls[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0)
            {
                continue;
            }
            if (i == 0)
            {
                uint64_t key = m_shared ? 0 : (uint64_t(from.sin_addr.s_addr) << 16) | ntohs(from.sin_port);
                auto found = m_upstream.find(key);
                if (found == m_upstream.end())
                {
                    int fd = Loopback_Socket(0, nullptr);
                    if (fd < 0)
                    {
                        continue;
                    }
                    found = m_upstream.emplace(key, std::make_pair(from, fd)).first;
                }
                const uint16_t type = got >= static_cast<ssize_t>(K3Net::HEADER_SIZE)
                                          ? K3Net::Read_U16(buffer.data() + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK
                                          : 0xFFFF;
                if (type == K3Net::eData && m_holdAfter && ++m_dataPassed >= m_holdAfter)
                {
                    m_answersHeld = true;
                }
                if (m_answersHeld && type == K3Net::eData_Window)
                {
                    m_heldRequests++;
                }
                found->second.first = from;
                if (Pass())
                {
                    sendto(found->second.second, buffer.data(), static_cast<size_t>(got), 0,
                           reinterpret_cast<const sockaddr*>(&m_server), sizeof(m_server));
                }
            }
            else if (!m_answersHeld && Pass())
            {
                const sockaddr_in& client = m_upstream[keys[i]].first;
                sendto(m_listen, buffer.data(), static_cast<size_t>(got), 0,
                       reinterpret_cast<const sockaddr*>(&client), sizeof(client));
            }
        }
    }
}
