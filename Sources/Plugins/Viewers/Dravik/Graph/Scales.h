// The 33 time scales of the telemetry viewer: the text shown in the scale box, the 100 ns ticks of one display
// point and whether the scale may be used while following a live stream.
#pragma once

#include <cstdint>

struct sScale
{
    const char* text;
    uint64_t    ticks;
    uint32_t    realTime;
};

constexpr uint32_t SCALES_COUNT = 33;
constexpr uint32_t SCALE_DEFAULT = 15;

extern const sScale g_pScales[SCALES_COUNT];

// The scale itself when it may follow a live stream, else the nearest smaller one that may (0 when none).
uint32_t RealTime_Scale(uint32_t index);
