// Query strings are built by many small appends to one growing buffer. Growth is geometric, so
// reallocation stays linear overall; what remains per call is one scan of the text already there,
// since the C interface carries no length. This shows where that scan starts to matter.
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
