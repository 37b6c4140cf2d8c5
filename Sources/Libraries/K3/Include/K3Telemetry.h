// K3 telemetry channel: named numeric counters with limits whose samples travel to the server through a client.
//
//   IK3_Telemetry* telemetry = K3_Create_Telemetry(client, "Engine", nullptr);
//   uint16_t id = 0;
//   telemetry->Create("Queue depth", 0.0, 0.0, 1000.0, 900.0, 1, &id);
//   telemetry->Add(id, 42.0);
//   telemetry->Release();
//
// The channel sends one description record per counter and connection and one value record per sample. The server
// may switch single counters off and on, and may stop the whole channel for good.
#pragma once

#include "K3Client.h"

#include <cstdint>

// Caller's clock in ticks of stTelemetry_Conf::uTimer_Frequency.
typedef uint64_t (*tK3Tel_Timestamp)(void* context);
// The server switched counter id on (non-zero) or off (0).
typedef void (*tK3Tel_Enable)(void* context, uint16_t id, uint16_t on);
// The client reported its connection state (1 connected, 0 not).
typedef void (*tK3Tel_Connect)(void* context, uint32_t connected);

// Optional creation settings, copied by the channel. The frequency and the timestamp callback go together: both set
// or both zero (then the library's monotonic clock in 100 ns ticks is used).
struct stTelemetry_Conf
{
    void*            pContext;         // handed to every callback
    uint64_t         uTimer_Frequency; // ticks per second of pTimestamp's clock
    tK3Tel_Timestamp pTimestamp;
    tK3Tel_Enable    pEnable;
    tK3Tel_Connect   pConnect;
};

// Telemetry channel. The operations stand in this slot order behind the seven of IK3C_Channel; Get_Type answers
// IK3C_Channel::eTelemetry. Never delete a channel: call Release.
//
// Counter ids are positions in creation order (0..65534); 0xFFFF is never a counter.
class IK3_Telemetry : public IK3C_Channel
{
public:
    static constexpr uint16_t INVALID_ID = 0xFFFF;

    // A new counter, or the existing one of that name when its four limits are equal; TRUE with its id.
    virtual int Create(const char* name, double min, double alarm_min, double max, double alarm_max, uint32_t on,
                       uint16_t* id) = 0;
    // TRUE when the sample was handed to the client.
    virtual int Add(uint16_t id, double value) = 0;
    // TRUE with the id of the counter of that exact name.
    virtual int Find(const char* name, uint16_t* id) = 0;
    // TRUE when the counter exists; the server learns the new state with the counter's next description.
    virtual int Set_Enable(uint16_t id, uint32_t on) = 0;
    // The counter's on flag, 0 for an id that names no counter.
    virtual uint16_t Get_Enable(uint16_t id) = 0;
    virtual double   Get_Min(uint16_t id) = 0;
    virtual double   Get_Max(uint16_t id) = 0;
    // UTF-8, owned by the channel and valid while it lives; null for an id that names no counter.
    virtual const char* Get_Name(uint16_t id) = 0;
    virtual uint32_t Get_Count() = 0;
    // Publishes the channel within the process (one name per channel); TRUE when published.
    virtual int Share(const char* name) = 0;

protected:
    virtual ~IK3_Telemetry() = default;
};

// A telemetry channel on client (which it holds a reference on) with one reference for the caller, or null: for a
// null client (last error 8), a text sink, a half-given clock configuration, or a failed registration (last error 9).
// name defaults to "Unknown"; conf may be null.
K3_EXPORT IK3_Telemetry* K3_Create_Telemetry(IK3_Client* client, const char* name, const stTelemetry_Conf* conf);

// The channel published under name in this process, with one reference for the caller, or null.
K3_EXPORT IK3_Telemetry* K3_Get_Shared_Telemetry(const char* name);
