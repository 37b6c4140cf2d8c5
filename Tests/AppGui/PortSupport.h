// What the tests of the single running instance share: raw UDP sockets on the loopback, packets built by hand and
// the check that the instance port is free before a test takes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>

namespace PortSupport
{
using tBytes = std::vector<uint8_t>;

// Fails with a clear message when another program holds UDP 127.0.0.1:9012.
testing::AssertionResult Port_Free();

// A packet: checksum over bytes 4 to the size field (or `size` when given), so the tests can also lie.
tBytes Packet(uint32_t command, const tBytes& payload = {}, uint32_t flags = 0, int64_t size = -1,
              bool badChecksum = false);
tBytes Path_Packet(const std::string& path);

// A UDP socket on 127.0.0.1 with a port of its own (or the given one).
class CSocket
{
public:
    explicit CSocket(uint16_t port = 0);
    ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    bool Valid() const { return m_iSocket >= 0; }
    uint16_t Port() const;
    bool Send(const tBytes& data, uint16_t port = 9012);
    // One datagram within ms (0: only what is already there); false when none came.
    bool Receive(tBytes& data, int ms, uint16_t* fromPort = nullptr);

private:
    int m_iSocket = -1;
};

// The status of an acknowledgement, or -1 when the datagram is not a well-formed one.
int64_t Ack_Status(const tBytes& data);
} // namespace PortSupport
