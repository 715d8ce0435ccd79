/*
 * Checks the HTTP response parser against a table of raw byte strings, each paired with the
 * verdict, status, body and error number it must give. run() starts the reader, feeds it until the
 * verdict is no longer NeedMore and, where the row asks for it, reports the end of the connection.
 * The table test does this twice per row with different read sizes, and a second test looks
 * closely at how one head is split into fields.
 */
#include "core/io/http/RyHttpResponseReader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Step = RyHttpResponseReader::Step;

struct Row {
    const char* name;
    std::string bytes;
    bool closeAfter = false;
    Step step = Step::Complete;
    int status = 200;
    std::string body;
    int error = 0;
    bool headRequest = false;
    std::int64_t maxBody = 1024;
};

// Fed whole, then one byte per call: the verdict must not depend on where
// the reads end.
Step run(const Row& r, std::size_t piece, RyHttpResponseReader& reader)
{
    reader.start(r.headRequest, r.maxBody);
    Step step = Step::NeedMore;
    // The loop stops at the first verdict other than NeedMore, so in the byte-by-byte run the
    // bytes after a finished body are not fed at all. The piece must be at least 1, or `at` would
    // not advance.
    for (std::size_t at = 0; at < r.bytes.size() && step == Step::NeedMore; at += piece)
        step = reader.feed(r.bytes.data() + at, std::min(piece, r.bytes.size() - at));
    // The close is reported only to a reader still waiting: a response that completed or failed
    // earlier keeps its verdict.
    if (step == Step::NeedMore && r.closeAfter)
        step = reader.finishAtClose();
    return step;
}

}  // namespace

TEST(RyHttpResponseReaderTest, Table)
{
    const std::string head = "HTTP/1.1 200 OK\r\n";
    // Sizes sit right at the limits. Chunk size 401 is hex for 1025, one over maxBody. The status
    // line takes 17 bytes, so the accepted long head is 17 + 3 + 65512 + 4 = 65536 bytes including
    // its blank line; the refused one has 4 filler bytes more, which puts the end of the head past
    // 65536.
    const Row rows[] = {
        {"sized body", head + "Content-Length: 5\r\n\r\nhello", false, Step::Complete, 200, "hello"},
        {"bytes after the body are ignored", head + "Content-Length: 2\r\n\r\nhiEXTRA", false, Step::Complete, 200, "hi"},
        {"sized body cut by the close", head + "Content-Length: 5\r\n\r\nhel", true, Step::Failed, 200, "", -9},
        {"close-delimited body", head + "\r\nto the end", true, Step::Complete, 200, "to the end"},
        {"close-delimited body waits for the close", head + "\r\nmore", false, Step::NeedMore, 200, ""},
        {"chunked with extension and trailer", head + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
         false, Step::Complete, 200, "abcde"},
        {"chunk size in hex, either case", head + "Transfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n", false,
         Step::Complete, 200, "0123456789"},
        {"chunk size not hex", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, Step::Failed, 200, "", -4},
        {"chunk without its CRLF", head + "Transfer-Encoding: chunked\r\n\r\n1\r\naXY", false, Step::Failed, 200, "", -5},
        {"chunk over the limit", head + "Transfer-Encoding: chunked\r\n\r\n401\r\n", false, Step::Failed, 200, "", -4},
        {"size line of 4 KiB", head + "Transfer-Encoding: chunked\r\n\r\n" + std::string(4097, '1'), false, Step::Failed,
         200, "", -4},
        {"chunked cut by the close", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", true, Step::Failed, 200, "", -9},
        {"announced body over the limit", head + "Content-Length: 1025\r\n\r\n", false, Step::Failed, 200, "", -8},
        {"Content-Length past INT64_MAX", head + "Content-Length: 99999999999999999999999\r\n\r\n", false, Step::Failed,
         200, "", -8},
        {"close-delimited body over the limit", head + "\r\n" + std::string(1025, 'x'), true, Step::Failed, 200, "", -8},
        {"Content-Length not digits: read to the close", head + "Content-Length: 0x5\r\n\r\nabc", true, Step::Complete,
         200, "abc"},
        {"interim heads skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n" + head
                                      + "Content-Length: 1\r\n\r\nz",
         false, Step::Complete, 200, "z"},
        {"HEAD ends with the head", head + "Content-Length: 10\r\n\r\n", false, Step::Complete, 200, "", 0, true},
        {"zero length", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", false, Step::Complete, 204, ""},
        {"head of 64 KiB with its end", head + "X: " + std::string(65536 - 4 - head.size() - 3, 'h') + "\r\n\r\n", true,
         Step::Complete, 200, ""},
        {"head past 64 KiB", head + "X: " + std::string(65536 - head.size() - 3, 'h') + "\r\n\r\n", true, Step::Failed,
         200, "", -6},
        {"close before the head", "HTTP/1.1 200", true, Step::Failed, 0, "", -9},
    };
    for (const Row& r : rows) {
        // A piece one larger than the input delivers it in a single feed() call.
        for (const std::size_t piece : {r.bytes.size() + 1, std::size_t{1}}) {
            SCOPED_TRACE(std::string(r.name) + (piece == 1 ? ", byte by byte" : ", whole"));
            RyHttpResponseReader reader;
            const Step step = run(r, piece, reader);
            ASSERT_EQ(step, r.step);
            EXPECT_EQ(static_cast<int>(reader.error()), r.error);
            // Failed rows are compared by error number only, so the status and body written in
            // them are not checked.
            if (step == Step::Failed) {
                EXPECT_FALSE(reader.errorText().empty());
                continue;
            }
            if (step == Step::NeedMore)
                continue;
            EXPECT_EQ(reader.statusCode(), r.status);
            const RyByteArray body = reader.takeBody();
            // A response without a body must still give an empty array, not a null one.
            EXPECT_FALSE(body.isNull());
            EXPECT_EQ(std::string(body.data(), body.size()), r.body);
            // Complete is final.
            EXPECT_EQ(reader.feed("more", 4), Step::Complete);
        }
    }
}

TEST(RyHttpResponseReaderTest, HeadFields)
{
    RyHttpResponseReader reader;
    reader.start(false, 1024);
    // One head with several oddities: the reason and values lose their outer blanks, names are
    // stored in lower case, the later x-a replaces the earlier one, and the line without a colon
    // is dropped. That leaves two fields, x-a and content-length, while rawHeaders() keeps the
    // bytes unchanged.
    const std::string bytes = "HTTP/1.1 404  Not Here \r\nX-A:  one \r\nx-a: two\r\nNoColon\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(reader.feed(bytes.data(), bytes.size()), Step::Complete);
    EXPECT_EQ(reader.statusCode(), 404);
    EXPECT_EQ(reader.reasonPhrase(), RyString("Not Here"));
    EXPECT_EQ(reader.rawHeaders(), RyString(bytes));
    ASSERT_EQ(reader.headers().count(RyString("x-a")), 1u);
    EXPECT_EQ(reader.headers().at(RyString("x-a")), RyString("two"));
    EXPECT_EQ(reader.headers().size(), 2u);
    EXPECT_EQ(reader.bufferPeak(), bytes.size());
}
