// ry_http_corpus_dump: prints this parser's outcome for every corpus case
// (or for each hex-encoded input line on standard input with --stdin) as one
// JSON line, byte strings in hex, for the differential check against another
// HTTP/1.1 parser.
//
//   ry_http_corpus_dump <corpus file>
//   ry_http_corpus_dump --stdin
//   ry_http_corpus_dump --seeds <folder> <corpus file>   (fuzz seed files)
#include "HttpCorpus.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// Builds a JSON string: quotes and backslashes are escaped, control characters below 0x20 are left
// out. The unsigned cast keeps bytes from 0x80 up, which could be negative as plain char and be
// dropped too.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        if (static_cast<unsigned char>(c) < 0x20)
            continue;
        out.push_back(c);
    }
    return out + "\"";
}

// Decodes two digits at a time and ignores an odd last one, so 616 gives the single byte 0x61.
// std::stoi throws if a pair doesn't start with a number, which main reports with exit code 1.
std::string fromHex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Runs the input in one piece, also for cases meant for split feeding, and writes one line of
// JSON. A null c means the input has no corpus case, so the h11, limits and wholeOnly members are
// left out.
void print(const std::string& name, const std::string& input, const httpcorpus::Case* c, const RyHttpServerLimits& limits)
{
    const httpcorpus::Outcome out = httpcorpus::runWhole(input, limits);
    std::cout << "{\"name\":" << quoted(name) << ",\"input\":\"" << httpcorpus::toHex(input) << "\"";
    if (c) {
        // Only whether the case overrides limits is written, not the values.
        std::cout << ",\"h11\":" << quoted(c->h11) << ",\"limits\":" << (c->limitOverrides.empty() ? "false" : "true")
                  << ",\"wholeOnly\":" << (c->wholeOnly ? "true" : "false");
    }
    std::cout << ",\"final\":" << quoted(out.final) << ",\"requests\":[";
    bool first = true;
    for (const RyHttpRequest& r : out.requests) {
        std::cout << (first ? "" : ",") << "{\"method\":\"" << httpcorpus::toHex(r.method.view()) << "\",\"target\":\""
                  << httpcorpus::toHex(r.target.view()) << "\",\"body\":\""
                  << httpcorpus::toHex(std::string_view(r.body.data(), r.body.size())) << "\",\"headers\":{";
        bool firstHeader = true;
        for (const auto& [k, v] : r.headers) {
            std::cout << (firstHeader ? "" : ",") << "\"" << httpcorpus::toHex(k.view()) << "\":\""
                      << httpcorpus::toHex(v.view()) << "\"";
            firstHeader = false;
        }
        std::cout << "}}";
        first = false;
    }
    std::cout << "]}\n";
}

}  // namespace

// Exits with 0 on success, 1 when an exception stops the work and 2 on wrong usage.
int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--seeds") {
        try {
            std::filesystem::create_directories(argv[2]);
            for (const httpcorpus::Case& c : httpcorpus::loadCorpus(argv[3])) {
                // The case name becomes the file name, so names must be unique and fit for a path;
                // a later case of the same name replaces the earlier file. Binary mode keeps line
                // breaks as they are.
                std::ofstream out(std::string(argv[2]) + "/" + c.name, std::ios::binary);
                // A single zero byte precedes the input in each seed, so the file is one byte
                // longer than the request.
                out << '\0' << c.input;
            }
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
        return 0;
    }
    if (argc != 2) {
        std::cerr << "usage: ry_http_corpus_dump <corpus file> | --stdin | --seeds <folder> <corpus file>\n";
        return 2;
    }
    try {
        if (std::string(argv[1]) == "--stdin") {
            std::string line;
            int index = 0;
            // Each line is a separate input run with default limits; an empty line is an empty
            // input and still takes a number.
            while (std::getline(std::cin, line))
                print("input-" + std::to_string(index++), fromHex(line), nullptr, RyHttpServerLimits());
            return 0;
        }
        // The corpus is loaded in full first, so a malformed file prints no JSON. A bad limit
        // shows up only when its case is reached, after earlier lines were written.
        for (const httpcorpus::Case& c : httpcorpus::loadCorpus(argv[1]))
            print(c.name, c.input, &c, httpcorpus::limitsFor(c));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
