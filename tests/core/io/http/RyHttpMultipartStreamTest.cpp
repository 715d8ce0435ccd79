/*
 * Checks that multipart bodies spooled to disk while they arrive give the same parts as the
 * buffered parse, and that spool files are private, bounded in memory and cleaned up. The small
 * builders below assemble request text, Spool supplies limits that point into a private folder,
 * and the input goes through RyHttpRequestParser whole or in pieces. shape and inMemory turn a
 * result into a string so both ways can be compared. A file in a completed request stays until the
 * test removes it; a file from a request that fails or is given up must be gone without help.
 */
#include "core/io/http/RyHttpMultipartFunctions.h"
#include "core/io/http/RyHttpMultipartStream.h"
#include "core/io/http/RyHttpRequestParser.h"

#include "HttpCorpus.h"
#include "HttpTestFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The boundary goes into the header as given, so a test can pass it with quotes while the body
// uses the bare form. Content-Length is taken from the actual body: a truncated body still makes a
// complete HTTP message, and the failure then comes from the multipart layer.
std::string multipartRequest(const std::string& body, const std::string& boundary = "BND")
{
    return "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + boundary
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The last CRLF belongs to the delimiter that follows, not to the value. The result therefore
// needs another part or closing() behind it to be a finished part.
std::string textPart(const std::string& name, const std::string& value, const std::string& boundary = "BND")
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string filePart(const std::string& name, const std::string& file, const std::string& data,
                     const std::string& boundary = "BND")
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file
        + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

std::string closing(const std::string& boundary = "BND")
{
    return "--" + boundary + "--\r\n";
}

// Gives the offsets at which to split the input: size 15 and step 7 give 7 and 14. Step 0 gives no
// cuts, which means one piece; without the test on step the loop would never advance.
std::vector<std::size_t> cutsEvery(std::size_t size, std::size_t step)
{
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; step > 0 && at < size; at += step)
        cuts.push_back(at);
    return cuts;
}

// A streaming set-up over a private folder.
struct Spool {
    HttpTestFolder folder;
    RyHttpServerLimits limits;
    // Only names the spool folder. Creating it is left to the code under test, since several tests
    // check how that happens or prepare the path themselves.
    Spool()
    {
        limits.streamMultipartToDisk = true;
        limits.multipartTempDir = RyString(folder.path() + "/spool");
    }
    std::string dir() const { return limits.multipartTempDir.toStdString(); }
    std::size_t files() const
    {
        // directory_iterator throws on a missing folder, and a missing folder simply means that
        // nothing was spooled.
        if (!fs::exists(dir()))
            return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()));
    }
};

// Describes only what both ways must agree on, so where a part is stored is not included. Part
// bytes appear as a hash to keep the message short for large parts. A spooled file must still
// exist when this is called, because partBytes reads the content.
std::string shape(const RyHttpRequest& r)
{
    std::string out = "multipart=" + std::to_string(r.multipart);
    for (const RyHttpMultipartPart& p : r.multipartParts) {
        out += " [" + p.name.toStdString() + "|" + p.filename.toStdString() + "|" + p.contentType.toStdString() + "|"
            + std::to_string(p.size) + "|" + std::to_string(p.isFile) + "|" + httpcorpus::sha256Hex(httpcorpus::partBytes(p))
            + "]";
    }
    for (const auto& [k, v] : r.formFields)
        out += " f:" + k.toStdString() + "=" + v.toStdString();
    return out;
}

// The in-memory way: buffered, then parsed whole at dispatch.
std::string inMemory(const std::string& input, const RyHttpServerLimits& base, RyString* error = nullptr)
{
    // A copy with streaming switched off, so callers can pass the limits of a Spool unchanged.
    RyHttpServerLimits limits = base;
    limits.streamMultipartToDisk = false;
    httpcorpus::Outcome out = httpcorpus::runWhole(input, limits);
    // The final state is put into the string so that a failed comparison shows why there was no
    // request.
    if (out.requests.size() != 1)
        return "no request: " + out.final;
    RyString why;
    if (!prepareMultipart(out.requests[0], limits, why)) {
        // Written only when prepareMultipart refuses the body. An accepted body leaves the
        // caller's string as it was, which the limits test reads as "no error".
        if (error)
            *error = why;
        return "error " + why.toStdString();
    }
    return shape(out.requests[0]);
}

