// A benchmark whose repetitions fail one at a time, run through the benchmark library as a benchmark program runs
// it: whichever repetition fails first, and whether before or after its loop, the program goes on, the repetitions
// before it are reported as measured and every one from it on as failed. Without the shared failure, a failed
// first repetition followed by good ones brought the program down while the library computed the aggregates.
#include <gtest/gtest.h>

#include <benchmark/benchmark.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "RepeatedFailure.h"

namespace
{
constexpr int REPETITIONS = 5;

class CRunsReporter final : public benchmark::BenchmarkReporter
{
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override { m_runs.insert(m_runs.end(), runs.begin(), runs.end()); }

    std::vector<Run> Repetitions() const
    {
        std::vector<Run> found;
        for (const Run& run : m_runs)
        {
            if (run.run_type == Run::RT_Iteration)
            {
                found.push_back(run);
            }
        }
        return found;
    }
    size_t Aggregates() const { return m_runs.size() - Repetitions().size(); }

private:
    std::vector<Run> m_runs;
};

struct sCase
{
    const char* name;
    std::set<int> failing;      // repetitions that fail on their own
    bool beforeLoop;            // they fail before their loop rather than after it
    int firstFailed;            // the first repetition reported as failed (REPETITIONS: none)
};

// By its name: GoogleTest would print the bytes of the structure, a pointer among them, which change from one
// listing to the next and with them the test's name in CTest (and its home folder).
void PrintTo(const sCase& test, std::ostream* out)
{
    *out << test.name;
}

class RepeatedFailure : public ::testing::TestWithParam<sCase>
{
};

TEST_P(RepeatedFailure, RepetitionsFromTheFirstFailedOnAreReportedFailedAndTheProgramGoesOn)
{
    const sCase& param = GetParam();
    CRepeatedFailure failure;
    int repetition = 0;
    int bodies = 0;
    benchmark::ClearRegisteredBenchmarks();
    benchmark::RegisterBenchmark("BM_Repeated", [&](benchmark::State& state) {
        const int current = repetition++;
        if (failure.Failed_Before(state))
        {
            return;
        }
        const bool fails = param.failing.count(current) != 0;
        if (fails && param.beforeLoop)
        {
            failure.Fail_Before_Loop(state, "no server in repetition " + std::to_string(current));
            return;
        }
        for (auto _ : state)
        {
            bodies++;
        }
        state.counters["lost"] = fails ? 1 : 0;
        if (fails)
        {
            failure.Fail(state, "records were lost in repetition " + std::to_string(current));
        }
    })->Iterations(1)->Repetitions(REPETITIONS);

    CRunsReporter reporter;
    EXPECT_EQ(benchmark::RunSpecifiedBenchmarks(&reporter), 1u);
    benchmark::ClearRegisteredBenchmarks();

    const std::vector<benchmark::BenchmarkReporter::Run> runs = reporter.Repetitions();
    ASSERT_EQ(runs.size(), static_cast<size_t>(REPETITIONS));
    const std::string first = (param.beforeLoop ? "no server in repetition " : "records were lost in repetition ") +
                              std::to_string(param.firstFailed);
    for (int at = 0; at < REPETITIONS; at++)
    {
        SCOPED_TRACE("repetition " + std::to_string(at));
        EXPECT_EQ(runs[at].error_occurred, at >= param.firstFailed);
        if (at == param.firstFailed)
        {
            EXPECT_EQ(runs[at].error_message, first);
        }
        else if (at > param.firstFailed)
        {
            EXPECT_EQ(runs[at].error_message, "an earlier repetition failed: " + first);
        }
    }
    // Mean, median, deviation and variation only over two or more measured repetitions.
    EXPECT_EQ(reporter.Aggregates() > 0, param.firstFailed >= 2);
    // The failed ones measured nothing: only those before the first failure ran the benchmark's own loop, and the
    // first failed one too when it failed after its loop.
    EXPECT_EQ(bodies, param.firstFailed + (param.firstFailed < REPETITIONS && !param.beforeLoop ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Benchmarks, RepeatedFailure,
    ::testing::Values(sCase{"None", {}, false, REPETITIONS},
                      sCase{"FirstAfterItsLoop", {0}, false, 0},
                      sCase{"FirstBeforeItsLoop", {0}, true, 0},
                      sCase{"FirstAndThird", {0, 2}, false, 0},
                      sCase{"SecondAfterItsLoop", {1}, false, 1},
                      sCase{"ThirdAfterItsLoop", {2}, false, 2},
                      sCase{"ThirdBeforeItsLoop", {2}, true, 2},
                      sCase{"Last", {REPETITIONS - 1}, false, REPETITIONS - 1}),
    [](const ::testing::TestParamInfo<sCase>& info) { return std::string(info.param.name); });
} // namespace
