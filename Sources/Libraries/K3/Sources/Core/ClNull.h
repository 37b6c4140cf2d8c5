// The null sink: a client that accepts everything and delivers nothing; it never joins the crash registry.
#pragma once

#include "Client.h"

class CClNull : public CClient
{
public:
    CClNull(char** arguments, int32_t count);
    ~CClNull() override;

    int      Get_Info(sK3C_Info* info) override;
    uint32_t Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total) override;
    int      Flush() override;
    int      Close() override;
};
