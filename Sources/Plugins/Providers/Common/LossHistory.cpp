// The per-program loss histories, bounded in bytes.
#include "LossHistory.h"

namespace
{
// What the containers allocate beside their values: a map node's links and colour, a list node's links, the
// control block make_shared puts before the history.
constexpr size_t MAP_NODE_LINKS = 4 * sizeof(void*);
constexpr size_t LIST_NODE_LINKS = 2 * sizeof(void*);
constexpr size_t SHARED_CONTROL = 2 * sizeof(void*);
// A string keeps this many characters within itself.
constexpr size_t KEY_INLINE = 15;
} // namespace

CLoss_History::~CLoss_History()
{
    // Holders that outlive the histories find them evicted.
    for (auto& entry : m_histories)
    {
        entry.second->m_owner = nullptr;
    }
}

std::shared_ptr<sK3History> CLoss_History::Of(const std::string& key, bool complete)
{
    auto found = m_histories.find(key);
    if (found != m_histories.end())
    {
        Touch(*found->second);
        return found->second;
    }
    auto history = std::make_shared<sK3History>();
    history->complete = complete;
    history->m_owner = this;
    history->m_entry = m_histories.emplace(key, history).first;
    history->m_use = m_uses.insert(m_uses.end(), history.get());
    Resized(*history);
    return history;
}

void CLoss_History::Forget(const std::shared_ptr<sK3History>& history)
{
    if (history && history->m_owner == this)
    {
        Evict(*history);
    }
}

void CLoss_History::Resized(sK3History& history)
{
    if (history.m_owner != this)
    {
        return;
    }
    m_bytes -= history.m_bytes;
    history.m_bytes = Measure(history);
    m_bytes += history.m_bytes;
    while (m_bytes > m_bound && !m_uses.empty())
    {
        Evict(*m_uses.front());
    }
}

size_t CLoss_History::Measure(const sK3History& history)
{
    const std::string& key = history.m_entry->first;
    size_t bytes = MAP_NODE_LINKS + sizeof(*history.m_entry) + LIST_NODE_LINKS + sizeof(sK3History*) +
                   SHARED_CONTROL + sizeof(sK3History);
    bytes += key.capacity() > KEY_INLINE ? key.capacity() + 1 : 0;
    for (const auto& channel : history.channels)
    {
        if (channel)
        {
            bytes += sizeof(*channel) + channel->counters.Bytes();
        }
    }
    return bytes;
}

void CLoss_History::Evict(sK3History& history)
{
    m_bytes -= history.m_bytes;
    history.m_bytes = 0;
    history.m_owner = nullptr;
    // What it held goes now; a holder keeps only the empty history until it lets go.
    for (auto& channel : history.channels)
    {
        channel.reset();
    }
    m_uses.erase(history.m_use);
    // The map held a reference: the history may end here.
    m_histories.erase(history.m_entry);
}
