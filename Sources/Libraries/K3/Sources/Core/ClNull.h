// The null sink: a client that accepts everything and delivers nothing; it never joins the crash registry.
#pragma once

#include "Client.h"
#include "ThreadRings.h"

class CClNull : public CClient, private CThread_Rings::ISink
{
public:
    CClNull(char** arguments, int32_t count);
    ~CClNull() override;

    int      Get_Info(sK3C_Info* info) override;
    uint32_t Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total) override;
    int      Flush() override;
    int      Close() override;
    // Records are encoded into the callers' rings and forgotten there, as the other sinks' callers encode them.
    CThread_Rings* Rings() override { return m_pRings; }

private:
    void   Begin_Batch() override {}
    void   End_Batch() override {}
    eStore Store(uint32_t, const sK3C_Data_Chunk*, uint32_t, uint32_t, bool) override { return eStored; }
    uint8_t* Window(uint32_t, uint32_t, uint32_t*) override { return nullptr; }
    void   Advance(uint32_t, uint32_t) override {}

    CThread_Rings* m_pRings = nullptr;
};
