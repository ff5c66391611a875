// Query strings are built by many small appends to one growing buffer. The buffer grows by
// fixed steps of 512 (the capacity is part of the interface), so long runs copy the text once per
// step on top of one scan of it per call: this shows the size at which that starts to matter.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <tovu/portforward.h>

namespace {

void BM_AppendParams(benchmark::State &state) {
    const int params = static_cast<int>(state.range(0));
    for (auto _ : state) {
        char *buffer = nullptr;
        int capacity = 0;
        for (int i = 0; i < params; ++i) {
            capacity = TOVUPFCGIAppendParam(i, &buffer, capacity, "sport_12=8080");
            if (capacity < 1) { state.SkipWithError("append failed"); }
        }
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    state.SetComplexityN(params);
}
BENCHMARK(BM_AppendParams)->RangeMultiplier(4)->Range(64, 16384)->Complexity();

}  // namespace

BENCHMARK_MAIN();
