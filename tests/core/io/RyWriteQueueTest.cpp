/*
 * Drives a queue of outgoing bytes through appending, gathering and consuming, and checks that
 * order, sizes and buffer addresses hold. Bytes enter as copies, handed-over buffers, shared
 * buffers or file ranges. Gathering and sending leave the queue as it is; a sender must then
 * consume exactly the count the network took, and only that moves the front on. Memory pieces go
 * out through gather, while a file range at the front goes out through sendFrontFile. The helpers
 * supply a connected socket pair and a nameless temporary file for the tests that really send.
 */
#include "core/io/RyWriteQueue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace sock = ry::plat::sock;

namespace {

// The unsent bytes as gather hands them out, piece after piece.
std::string gathered(const RyWriteQueue& queue, std::size_t* pieces = nullptr)
{
    // One call hands out at most kMaxSendPieces pieces, so the text is the whole queue only while
    // it holds no more pieces than that and no file range.
    sock::Socket::SendPiece out[sock::Socket::kMaxSendPieces];
    const std::size_t count = queue.gather(out, sock::Socket::kMaxSendPieces);
    if (pieces != nullptr)
        *pieces = count;
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text.append(static_cast<const char*>(out[i].data), out[i].size);
    return text;
}

// A connected stream pair: the queue sends on `sender`, the test reads `peer`.
struct StreamPair {
    StreamPair()
    {
        // When socketpair fails, the sender stays invalid and peer stays -1; the tests assert on
        // sender.valid() before they use the pair.
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            sender = sock::Socket::fromDescriptor(fds[0]);
            peer = fds[1];
        }
    }
    ~StreamPair()
    {
        if (peer >= 0)
            ::close(peer);
    }
    std::string readExactly(std::size_t n) const
    {
        // A stream read may return less than asked, hence the loop. The descriptor blocks, so
        // asking for more than was sent would hang; end of stream or an error gives back a short
        // string.
        std::string got;
        char buffer[65536];
        while (got.size() < n) {
            const ssize_t r = ::read(peer, buffer, std::min(sizeof buffer, n - got.size()));
            if (r <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(r));
        }
        return got;
    }
    sock::Socket sender;
    int peer = -1;
};

// A file holding `content`, unlinked at once; the descriptor keeps it.
std::shared_ptr<const ry::plat::UniqueFd> fileHolding(const std::string& content)
{
    // mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal.
    char name[] = "/tmp/ry_write_queue_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        return nullptr;
    ::unlink(name);
    // A short write counts as failure as well. No owner holds the descriptor yet, so it is closed
    // by hand.
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<const ry::plat::UniqueFd>(fd);
}

}  // namespace

