// The new-stream subscription on its own: queueing, waiting, order and what its end releases.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Engine/Zelmar.h"
#include "FixtureSupport.h"

namespace
{
// Records how often, and with which subscriber, Unregister_Subscriber was called, so tests can
// check that ending a CStreams unregisters it once.
class CFakeOwner final : public ISubscriberOwner
{
public:
    void Unregister_Subscriber(Tz::IStreams* subscriber) override
    {
        ++calls;
        last = subscriber;
    }

    int calls = 0;
    Tz::IStreams* last = nullptr;
};

// Reads the reference count without changing it: Add_Ref answers the new count, Release undoes it,
// and one is taken off for that temporary reference.
int Count_Of(Tz::IStorageReader* reader)
{
    const int count = reader->Add_Ref();
    reader->Release();
    return count - 1;
}
} // namespace

TEST(Streams, PullWithoutPairsAnswersElevenAndChangesNothing)
{
    CFakeOwner owner;
    auto* streams = new CStreams(&owner);
    ASSERT_TRUE(streams->Get_Initialized());
    // Sentinel addresses that are never dereferenced; a Pull that times out must leave both
    // outputs as they were.
    auto* sentinelReader = reinterpret_cast<Tz::IStorageReader*>(0x10);
    auto* sentinelStream = reinterpret_cast<Tz::IStreamEx*>(0x20);
    Tz::IStorageReader* reader = sentinelReader;
    Tz::IStreamEx* stream = sentinelStream;

    const auto start = std::chrono::steady_clock::now();
    // A zero timeout answers at once; the 500 ms bound only allows for a slow machine.
    EXPECT_EQ(streams->Pull(reader, stream, 0), Tz::eTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // A 100 ms timeout must wait at least 95 ms, with 5 ms of slack for timer granularity.
    EXPECT_EQ(streams->Pull(reader, stream, 100), Tz::eTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    EXPECT_EQ(reader, sentinelReader);
    EXPECT_EQ(stream, sentinelStream);
    streams->Release();
    // Releasing the subscription unregisters it from its owner exactly once.
    EXPECT_EQ(owner.calls, 1);
}

TEST(Streams, PullReturnsAPairRegisteredWhileItWaits)
{
    CFakeOwner owner;
    auto* streams = new CStreams(&owner);
    Tz::IStorageReader* registered = Fixture::New_Reader("test", Tz::GUID_STREAM_TRACE, "late");
    // Taken before the provider starts: its delay then lies wholly inside what the pull is measured to wait.
    const auto start = std::chrono::steady_clock::now();
    std::thread provider([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A null stream is accepted; Pull later hands it back as null.
        streams->Add(registered, nullptr);
    });
    Tz::IStorageReader* reader = nullptr;
    Tz::IStreamEx* stream = nullptr;
    // A deadline far beyond the registration: the pull must end at the registration, not at its deadline.
    const int32_t result = streams->Pull(reader, stream, 30000);
    const auto waited = std::chrono::steady_clock::now() - start;
    provider.join();
    ASSERT_EQ(result, Tz::eOk);
    EXPECT_EQ(reader, registered);
    EXPECT_EQ(stream, nullptr);
    EXPECT_GE(waited, std::chrono::milliseconds(40));
    // 15 s is half the deadline, so passing shows the wait ended on registration, with room for a
    // slow machine.
    EXPECT_LT(waited, std::chrono::milliseconds(15000));
    // Pull handed over a reference of its own, released here beside the creator's.
    reader->Release();
    registered->Release();
    streams->Release();
}

TEST(Streams, PairsComeOutInRegistrationOrderWithTheirReferences)
{
    CFakeOwner owner;
    auto* streams = new CStreams(&owner);
    Tz::IStorageReader* first = Fixture::New_Reader("test", Tz::GUID_STREAM_TRACE, "P1");
    Tz::IStreamEx* firstStream = Fixture::New_Stream("test", "P1");
    Tz::IStorageReader* second = Fixture::New_Reader("test", Tz::GUID_STREAM_TELEMETRY, "P2");
    ASSERT_TRUE(streams->Add(first, firstStream));
    ASSERT_TRUE(streams->Add(second, nullptr));
    // Add took a reference: the creator's and the queue's make 2.
    EXPECT_EQ(Count_Of(first), 2);

    const struct
    {
        Tz::IStorageReader* reader;
        Tz::IStreamEx* stream;
    } expected[] = {{first, firstStream}, {second, nullptr}};
    for (const auto& pair : expected) {
        Tz::IStorageReader* reader = nullptr;
        Tz::IStreamEx* stream = nullptr;
        ASSERT_EQ(streams->Pull(reader, stream, 0), Tz::eOk);
        EXPECT_EQ(reader, pair.reader);
        EXPECT_EQ(stream, pair.stream);
        // The queue's reference passed to the caller: the creator's and the caller's remain.
        EXPECT_EQ(Count_Of(reader), 2);
        reader->Release();
        if (stream) {
            stream->Release();
        }
    }
    Tz::IStorageReader* reader = nullptr;
    Tz::IStreamEx* stream = nullptr;
    // Once both pairs are pulled, the queue is empty and a zero-timeout Pull times out.
    EXPECT_EQ(streams->Pull(reader, stream, 0), Tz::eTimeout);
    first->Release();
    firstStream->Release();
    second->Release();
    streams->Release();
    // Every fixture object is freed once each holder has released it.
    EXPECT_EQ(Fixture::Live_Objects(), 0);
}

TEST(Streams, EndingASubscriptionReleasesExactlyTheQueuedPairs)
{
    CFakeOwner owner;
    auto* streams = new CStreams(&owner);
    Tz::IStorageReader* kept = Fixture::New_Reader("test", Tz::GUID_STREAM_TRACE, "kept");
    for (int i = 0; i < 3; ++i) {
        Tz::IStorageReader* reader = Fixture::New_Reader("test", Tz::GUID_STREAM_TRACE, "queued");
        Tz::IStreamEx* stream = i == 1 ? nullptr : Fixture::New_Stream("test", "queued");
        streams->Add(reader, stream);
        reader->Release();
        if (stream) {
            stream->Release();
        }
    }
    // The kept reader, three queued readers and two streams (none for i == 1) make 6, all held by
    // the queue apart from kept.
    EXPECT_EQ(Fixture::Live_Objects(), 6);
    // The last Release answers 0 and releases the six queued objects, leaving only kept, whose
    // count is back to its creator's 1.
    EXPECT_EQ(streams->Release(), 0);
    EXPECT_EQ(owner.calls, 1);
    // The owner is told the subscription's own address, seen through its IStreams side.
    EXPECT_EQ(owner.last, static_cast<Tz::IStreams*>(streams));
    EXPECT_EQ(Fixture::Live_Objects(), 1);
    EXPECT_EQ(Count_Of(kept), 1);
    kept->Release();
}

TEST(Streams, QueryInterfaceAnswersSixForEveryIdentifier)
{
    // No owner is given.
    auto* streams = new CStreams(nullptr);
    for (Tz::eInterface id : {Tz::eCore, Tz::eTraceReader, Tz::eTelemetryReader, Tz::eStoragesEnumerator,
                              Tz::eStreams}) {
        // The output is seeded with the object's address; a refused identifier must leave it
        // unchanged.
        void* out = streams;
        EXPECT_EQ(streams->Query_Interface(id, out), Tz::eUnknownInterface);
        EXPECT_EQ(out, streams);
    }
    streams->Release();
}
