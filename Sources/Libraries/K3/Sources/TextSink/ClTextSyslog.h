// Syslog back-end of the text sink: one datagram per line in the RFC 5424 layout, sent over UDP.
#pragma once

#include "ClTextSink.h"

#include <cstdint>

class CUDP_Socket;

class CClTextSyslog final : public CClTextSink
{
public:
    static constexpr uint64_t PACKET_DEFAULT = 1472;
    static constexpr uint64_t PACKET_MIN = 512;
    // The largest UDP payload over IPv4: a larger datagram would never leave the host.
    static constexpr uint64_t PACKET_MAX = 65507;

    CClTextSyslog();
    ~CClTextSyslog() override;

    uint32_t Initialize(char** arguments, int32_t count) override;
    uint32_t Log(const sLog& line, const char* text, size_t length) override;
    uint32_t DumpBuffers() override { return 0; }

    // Builds the datagram of one line into the packet buffer; answers its size, 0 when nothing is to be sent.
    uint64_t Build(const sLog& line, const char* text, size_t length);
    uint64_t Get_Packet_Size() const { return m_qwPacket_Size; }

private:
    CUDP_Socket* m_pSocket = nullptr;
    uint32_t     m_pSeverity[6] = {7, 7, 6, 4, 3, 2};
    uint32_t     m_dwFacility = 1;
    char         m_pHost[96] = {};
    char         m_pProgram[100] = {};
    char*        m_pPacket = nullptr;
    uint64_t     m_qwPacket_Size = PACKET_DEFAULT;
    uint32_t     m_dwProcess_ID;
};