TEST(RyWriteQueueTest, PiecesKeepOrderAndJoinOnlyBehindTheFront)
{
    struct Case {
        const char* name;
        std::vector<std::string> copies;  // appended as copies, in order
        std::size_t pieces;
    };
    // Exactly the join size, the smallest copy that must keep a piece of its own.
    const std::string big(RyWriteQueue::kJoinBytes, 'b');
    // For "a", "b", "c", "d": "a" is the front and takes nothing in, "b" starts a second piece,
    // and "c" and "d" join it, which makes 2. With the big copy in the middle, "c" may not join it
    // either, which makes 3.
    const Case cases[] = {
        {"one copy", {"head"}, 1},
        {"copies behind the front join one piece", {"a", "b", "c", "d"}, 2},
        {"a copy past the join size starts a piece", {"a", "b", big}, 3},
        {"a copy of the join size is never joined", {"a", big, "c"}, 3},
        {"empty copies add nothing", {"", "a", "", "b"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyWriteQueue queue;
        std::string expected;
        for (const std::string& copy : c.copies) {
            queue.append(copy);
            expected += copy;
        }
        EXPECT_EQ(queue.pieceCount(), c.pieces);
        EXPECT_EQ(queue.size(), expected.size());
        EXPECT_TRUE(gathered(queue) == expected);
    }
}

TEST(RyWriteQueueTest, HandedOverBytesAreSentFromTheirOwnBuffer)
{
    RyWriteQueue queue;
    queue.append(std::string_view("head:"));
    const std::string body(1 << 20, 'x');
    RyByteArray bytes(body.data(), body.size());
    // Taken before the move, as the address is the only way to tell a handed-over buffer from an
    // equal copy.
    const char* where = bytes.data();
    queue.append(std::move(bytes));
    queue.append(std::string_view(":tail"));
    sock::Socket::SendPiece out[sock::Socket::kMaxSendPieces];
    ASSERT_EQ(queue.gather(out, sock::Socket::kMaxSendPieces), 3u);
    EXPECT_EQ(out[1].data, where) << "the handed-over body was copied";
    EXPECT_EQ(out[1].size, body.size());

    // Consuming across piece boundaries drops what went and keeps the rest
    // where it was.
    queue.consume(5 + 1000);
    ASSERT_EQ(queue.gather(out, sock::Socket::kMaxSendPieces), 2u);
    EXPECT_EQ(out[0].data, where + 1000);
    EXPECT_EQ(queue.size(), body.size() - 1000 + 5);
    queue.consume(body.size() - 1000 + 2);
    EXPECT_EQ(gathered(queue), "ail");
    queue.consume(3);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.pieceCount(), 0u);
}

TEST(RyWriteQueueTest, SharedBytesAreSentInPlaceAndReleasedOnceSent)
{
    auto shared = std::make_shared<const RyByteArray>("0123456789", 10);
    RyWriteQueue queue;
    queue.append(std::string_view("h:"));
    queue.append(shared);
    queue.append(std::shared_ptr<const RyByteArray>());
    queue.append(std::make_shared<const RyByteArray>());
    EXPECT_EQ(queue.pieceCount(), 2u) << "null and empty shared bytes queue nothing";
    EXPECT_EQ(queue.size(), 12u);
    sock::Socket::SendPiece out[sock::Socket::kMaxSendPieces];
    ASSERT_EQ(queue.gather(out, sock::Socket::kMaxSendPieces), 2u);
    EXPECT_EQ(out[1].data, shared->data()) << "the shared bytes were copied";
    // One owner is the test and the other the queue; the count must fall back to 1 once the last
    // shared byte is consumed.
    EXPECT_EQ(shared.use_count(), 2);
    queue.consume(2 + 4);
    EXPECT_EQ(queue.frontBytes(), "456789");
    EXPECT_EQ(queue.frontBytes().data(), shared->data() + 4);
    queue.consume(6);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(shared.use_count(), 1) << "the queue kept the bytes after sending them";
    EXPECT_EQ(std::string(shared->data(), shared->size()), "0123456789");
}

TEST(RyWriteQueueTest, TheFrontPieceNeverMovesWhileMoreIsQueued)
{
    // A TLS write that must be retried needs the same bytes at the same place.
    RyWriteQueue queue;
    queue.append(std::string_view("front piece"));
    // Leaves the front partly sent, beginning at "nt piece", as after a short write.
    queue.consume(3);
    const std::string_view before = queue.frontBytes();
    for (int i = 0; i < 1000; ++i)
        queue.append(std::string_view("more bytes behind the front "));
    const std::string_view after = queue.frontBytes();
    // The address is compared as well as the text, because a moved copy would still read the same.
    EXPECT_EQ(after.data(), before.data());
    EXPECT_EQ(after, "nt piece");
}

TEST(RyWriteQueueTest, FileRangesGoThroughTheKernelInOrder)
{
    std::string content(300000, '\0');
    // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so byte 0 is 0 and byte 256
    // is 1. A range read from a wrong offset therefore shows up.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    const auto file = fileHolding(content);
    ASSERT_NE(file, nullptr);
    StreamPair pair;
    ASSERT_TRUE(pair.sender.valid());

    RyWriteQueue queue;
    queue.append(std::string_view("head"));
    queue.appendFile(file, 1000, 5000);
    queue.append(std::string_view("between"));
    queue.appendFile(file, 0, 0);  // nothing
    // Ends exactly at the end of the 300000-byte file.
    queue.appendFile(file, 200000, 100000);
    EXPECT_EQ(queue.size(), 4u + 5000 + 7 + 100000);
    EXPECT_EQ(queue.pieceCount(), 4u);

    std::string expected = "head" + content.substr(1000, 5000) + "between" + content.substr(200000, 100000);
    std::string got;
    // What a socket's send loop does: bytes gathered, file ranges by kernel
    // send, each taken off by what the network took; the peer reads along.
    while (!queue.empty()) {
        sock::IoResult r;
        // gather yields nothing while a file range is in front, and it must also stop short of one
        // further back, or "between" would overtake the first range.
        if (queue.frontIsFile()) {
            EXPECT_EQ(gathered(queue), "");
            r = queue.sendFrontFile(pair.sender, 65536);
        } else {
            sock::Socket::SendPiece out[sock::Socket::kMaxSendPieces];
            const std::size_t count = queue.gather(out, sock::Socket::kMaxSendPieces);
            r = pair.sender.sendPieces(out, count);
        }
        ASSERT_TRUE(r.ok()) << r.error;
        // Zero bytes would consume nothing and the loop would never end.
        ASSERT_GT(r.bytes, 0);
        queue.consume(static_cast<std::uint64_t>(r.bytes));
        // Emptying the peer after every send keeps the socket buffer from filling; sender and
        // reader share this one thread.
        got += pair.readExactly(static_cast<std::size_t>(r.bytes));
    }
    EXPECT_TRUE(got == expected);
}

TEST(RyWriteQueueTest, AFileThatEndsBeforeItsRangeAbortsTheSend)
{
    const auto file = fileHolding(std::string(1000, 'f'));
    ASSERT_NE(file, nullptr);
    StreamPair pair;
    ASSERT_TRUE(pair.sender.valid());
    RyWriteQueue queue;
    // The range asks for bytes 600 to 1599 but the file ends at 1000: the first send delivers 400,
    // and the next finds nothing for the 600 still owed.
    queue.appendFile(file, 600, 1000);
    const sock::IoResult first = queue.sendFrontFile(pair.sender, 65536);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.bytes, 400);
    queue.consume(400);
    const sock::IoResult second = queue.sendFrontFile(pair.sender, 65536);
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.error, sock::kConnectionAborted);
    // The failed send took nothing off the queue.
    EXPECT_EQ(queue.size(), 600u);
}
