// How fast the file sink's merger takes records out of the threads' rings, on its own: 1 and 4 threads first fill
// their rings with 53-byte trace records whose times interleave as flat-out threads' do, then one drain hands them
// all, in time order and numbered, to a sink that only takes the bytes (into a buffer of the size of the default
// pool). Reports records per second of the drain: the ceiling of the merger's own work, without the traffic between
// cores that threads writing while it reads add (the flat benchmark of the file sink shows the whole path). Beside
// it the floor: the same frames only copied.
#include "Core/ThreadRings.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace
{
constexpr uint32_t RECORD_SIZE = 49; // the frame is 53 bytes, as the file sink's flat benchmark writes
// About what the default pool's rings hold at once (a quarter of 2 MiB per thread, 4 threads), so the drain reads
// the rings from the caches as the running merger does.
constexpr uint64_t RECORDS = 28000;
// Ring bytes per record: the entry head, the record and its padding.
constexpr uint64_t ENTRY_BYTES = 16 + ((RECORD_SIZE + 7) & ~7u);

// Takes every frame into one large buffer, from its start again when full.
class CCounting_Sink : public CThread_Rings::ISink
{
public:
    CCounting_Sink() : m_cBuffer(2u << 20) {}

    void Begin_Batch() override {}
    void End_Batch() override {}
    eStore Store(uint32_t, const sK3C_Data_Chunk*, uint32_t, uint32_t total, bool) override
    {
        m_qwBytes += total + 4u;
        return eStored;
    }
    uint8_t* Window(uint32_t, uint32_t need, uint32_t* room) override
    {
        if (m_cBuffer.size() - m_uAt < need)
        {
            m_uAt = 0;
        }
        *room = static_cast<uint32_t>(m_cBuffer.size() - m_uAt);
        return m_cBuffer.data() + m_uAt;
    }
    void Advance(uint32_t used, uint32_t) override
    {
        m_uAt += used;
        m_qwBytes += used;
    }
    uint64_t Bytes() const { return m_qwBytes; }

private:
    std::vector<uint8_t> m_cBuffer;
    size_t m_uAt = 0;
    uint64_t m_qwBytes = 0;
};

// A description record of 32 bytes: its header tells its size.
const uint32_t g_pDescription[8] = {K3_Record_Header(K3_RECORD_TYPE_TRACE, 1, 32)};

// One thread's records: record i of thread t of n has the time i * n + t, so the rings interleave record by record.
void Fill(CThread_Rings& rings, uint32_t thread, uint32_t threads, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
    {
        CThread_Rings::sSlot slot;
        if (!rings.Reserve(0, RECORD_SIZE, slot))
        {
            return;
        }
        CThread_Rings::Begin_Call(slot.pRing);
        const uint64_t time = i * threads + thread + 1;
        std::memset(slot.pRecord, 0x5A, RECORD_SIZE);
        const uint32_t head = K3_Record_Header(K3_RECORD_TYPE_TRACE, 2, RECORD_SIZE);
        const uint16_t id = 1;
        std::memcpy(slot.pRecord, &head, sizeof(head));
        std::memcpy(slot.pRecord + 4, &id, sizeof(id));
        std::memcpy(slot.pRecord + 16, &time, sizeof(time));
        CThread_Rings::Timed_Call(slot.pRing, time, 0);
        rings.Commit(slot, reinterpret_cast<const uint8_t*>(g_pDescription));
    }
}

uint64_t Late_Clock(void*)
{
    return UINT64_MAX - 2;
}

void BM_Merger_Drain(benchmark::State& state)
{
    const auto threads = static_cast<uint32_t>(state.range(0));
    std::atomic<uint32_t> dropped{0};
    uint64_t records = 0;
    uint64_t bytes = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        CCounting_Sink sink;
        // Each thread's ring holds its share with room to spare (the size goes up to a power of two).
        const uint32_t ring = static_cast<uint32_t>(RECORDS / threads * ENTRY_BYTES);
        CThread_Rings rings(&sink, ring, 0, false);
        rings.Attach(0, &dropped, &Late_Clock, nullptr);
        // The fillers stay until the drain is done: a thread that ends gives its ring up, and the merger would
        // unmap it within the drain, which the measure is not about.
        std::vector<std::thread> fillers;
        std::atomic<uint32_t> filled{0};
        std::promise<void> drained;
        std::shared_future<void> drain_done = drained.get_future().share();
        for (uint32_t t = 0; t < threads; ++t)
        {
            fillers.emplace_back([&, t] {
                Fill(rings, t, threads, RECORDS / threads);
                filled.fetch_add(1);
                drain_done.wait();
            });
        }
        while (filled.load() < threads)
        {
            std::this_thread::yield();
        }
        state.ResumeTiming();
        rings.Drain();
        state.PauseTiming();
        drained.set_value();
        for (auto& filler : fillers)
        {
            filler.join();
        }
        records += RECORDS;
        bytes += sink.Bytes();
        rings.Detach(0);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (records != RECORDS * state.iterations() || bytes < records * (RECORD_SIZE + 4))
    {
        state.SkipWithError("the merger handed over less than the threads wrote");
    }
}
BENCHMARK(BM_Merger_Drain)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(0.1)->Repetitions(5);

// The floor: the same frames copied from as many arrays, laid out as the rings hold them, into the same buffer,
// taking the arrays in turn as the interleaved times do, with no ordering, numbering or descriptions.
void BM_Copy_Floor(benchmark::State& state)
{
    const auto threads = static_cast<uint32_t>(state.range(0));
    const uint64_t each = RECORDS / threads;
    std::vector<std::vector<uint8_t>> arrays(threads, std::vector<uint8_t>(each * ENTRY_BYTES));
    std::vector<uint8_t> buffer(2u << 20);
    constexpr uint32_t FRAME = RECORD_SIZE + 4;
    uint64_t records = 0;
    for (auto _ : state)
    {
        // Written by threads of their own, as the rings are, so the copy finds the lines in other cores' caches.
        state.PauseTiming();
        std::vector<std::thread> fillers;
        for (uint32_t t = 0; t < threads; ++t)
        {
            fillers.emplace_back([&arrays, t] { std::memset(arrays[t].data(), 0x5A + t, arrays[t].size()); });
        }
        for (auto& filler : fillers)
        {
            filler.join();
        }
        state.ResumeTiming();
        size_t at = 0;
        for (uint64_t i = 0; i < each; ++i)
        {
            for (uint32_t t = 0; t < threads; ++t)
            {
                if (buffer.size() - at < FRAME)
                {
                    at = 0;
                }
                std::memcpy(buffer.data() + at, arrays[t].data() + i * ENTRY_BYTES + 12, FRAME);
                at += FRAME;
            }
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
        records += each * threads;
    }
    state.SetItemsProcessed(static_cast<int64_t>(records));
}
BENCHMARK(BM_Copy_Floor)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Repetitions(5);
} // namespace

BENCHMARK_MAIN();