TEST(RyHttpMultipartStreamTest, BothWaysGiveTheSameParts)
{
    // The data imitates delimiters: "--BN" and "\r\n--BNX" both break off one character short of
    // "--BND", so a matcher must hand back what it held. The explicit length keeps the leading NUL
    // from ending the string; 12 also takes in the terminator of the literal.
    const std::string binary = std::string("\0\x01\r\n--BN\r\n-", 12) + std::string(3000, 'z') + "\r\n--BNX";
    struct Case {
        const char* name;
        std::string input;
    };
    const Case cases[] = {
        {"only the closing delimiter", multipartRequest(closing())},
        {"text and file", multipartRequest(textPart("title", "hello") + filePart("file", "a.bin", binary) + closing())},
        {"empty filename is a text field",
         multipartRequest("--BND\r\nContent-Disposition: form-data; name=\"t\"; filename=\"\"\r\n\r\nv\r\n" + closing())},
        {"quoted boundary", multipartRequest(textPart("x", "1", "a b") + closing("a b"), "\"a b\"")},
        {"later field replaces earlier",
         multipartRequest(textPart("k", "1") + filePart("up", "one", "11") + filePart("up", "two", "") + textPart("k", "2")
                          + closing())},
        {"empty field and empty file", multipartRequest(textPart("e", "") + filePart("f", "z", "") + closing())},
        {"preamble CRLF and epilogue", multipartRequest("\r\n" + textPart("t", "v") + "--BND--\r\ntrailing words")},
        {"no name", multipartRequest("--BND\r\nContent-Disposition: form-data\r\n\r\nanon\r\n" + closing())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spool spool;
        const std::string memory = inMemory(c.input, spool.limits);
        // rfind with position 0 is a prefix test. It makes sure the reference is a parsed
        // multipart request and not one of the error strings of inMemory.
        EXPECT_EQ(memory.rfind("multipart=1", 0), 0u) << memory;
        // Step 0 feeds everything at once, 1 puts a break at each position inside a delimiter, and
        // 7 lets breaks fall at changing places.
        for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE("pieces of " + std::to_string(step));
            httpcorpus::Outcome out = httpcorpus::runSplit(c.input, spool.limits, cutsEvery(c.input.size(), step));
            EXPECT_EQ(out.final, "idle");
            ASSERT_EQ(out.requests.size(), 1u);
            const RyHttpRequest& r = out.requests[0];
            EXPECT_EQ(shape(r), memory);
            // Streamed content goes into the parts and is not kept a second time in the body.
            EXPECT_TRUE(r.body.isEmpty());
            for (const RyHttpMultipartPart& p : r.multipartParts) {
                EXPECT_EQ(p.storedOnDisk, p.isFile);
                if (p.storedOnDisk) {
                    EXPECT_TRUE(p.data.isEmpty());
                    EXPECT_TRUE(fs::path(p.tempFilePath.toStdString()).is_absolute());
                    // Removed only after shape has read it. The count below then shows files that
                    // no part in the request refers to.
                    fs::remove(p.tempFilePath.toStdString());
                }
            }
            EXPECT_EQ(spool.files(), 0u);
        }
    }
}

