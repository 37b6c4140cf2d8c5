/*
 * Builds an eFile CClient whose only sink work is logging: Sent, Flush and Close each add a
 * "<name>:..." event to the shared log, and Close also flushes the channels. The public
 * constructor splits the option string into words and passes them, held in an sArguments, to the
 * private constructor, which gives the base an argv-style array. When asked, the constructor joins
 * the crash handler; the destructor leaves it and then calls Unshare.
 */
#include "FakeSink.h"

#include <cstring>

// Splits at each single space with no trimming, so "a  b" gives "a", "", "b" and an empty string
// gives one empty part; null gives no parts.
std::vector<std::string> CFakeSink::Split(const char* options)
{
    std::vector<std::string> parts;
    if (!options)
    {
        return parts;
    }
    std::string current;
    for (const char* cursor = options; *cursor; ++cursor)
    {
        if (*cursor == ' ')
        {
            parts.push_back(current);
            current.clear();
        }
        else
        {
            current.push_back(*cursor);
        }
    }
    parts.push_back(current);
    return parts;
}

// The base takes its own copies, so the array only has to live through the constructor.
struct CFakeSink::sArguments
{
    explicit sArguments(std::vector<std::string> texts)
        : cTexts(std::move(texts))
    {
        for (std::string& text : cTexts)
        {
            // The pointers aim into cTexts' own strings, which stay in place because cTexts is
            // never resized after this loop.
            cPointers.push_back(&text[0]);
        }
    }
    std::vector<std::string> cTexts;
    std::vector<char*>       cPointers;
};

CFakeSink::CFakeSink(const std::string& name, CEventLog* log, const char* options, bool crash_registry)
    : CFakeSink(name, log, sArguments(Split(options)), crash_registry)
{
}

CFakeSink::CFakeSink(const std::string& name, CEventLog* log, sArguments&& arguments, bool crash_registry)
    : CClient(eFile, arguments.cPointers.data(), static_cast<int32_t>(arguments.cPointers.size()))
    , m_sName(name)
    , m_pLog(log)
{
    if (crash_registry)
    {
        Init_Crash_Handler();
    }
}

CFakeSink::~CFakeSink()
{
    Uninit_Crash_Handler();
    Unshare();
}

int CFakeSink::Get_Info(sK3C_Info* info)
{
    return info ? 1 : 0;
}

uint32_t CFakeSink::Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total)
{
    // A bad call is refused before logging, so it leaves no event.
    if (!chunks || count == 0 || channel >= K3_CHANNELS_MAX)
    {
        return K3_RESULT_BAD_ARGUMENT;
    }
    m_pLog->Add(m_sName + ":sent " + std::to_string(channel) + " " + std::to_string(total));
    return K3_RESULT_OK;
}

int CFakeSink::Flush()
{
    m_pLog->Add(m_sName + ":flush");
    return 1;
}

int CFakeSink::Close()
{
    Flush_Channels();
    m_pLog->Add(m_sName + ":close");
    return 1;
}

void CFakeSink::Set_Connected(uint32_t connected, uint32_t resets)
{
    {
        // State is written under the status lock, which is released before Notify_Status, so
        // channels get On_Status without that lock held.
        CLock guard(&m_cStatus_Lock);
        m_uConnected = connected;
        m_uResets = resets;
    }
    Notify_Status(sK3C_Status{connected, resets});
}
