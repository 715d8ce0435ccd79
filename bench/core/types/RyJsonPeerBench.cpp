// JSON parse and write beside a mainstream DOM library on three documents: a
// ~600 KB mixed document (nested settings, long and escaped texts, number
// matrices, deep nesting), a ~600 KB text-heavy feed (many small keyed
// objects whose texts carry escapes, \u sequences and raw UTF-8) and a ~2 MB
// array of small records, the shape of the agent's peer lists, whose deep
// copy is measured too. Each case is
// registered as "<case>/framework" and "<case>/plain" (the peer), so one run
// prints the ratio of the two. Run them with the default malloc settings,
// as programs run: the records' cases free megabytes per pass, which the C
// library's heap hands back to the system and faults in again unless the
// side measured keeps it.
#include "core/types/RyJsonDocument.h"

#include "bench/support/BenchRatio.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>

namespace {

// A fixed pseudo-random sequence, so every run measures the same bytes.
class Sequence {
public:
    // One step of a linear congruential generator. The unsigned product wraps modulo 2^64, which
    // is well defined and part of the method. Shifting by 33 keeps the top 31 bits, the better
    // mixed ones, so results run from 0 to 2147483647.
    std::uint32_t next() noexcept
    {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    // Gives 0 to n - 1; n must not be zero, as it is the divisor.
    std::uint32_t below(std::uint32_t n) noexcept { return next() % n; }

private:
    // Each document builder creates its own Sequence and so starts from this value; a document's
    // content does not depend on which benchmarks ran before it.
    std::uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

// Returns a JSON number as text. The fraction is appended without zero padding, so whole 12 and
// fraction 5 give "12.5", not "12.005". About one number in four is negative and one in eight has
// an exponent.
std::string numberWithFraction(Sequence& random)
{
    const std::uint32_t whole = random.below(100000);
    const std::uint32_t fraction = random.below(1000);
    std::string text = random.below(4) == 0 ? "-" : "";
    text += std::to_string(whole) + "." + std::to_string(fraction);
    // The draw is cast to int before 20 is subtracted, because an unsigned 3 - 20 would wrap to a
    // huge value. The exponent lies between -20 and 19; a draw of 3 gives "e-17".
    if (random.below(8) == 0)
        text += "e" + std::to_string(static_cast<int>(random.below(40)) - 20);
    return text;
}

std::string word(Sequence& random)
{
    static const char* const kWords[] = {"mesh",    "relay",  "peer",  "route", "tunnel", "key",
                                         "gateway", "subnet", "alpha", "zeta",  "north",  "exit"};
    // The bound has to match the number of entries in kWords: a larger one would read past the
    // array, a smaller one would leave words unused.
    return kWords[random.below(12)];
}

// Returns 1 to 12 words in JSON source form, already escaped but without the surrounding quotes.
// Callers put it between quotes as it stands; escaping it again would change the text.
std::string mixedText(Sequence& random)
{
    std::string text;
    const std::uint32_t words = 1 + random.below(12);
    for (std::uint32_t i = 0; i < words; ++i) {
        if (i != 0)
            text += ' ';
        text += word(random);
        // Half of the draws add something after the word. The doubled backslashes are C++ escapes:
        // case 0 appends the two characters \n, and case 4 appends two backslashes that a parser
        // reads as one. Case 3 appends the two raw UTF-8 bytes of a non-ASCII letter, so texts mix
        // escaped and unescaped forms.
        switch (random.below(10)) {
        case 0:
            text += "\\n";
            break;
        case 1:
            text += "\\\"q\\\"";
            break;
        case 2:
            text += "\\u00e9";
            break;
        case 3:
            text += "\xc3\xbc";
            break;
        case 4:
            text += "\\\\";
            break;
        default:
            break;
        }
    }
    return text;
}

// Appends one random value to json and calls itself for the content of objects and arrays, passing
// depth + 1 down.
void appendMixedValue(std::string& json, Sequence& random, int depth)
{
    // This bound ends the recursion. Kinds 0 to 5 are scalars, so from depth 6 on no container can
    // open. Called with depth 1, containers appear at depths 1 to 5 and the deepest values sit at
    // depth 6.
    const std::uint32_t kind = depth > 5 ? random.below(6) : random.below(9);
    switch (kind) {
    case 0:
        json += std::to_string(random.next());
        return;
    case 1:
        json += numberWithFraction(random);
        return;
    case 2:
        json += '"' + mixedText(random) + '"';
        return;
    case 3:
        json += random.below(2) ? "true" : "false";
        return;
    case 4:
        json += "null";
        return;
    case 5:
        // A number inside quotes, which a parser must keep as a string.
        json += "\"" + std::to_string(random.below(5000)) + "\"";
        return;
    case 6:
    // Two of the nine kinds lead here and one leads to arrays, so objects are twice as likely.
    // Both start their count at 1 and are never empty.
    case 7: {
        json += '{';
        const std::uint32_t members = 1 + random.below(9);
        for (std::uint32_t i = 0; i < members; ++i) {
            if (i != 0)
                json += ',';
            // Keys combine 12 words with 50 numbers, so 600 are possible and one object can hold
            // the same key twice.
            json += "\"" + word(random) + "_" + std::to_string(random.below(50)) + "\":";
            appendMixedValue(json, random, depth + 1);
        }
        json += '}';
        return;
    }
    default: {
        json += '[';
        const std::uint32_t elements = 1 + random.below(8);
        for (std::uint32_t i = 0; i < elements; ++i) {
            if (i != 0)
                json += ',';
            appendMixedValue(json, random, depth + 1);
        }
        json += ']';
        return;
    }
    }
}

// Built once, on the first call, from four parts that stress different things: random nested
// settings, a number matrix, long texts and one deep chain. The reference stays valid until the
// program ends.
const std::string& mixedDocument()
{
    static const std::string text = [] {
        Sequence random;
        std::string json = "{\"settings\":{";
        for (int i = 0; i < 400; ++i) {
            if (i != 0)
                json += ',';
            json += "\"section" + std::to_string(i) + "\":";
            appendMixedValue(json, random, 1);
        }
        json += "},\"matrix\":[";
        // 200 rows of 40 give 8000 numbers, nearly pure number conversion with little structure
        // around them.
        for (int row = 0; row < 200; ++row) {
            if (row != 0)
                json += ',';
            json += '[';
            for (int column = 0; column < 40; ++column) {
                if (column != 0)
                    json += ',';
                json += numberWithFraction(random);
            }
            json += ']';
        }
        json += "],\"notes\":[";
        for (int i = 0; i < 300; ++i) {
            if (i != 0)
                json += ',';
            json += '"';
            // Twenty pieces joined into one string, so a note holds between 20 and 240 words.
            for (int part = 0; part < 20; ++part)
                json += mixedText(random) + ' ';
            json += '"';
        }
        json += "],\"deep\":";
        // Each round leaves an object open at its "next" member, and the loop after the null
        // closes them. Both loops need the same count or the JSON is malformed. With two rounds
        // the result would be {"level":0,"next":{"level":1,"next":null}}.
        for (int i = 0; i < 60; ++i)
            json += "{\"level\":" + std::to_string(i) + ",\"next\":";
        json += "null";
        for (int i = 0; i < 60; ++i)
            json += '}';
        json += '}';
        return json;
    }();
    return text;
}

// A feed of posts, each a small object with a nested author and a list of
// tags: most of the bytes are texts, many with escapes or non-ASCII bytes.
const std::string& feedDocument()
{
    static const std::string text = [] {
        static const char* const kNames[] = {"Ana K\\u00f6hler", "J\\u00fcrgen", "\\u5c71\\u7530", "li_wei",
                                             "M\\u00e9lanie \\\\o/", "dev\\/ops", "\\u0421\\u0430\\u0448\\u0430",
                                             "\\ud83d\\ude80 rocket"};
        static const char* const kPlaces[] = {"Z\\u00fcrich", "S\\u00e3o Paulo", "\\u6771\\u4eac", "Oslo",
                                              "Montr\\u00e9al, QC", ""};
        Sequence random;
        std::string json = "{\"posts\":[";
        for (int i = 0; i < 1100; ++i) {
            if (i != 0)
                json += ',';
            // The product stays below 1.8e13, so the id fits a signed 64-bit integer. It is far
            // above 2^53, however, so a reader that stored it as a double could lose its last
            // digits.
            const std::string id = std::to_string(1200000000000000000ULL + random.next() * 7919ULL);
            // The fixed digits keep the random timestamp valid: months 01 to 09, days 10 to 19,
            // hours 00 to 09 and minutes 30 to 39.
            json += "{\"id\":" + id + ",\"id_text\":\"" + id + "\",\"created\":\"2026-0" +
                    std::to_string(1 + random.below(9)) + "-1" + std::to_string(random.below(10)) + "T0" +
                    std::to_string(random.below(10)) + ":3" + std::to_string(random.below(10)) + ":00Z\",";
            json += "\"text\":\"";
            const std::uint32_t parts = 2 + random.below(4);
            for (std::uint32_t part = 0; part < parts; ++part)
                json += mixedText(random) + (random.below(3) == 0 ? " \\u00bb " : " ");
            json += "\",\"lang\":\"" + std::string(random.below(2) ? "en" : "de") + "\",";
            json += "\"author\":{\"id\":" + std::to_string(random.next()) + ",\"name\":\"" +
                    kNames[random.below(8)] + "\",\"handle\":\"@" + word(random) + "_" +
                    std::to_string(random.below(10000)) + "\",\"place\":\"" + kPlaces[random.below(6)] +
                    "\",\"bio\":\"" + mixedText(random) + "\",\"followers\":" +
                    std::to_string(random.below(100000)) + ",\"verified\":" +
                    (random.below(5) == 0 ? "true" : "false") + "},";
            json += "\"tags\":[";
            // Zero to three tags, so some posts carry an empty array.
            const std::uint32_t tags = random.below(4);
            for (std::uint32_t tag = 0; tag < tags; ++tag) {
                if (tag != 0)
                    json += ',';
                const std::uint32_t at = random.below(100);
                json += "{\"text\":\"" + word(random) + "\",\"at\":[" + std::to_string(at) + "," +
                        std::to_string(at + 6) + "]}";
            }
            json += "],\"reply_to\":" + (random.below(3) == 0 ? std::to_string(random.next()) : "null") +
                    ",\"shares\":" + std::to_string(random.below(500)) + ",\"liked\":" +
                    (random.below(2) ? "true" : "false") + "}";
        }
        json += "],\"next\":\"cursor=" + std::to_string(random.next()) + "\"}";
        return json;
    }();
    return text;
}

// 30000 flat records in a top-level array, with the same six members in the same order. Small
// objects dominate here, so the cost of creating nodes weighs more than that of long texts.
const std::string& recordArray()
{
    static const std::string text = [] {
        Sequence random;
        std::string json = "[";
        for (int i = 0; i < 30000; ++i) {
            if (i != 0)
                json += ',';
            json += "{\"id\":" + std::to_string(100000 + i) + ",\"name\":\"node-" + std::to_string(i) +
                    "\",\"online\":" + (random.below(2) ? "true" : "false") +
                    ",\"rtt\":" + std::to_string(random.below(400)) + "." + std::to_string(random.below(100)) +
                    ",\"region\":\"" + word(random) + "\",\"rx\":" + std::to_string(random.next()) + "}";
        }
        json += ']';
        return json;
    }();
    return text;
}

// Call this after the timed loop: iterations() then holds the full count, and bytes is the amount
// handled in one pass.
void setBytes(benchmark::State& state, std::size_t bytes)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void parseFramework(benchmark::State& state, const std::string& source)
{
    // Converted once, ahead of the loop, so the copy from std::string is not part of the measured
    // parse.
    const RyString text(source);
    for (auto _ : state) {
        RyJsonDocument document;
        RyString error;
        benchmark::DoNotOptimize(document.parse(text, error));
    }
    setBytes(state, source.size());
}

void parsePeer(benchmark::State& state, const std::string& source)
{
    for (auto _ : state) {
        rapidjson::Document document;
        // This form of Parse leaves its input unchanged, unlike in-situ parsing, so the same
        // source can be read again in the next pass. The document is local to the loop, so freeing
        // its memory counts, as it does in parseFramework.
        document.Parse(source.data(), source.size());
        benchmark::DoNotOptimize(document.HasParseError());
    }
    setBytes(state, source.size());
}

void writeFramework(benchmark::State& state, const std::string& source)
{
    const RyJsonDocument document = RyJsonDocument::fromJson(RyString(source));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const RyString text = document.toJson(0);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    setBytes(state, bytes);
}

void writePeer(benchmark::State& state, const std::string& source)
{
    rapidjson::Document document;
    document.Parse(source.data(), source.size());
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new buffer and writer per pass, so growing the output from empty is timed. Reusing the
        // buffer without clearing it would append one document after another.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        bytes = buffer.GetSize();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    setBytes(state, bytes);
}

void copyFramework(benchmark::State& state, const std::string& source)
{
    const RyJsonDocument document = RyJsonDocument::fromJson(RyString(source));
    for (auto _ : state) {
        const RyJsonDocument copy(document);
        // Reads something from the copy so that the optimizer has to keep it. The copy's
        // destruction at the end of the pass is timed too.
        benchmark::DoNotOptimize(copy.root().type());
    }
    setBytes(state, source.size());
}

void copyPeer(benchmark::State& state, const std::string& source)
{
    rapidjson::Document document;
    document.Parse(source.data(), source.size());
    for (auto _ : state) {
        rapidjson::Document copy;
        // The nodes live in the allocator given here. Using the copy's own lets each pass release
        // them with the copy; the source document's allocator would keep growing from pass to
        // pass.
        copy.CopyFrom(document, copy.GetAllocator());
        benchmark::DoNotOptimize(copy.IsNull());
    }
    setBytes(state, source.size());
}

// The library calls a benchmark with the state alone, so these wrappers bind the document. Each
// framework and plain pair takes the same builder's string, fetched before the timed loop starts,
// so neither side is charged for generating it.
void ParseMixed600K_framework(benchmark::State& state) { parseFramework(state, mixedDocument()); }
void ParseMixed600K_plain(benchmark::State& state) { parsePeer(state, mixedDocument()); }
void ParseFeed600K_framework(benchmark::State& state) { parseFramework(state, feedDocument()); }
void ParseFeed600K_plain(benchmark::State& state) { parsePeer(state, feedDocument()); }
void ParseRecords2M_framework(benchmark::State& state) { parseFramework(state, recordArray()); }
void ParseRecords2M_plain(benchmark::State& state) { parsePeer(state, recordArray()); }
void WriteMixed600K_framework(benchmark::State& state) { writeFramework(state, mixedDocument()); }
void WriteMixed600K_plain(benchmark::State& state) { writePeer(state, mixedDocument()); }
void WriteFeed600K_framework(benchmark::State& state) { writeFramework(state, feedDocument()); }
void WriteFeed600K_plain(benchmark::State& state) { writePeer(state, feedDocument()); }
void WriteRecords2M_framework(benchmark::State& state) { writeFramework(state, recordArray()); }
void WriteRecords2M_plain(benchmark::State& state) { writePeer(state, recordArray()); }

void CopyRecords2M_framework(benchmark::State& state) { copyFramework(state, recordArray()); }
void CopyRecords2M_plain(benchmark::State& state) { copyPeer(state, recordArray()); }

// The names are set by hand because a function name cannot contain a slash. Both halves of a pair
// need the same text before it, and the same time unit keeps their rows comparable.
BENCHMARK(CopyRecords2M_framework)->Name("CopyRecords2M/framework")->Unit(benchmark::kMillisecond);
BENCHMARK(CopyRecords2M_plain)->Name("CopyRecords2M/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseMixed600K_framework)->Name("ParseMixed600K/framework")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseMixed600K_plain)->Name("ParseMixed600K/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseFeed600K_framework)->Name("ParseFeed600K/framework")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseFeed600K_plain)->Name("ParseFeed600K/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseRecords2M_framework)->Name("ParseRecords2M/framework")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseRecords2M_plain)->Name("ParseRecords2M/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(WriteMixed600K_framework)->Name("WriteMixed600K/framework")->Unit(benchmark::kMillisecond);
BENCHMARK(WriteMixed600K_plain)->Name("WriteMixed600K/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(WriteFeed600K_framework)->Name("WriteFeed600K/framework")->Unit(benchmark::kMillisecond);
BENCHMARK(WriteFeed600K_plain)->Name("WriteFeed600K/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(WriteRecords2M_framework)->Name("WriteRecords2M/framework")->Unit(benchmark::kMillisecond);
BENCHMARK(WriteRecords2M_plain)->Name("WriteRecords2M/plain")->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own replaces the library's standard one, so that runWithRatios controls the run;
// its result becomes the exit status.
int main(int argc, char** argv)
{
    return ry::bench::runWithRatios(argc, argv);
}