TEST(RyHttpMultipartStreamTest, LimitsHoldBothWays)
{
    // The part count is not lowered here, so the rows with 256 and 257 parts pin the default
    // limit.
    RyHttpServerLimits small;
    small.maxMultipartFieldBytes = 100;
    small.maxMultipartPartHeaderBytes = 100;
    std::string parts256;
    for (int i = 0; i < 256; ++i)
        parts256 += textPart("p" + std::to_string(i), "v");
    const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\nX: ";
    // size counts the header lines with the CRLF between them, but not the blank line that ends
    // the block. The disposition text takes 45 bytes, so 100 leaves 55 filler bytes and 101 leaves
    // 56. A size below 45 would wrap around in the subtraction.
    auto headerBlockOf = [&](std::size_t size) {
        return "--BND\r\n" + disposition + std::string(size - disposition.size(), 'h') + "\r\n\r\nv\r\n" + closing();
    };
    const std::string b70(70, 'b');
    const std::string b71(71, 'b');
    struct Case {
        const char* name;
        std::string input;
        const char* streamed;  // final state when streamed
        const char* memory;    // in-memory error text, "" when accepted
    };
    // Each limit has one row at the edge and one just beyond it. The field limit is the one place
    // where the two ways differ: 101 bytes fail when streamed, while the in-memory parse accepts
    // them and its expected error is empty.
    const Case cases[] = {
        {"256 parts", multipartRequest(parts256 + closing()), "idle", ""},
        {"257 parts", multipartRequest(parts256 + textPart("last", "v") + closing()), "error 400 Too many multipart parts",
         "Too many multipart parts"},
        {"field at the limit", multipartRequest(textPart("f", std::string(100, 'x')) + closing()), "idle", ""},
        {"field one byte above", multipartRequest(textPart("f", std::string(101, 'x')) + closing()),
         "error 400 Multipart form field too large", ""},
        {"boundary of 70", multipartRequest(textPart("a", "1", b70) + closing(b70), b70), "idle", ""},
        {"boundary of 71", multipartRequest(textPart("a", "1", b71) + closing(b71), b71),
         "error 400 Missing multipart boundary", "Missing multipart boundary"},
        {"empty boundary", multipartRequest(textPart("a", "1", "") + closing(""), ""), "error 400 Missing multipart boundary",
         "Missing multipart boundary"},
        {"part header block at the limit", multipartRequest(headerBlockOf(100)), "idle", ""},
        {"part header block one above", multipartRequest(headerBlockOf(101)), "error 400 Multipart part headers too large",
         "Multipart part headers too large"},
        {"control byte in a part header",
         multipartRequest("--BND\r\nContent-Disposition: form-data; name=\"a\"; filename=\"x" + std::string(1, '\0')
                          + "y\"\r\n\r\nv\r\n" + closing()),
         "error 400 Malformed multipart part header", "Malformed multipart part header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spool spool;
        // Only the two lowered values are copied. Assigning small as a whole would also overwrite
        // the streaming flag and the folder.
        spool.limits.maxMultipartFieldBytes = small.maxMultipartFieldBytes;
        spool.limits.maxMultipartPartHeaderBytes = small.maxMultipartPartHeaderBytes;
        for (std::size_t step : {std::size_t{0}, std::size_t{7}}) {
            const httpcorpus::Outcome out = httpcorpus::runSplit(c.input, spool.limits, cutsEvery(c.input.size(), step));
            EXPECT_EQ(out.final, c.streamed);
        }
        RyString error;
        const std::string memory = inMemory(c.input, spool.limits, &error);
        EXPECT_EQ(error, c.memory) << memory;
    }
}

TEST(RyHttpMultipartStreamTest, FailuresLeaveNothingBehind)
{
    const std::string data(5000, 'd');
    const std::string twoFiles = filePart("a", "a", data) + filePart("b", "b", data);
    const std::string cutBody = filePart("a", "a", data);
    // These bodies end early or break the syntax after at least part of one file has been
    // received. The first cut takes the closing CRLF and 998 data bytes, leaving 4002 of 5000. An
    // open part gives "Incomplete multipart part"; ending right after a delimiter line, with no
    // part begun, gives "Incomplete multipart body".
    struct Case {
        const char* name;
        std::string input;
        const char* final;
    };
    const Case cases[] = {
        {"cut inside file data", multipartRequest(cutBody.substr(0, cutBody.size() - 1000)),
         "error 400 Incomplete multipart part"},
        {"cut inside the last part", multipartRequest(twoFiles), "error 400 Incomplete multipart part"},
        {"cut before the next part's headers", multipartRequest(twoFiles + "--BND\r\n"), "error 400 Incomplete multipart body"},
        {"malformed third part", multipartRequest(twoFiles + "--BND\r\nX-Other: 1\r\n\r\nv\r\n" + closing()),
         "error 400 Missing Content-Disposition in multipart part"},
        {"bad delimiter tail", multipartRequest(filePart("a", "a", data) + "--BNDxx"),
         "error 400 Malformed multipart boundary delimiter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One folder serves all three piece sizes, so a leftover from one run also shows in the
        // next.
        Spool spool;
        for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            const httpcorpus::Outcome out = httpcorpus::runSplit(c.input, spool.limits, cutsEvery(c.input.size(), step));
            EXPECT_EQ(out.final, c.final);
            // Nothing is removed by the test here. Even a finished file must be gone, because no
            // completed request ever took it over.
            EXPECT_EQ(spool.files(), 0u);
        }
    }
}

TEST(RyHttpMultipartStreamTest, DestructionAndAbortMidBodyRemoveFiles)
{
    const std::string input = multipartRequest(filePart("a", "a", std::string(4000, 'x')) + filePart("b", "b", "yy") + closing());
    for (bool viaAbort : {false, true}) {
        SCOPED_TRACE(viaAbort ? "abort" : "destruction");
        Spool spool;
        auto parser = std::make_unique<RyHttpRequestParser>(spool.limits);
        std::vector<RyHttpRequest> done;
        // The last "yy" is the data of part b, so feeding up to one byte past its start delivers a
        // single "y". Part a is then complete and part b still open, which covers both kinds of
        // file in one go.
        EXPECT_EQ(parser->feed(input.data(), input.rfind("yy") + 1, done), RyHttpRequestParser::FeedResult::NeedMore);
        EXPECT_EQ(spool.files(), 2u) << "one finished part and one open";
        // abort has to remove the files at once, while the parser still exists. The reset below
        // then destroys a parser that has already cleaned up.
        if (viaAbort) {
            parser->abort();
            EXPECT_EQ(spool.files(), 0u);
        }
        parser.reset();
        EXPECT_EQ(spool.files(), 0u);
    }
}

TEST(RyHttpMultipartStreamTest, PlantedNamesAreNeverOpened)
{
    for (bool asLink : {false, true}) {
        SCOPED_TRACE(asLink ? "symbolic link" : "regular file");
        Spool spool;
        // The folder must exist (and be private) before something is planted.
        RyHttpMultipartStream probe;
        RyString error;
        // begin creates the folder but must not use up a spool name, or the name asked for next
        // would not be the one the real run tries first.
        ASSERT_TRUE(probe.begin("BND", spool.limits, spool.limits.multipartTempDir, error)) << error.toStdString();
        // The name is predicted through a static call and applies across parsers. Nothing may be
        // spooled between this line and the run below, or the planted entry would no longer be in
        // the way.
        const std::string planted = spool.dir() + "/" + RyHttpMultipartStream::TEST_nextSpoolName();
        const std::string victim = spool.folder.path() + "/victim";
        std::ofstream(victim) << "keep";
        // If the link were followed, the upload would overwrite victim. If the plain file were
        // opened, its own text would change.
        if (asLink)
            fs::create_symlink(victim, planted);
        else
            std::ofstream(planted) << "keep";
        const httpcorpus::Outcome out =
            httpcorpus::runWhole(multipartRequest(filePart("f", "n", "payload") + closing()), spool.limits);
        ASSERT_EQ(out.requests.size(), 1u);
        const RyHttpMultipartPart& part = out.requests[0].multipartParts.at(0);
        // A taken name must lead to another name, not to a failed upload: the request still
        // completes with its full payload.
        EXPECT_NE(part.tempFilePath.toStdString(), planted);
        EXPECT_EQ(httpcorpus::partBytes(part), "payload");
        std::ifstream in(victim);
        std::string kept;
        in >> kept;
        EXPECT_EQ(kept, "keep");
        // The planted entry must also keep its kind, so deleting it and creating a fresh file in
        // its place would be caught in the link case.
        EXPECT_EQ(fs::is_symlink(planted), asLink);
        if (!asLink) {
            std::ifstream plantedIn(planted);
            std::string text;
            plantedIn >> text;
            EXPECT_EQ(text, "keep");
        }
    }
}

TEST(RyHttpMultipartStreamTest, SpoolFilesAndFolderArePrivate)
{
    Spool spool;
    // With the mask at 0 the modes checked below are exactly those the code asks for; a strict
    // mask could hide a mode that is too wide. The mask belongs to the whole process, so it is
    // restored before an assertion can leave the test.
    const mode_t old = ::umask(0);
    const std::string one = multipartRequest(filePart("f", "n", "1") + closing());
    // Two requests in one input show that the second file gets a name of its own.
    const httpcorpus::Outcome out = httpcorpus::runWhole(one + one, spool.limits);
    ::umask(old);
    ASSERT_EQ(out.requests.size(), 2u);
    const std::string first = out.requests[0].multipartParts.at(0).tempFilePath.toStdString();
    const std::string second = out.requests[1].multipartParts.at(0).tempFilePath.toStdString();
    EXPECT_NE(first, second);
    for (const std::string& path : {first, second}) {
        // Exactly 0600 is expected for files and 0700 for the folder, not merely the absence of
        // access for others.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(fs::path(path).filename().string().rfind("multipart_", 0), 0u);
    }
    EXPECT_EQ(fs::status(spool.dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(RyHttpMultipartStreamTest, UnsafeFoldersAreRefused)
{
    // make prepares the spool path before the parser sees it. folder is that path itself, and base
    // is the private folder around it, where further entries can be placed.
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, const std::string& base)> make;
    };
    const Case cases[] = {
        {"mode 0777", [](const std::string& folder, const std::string&) {
             fs::create_directory(folder);
             // The mode is set in a separate step because the one given at creation is reduced by
             // the process mask.
             fs::permissions(folder, fs::perms::all);
         }},
        {"group writable", [](const std::string& folder, const std::string&) {
             fs::create_directory(folder);
             // This is mode 0720: write access for the group alone is enough for a refusal.
             fs::permissions(folder, fs::perms::owner_all | fs::perms::group_write);
         }},
        {"symbolic link to a folder", [](const std::string& folder, const std::string& base) {
             // The target is private with mode 0700, so the link itself is the only reason left to
             // refuse.
             fs::create_directory(base + "/real");
             fs::permissions(base + "/real", fs::perms::owner_all);
             fs::create_directory_symlink(base + "/real", folder);
         }},
        {"a file", [](const std::string& folder, const std::string&) { std::ofstream(folder) << "x"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spool spool;
        c.make(spool.dir(), spool.folder.path());
        const httpcorpus::Outcome out =
            httpcorpus::runWhole(multipartRequest(filePart("f", "n", "1") + closing()), spool.limits);
        // The status is 500 because the request is well formed and the fault lies in the server's
        // own set-up. The malformed bodies in the other tests give 400.
        EXPECT_EQ(out.final, "error 500 Unable to create multipart temp directory");
        EXPECT_TRUE(out.requests.empty());
    }
}

TEST(RyHttpMultipartStreamTest, LargeFilePartStreamsInBoundedMemory)
{
    Spool spool;
    // The body limit must exceed the 64 MiB of data plus the multipart framing. The field limit of
    // 8 MiB is one eighth of the data, so the test also shows that it does not apply to file
    // parts.
    spool.limits.maxBodyBytes = 536870912;
    spool.limits.maxMultipartParts = 128;
    spool.limits.maxMultipartFieldBytes = 8388608;
    const std::string boundary = "----RyBoundary7MA4YWxkTrZu0gW";
    std::string data(64u << 20, '\0');
    // The fixed seed gives the same bytes on each run. The size is a multiple of 8, so the loop
    // fills the string to its end without writing past it.
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(&data[i], &v, 8);
    }
    const std::string input =
        multipartRequest(filePart("bundle", "b.zip", data, boundary) + closing(boundary), boundary);
    // The parser is driven directly because the peak values below are read from its stream after
    // the request has completed.
    RyHttpRequestParser parser(spool.limits);
    std::vector<RyHttpRequest> done;
    // The last piece is shorter than 65536 bytes, hence the min.
    for (std::size_t at = 0; at < input.size(); at += 65536)
        (void)parser.feed(input.data() + at, std::min<std::size_t>(65536, input.size() - at), done);
    ASSERT_EQ(done.size(), 1u) << parser.errorText().toStdString();
    const RyHttpMultipartPart& part = done[0].multipartParts.at(0);
    EXPECT_TRUE(part.storedOnDisk);
    EXPECT_TRUE(fs::path(part.tempFilePath.toStdString()).is_absolute());
    EXPECT_EQ(part.size, data.size());
    EXPECT_EQ(httpcorpus::sha256Hex(httpcorpus::partBytes(part)), httpcorpus::sha256Hex(data));
    const RyHttpMultipartStream& stream = parser.TEST_multipartStream();
    EXPECT_LE(stream.TEST_largestWrite(), RyHttpMultipartStream::kWriteChunkBytes);
    // The lower bound matters as much as the upper one: writing each small slice on its own would
    // satisfy all the other limits here.
    EXPECT_GT(stream.TEST_largestWrite(), 1024u) << "data is gathered, not written per slice";
    EXPECT_LE(stream.TEST_peakPending(), RyHttpMultipartStream::kWriteChunkBytes);
    // A delimiter can be split between two feeds, so its possible start has to be held back. It
    // consists of CRLF, two dashes and the boundary: 4 + 29 = 33 bytes on top of one write chunk.
    EXPECT_LE(stream.TEST_peakBuffer(), RyHttpMultipartStream::kWriteChunkBytes + boundary.size() + 4);
    fs::remove(part.tempFilePath.toStdString());
}

TEST(RyHttpMultipartStreamTest, HeaderParameters)
{
    // Names are lower-cased and a later one wins, so NAME=last replaces the value that came from
    // Name. Blanks around names and values are dropped, but those inside the quotes stay, as " v "
    // shows.
    const RyHttpHeaderParameters p =
        parseHeaderParameters(" Form-Data ; Name=\"a;b\" ; filename=x.txt; =skip; noequals; name2 = \" v \" ; NAME=last");
    EXPECT_EQ(p.mediaType, "form-data");
    // A quoted ";" still splits: no quoting rules beyond one pair of quotes.
    EXPECT_EQ(p.parameters.at("name"), "last");
    EXPECT_EQ(p.parameters.at("filename"), "x.txt");
    EXPECT_EQ(p.parameters.at("name2"), " v ");
    // "=skip" has no name and must not leave an entry under the empty key.
    EXPECT_EQ(p.parameters.count(""), 0u);
    RyString boundary;
    EXPECT_TRUE(extractBoundary("Multipart/Form-Data; boundary=\"q r\"", boundary));
    EXPECT_EQ(boundary, "q r");
    // A usable boundary is not enough: the media type must be form-data as well. The next line
    // covers the reverse, the right type without a boundary.
    EXPECT_FALSE(extractBoundary("multipart/mixed; boundary=x", boundary));
    EXPECT_FALSE(extractBoundary("multipart/form-data", boundary));
}

}  // namespace
