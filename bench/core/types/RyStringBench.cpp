// Number parsing and formatting of RyString: the JSON reader and writer, the
// settings store and every configuration value go through these.
#include "core/types/RyString.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Mixes plain, signed, grouped, padded, prefixed and leading-zero forms, including both ends of
// the 32-bit range (0x7fffffff is 2147483647). toInt and toLongLong read this same list, so their
// figures compare directly.
const std::vector<RyString>& integerTexts()
{
    static const std::vector<RyString> texts = {"0", "42", "-17", "1_000_000", " 2147483647 ", "0x7fffffff",
                                                "0b101101", "017", "-2147483648", "123456789"};
    return texts;
}

const std::vector<RyString>& decimalTexts()
{
    static const std::vector<RyString> texts = {"0.5", "-1.25", "3.14159265358979", "1e-7", "6.02214076e23",
                                                "1_000.5", " 2.5 ", "100", "inf", "0x10"};
    return texts;
}

// Taking the callable as a template parameter lets the compiler inline the lambda instead of
// adding an indirect call to each conversion. One iteration walks the whole list: with ten texts
// the printed time covers ten conversions, while the item rate counts single ones.
template <typename Parse>
void parseAll(benchmark::State& state, const std::vector<RyString>& texts, Parse parse)
{
    std::int64_t bytes = 0;
    for (const RyString& t : texts)
        bytes += static_cast<std::int64_t>(t.size());
    for (auto _ : state) {
        for (const RyString& t : texts) {
            // Reset for each text, so the flag of the previous one cannot carry over.
            bool ok = false;
            benchmark::DoNotOptimize(parse(t, &ok));
            benchmark::DoNotOptimize(ok);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_RyStringToInt(benchmark::State& state)
{
    parseAll(state, integerTexts(), [](const RyString& t, bool* ok) { return t.toInt(ok); });
}
BENCHMARK(BM_RyStringToInt);

void BM_RyStringToLongLong(benchmark::State& state)
{
    parseAll(state, integerTexts(), [](const RyString& t, bool* ok) { return t.toLongLong(ok); });
}
BENCHMARK(BM_RyStringToLongLong);

void BM_RyStringToDouble(benchmark::State& state)
{
    parseAll(state, decimalTexts(), [](const RyString& t, bool* ok) { return t.toDouble(ok); });
}
BENCHMARK(BM_RyStringToDouble);

void BM_RyStringNumberInt64(benchmark::State& state)
{
    const int base = static_cast<int>(state.range(0));
    // Starts one above the 64-bit minimum. The step of 7919 changes the digits in each pass, yet
    // about 10^15 passes would be needed to get below 19 decimal digits, so the length stays
    // constant in practice.
    std::int64_t value = -9223372036854775807LL;
    for (auto _ : state) {
        benchmark::DoNotOptimize(RyString::number(value, base));
        value += 7919;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RyStringNumberInt64)->ArgName("base")->Arg(10)->Arg(16)->Arg(2);

void BM_RyStringNumberDouble(benchmark::State& state)
{
    double value = 0.1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(RyString::number(value, 'g', 6));
        // Grows by 0.01 % per pass, from 0.1 to 0.10001 and on, so successive calls format
        // different values.
        value *= 1.0001;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RyStringNumberDouble);

}  // namespace
