// Parsing and writing a few-MB document shaped like the agent's traffic: a
// catalogue of members with nested objects, numbers, flags and texts.
#include "core/types/RyJsonDocument.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Builds the text on the first call and returns the same string afterwards, so both benchmarks
// work on identical bytes and the building falls before their timed loops.
const std::string& catalogueText()
{
    static const std::string text = [] {
        std::string json = "{\"members\": [";
        for (int i = 0; i < 12000; ++i) {
            if (i != 0)
                json += ',';
            const std::string n = std::to_string(i);
            json += "{\"id\": \"dev-" + n + "\",\"name\": \"Workstation \\u00e9 " + n +
                    "\",\"address\": \"10.44." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                    "\",\"online\": " + (i % 3 == 0 ? "true" : "false") + ",\"latencyMs\": " +
                    std::to_string(i % 97) + "." + std::to_string(i % 10) + ",\"lastSeen\": " +
                    std::to_string(1765000000000LL + i) + ",\"tags\": [\"office\",\"linux\",\"v" + n +
                    "\"],\"routes\": {\"allowed\": [\"10.44.0.0/16\",\"192.168.7.0/24\"],\"metric\": " +
                    std::to_string(i % 7) + "}}";
        }
        json += "],\"version\": 3}";
        return json;
    }();
    return text;
}

void parseCatalogue(benchmark::State& state)
{
    const RyString text(catalogueText());
    for (auto _ : state) {
        // Document and error are new in each pass, so building and freeing the tree are timed
        // along with the parse.
        RyJsonDocument document;
        RyString error;
        benchmark::DoNotOptimize(document.parse(text, error));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(parseCatalogue)->Unit(benchmark::kMillisecond);

void writeCatalogue(benchmark::State& state)
{
    const RyJsonDocument document = RyJsonDocument::fromJson(RyString(catalogueText()));
    // Set in each pass and read after the loop: the rate counts bytes written, not the length of
    // the source.
    std::size_t bytes = 0;
    for (auto _ : state) {
        const RyString text = document.toJson(0);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(writeCatalogue)->Unit(benchmark::kMillisecond);

}  // namespace
