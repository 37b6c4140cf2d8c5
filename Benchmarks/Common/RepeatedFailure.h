// The repetitions of a benchmark fail together: once one of them failed, each later one is skipped with the same
// reason. The benchmark library (1.7) takes the statistics that it aggregates over the repetitions from the first
// repetition's report, and a failed repetition's report leaves them unset: a failed first repetition followed by
// two or more good ones made the program call through a stray pointer (a null program counter, or a fault while
// copying names) when it computed the mean and median. A benchmark whose repetitions can fail one at a time (lost
// records, a program that failed, a server that could not start once) keeps one of these for all of them, asks
// Failed_Before first and fails through Fail.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

class CRepeatedFailure
{
public:
    // True when an earlier repetition failed: this one is then skipped too, and the benchmark returns at once.
    bool Failed_Before(benchmark::State& state)
    {
        if (m_why.empty())
        {
            return false;
        }
        m_text = "an earlier repetition failed: " + m_why;
        Skip(state, m_text, true);
        return true;
    }

    // Skips this repetition with the reason, and every later one: after the benchmark's loop ended (not left by a
    // break, after which the library counts no iterations and again finds them differing from the first's), or
    // before the loop began.
    void Fail(benchmark::State& state, const std::string& why) { Fail(state, why, false); }
    void Fail_Before_Loop(benchmark::State& state, const std::string& why) { Fail(state, why, true); }

private:
    void Fail(benchmark::State& state, const std::string& why, bool beforeLoop)
    {
        if (m_why.empty())
        {
            m_why = why.empty() ? std::string("failed") : why;
        }
        m_text = why.empty() ? std::string("failed") : why;
        Skip(state, m_text, beforeLoop);
    }

    static void Skip(benchmark::State& state, const std::string& why, bool beforeLoop)
    {
        // The library also wants every repetition to report the iterations of the first: a repetition that fails
        // before its loop still runs the loop, empty.
        if (beforeLoop)
        {
            for (auto _ : state)
            {
            }
        }
        state.SkipWithError(why.c_str());
    }

    std::string m_why;      // the first failure's
    std::string m_text;     // what the last skipped repetition says, alive as long as the library may read it
};
