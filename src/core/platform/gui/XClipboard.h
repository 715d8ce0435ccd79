// XClipboard: the CLIPBOARD selection (or another one the constructor
// names, such as PRIMARY) through an unmapped InputOnly window of its own.
//
// Owning: setText takes the selection and serves TARGETS, UTF8_STRING and
// STRING (Latin-1, other characters as '?') to every requestor; a text
// above incrementalThreshold() bytes goes out in INCR chunks, each sent
// once the requestor deleted the last. An empty text is an owned
// zero-length UTF8_STRING. Another client taking the selection ends the
// ownership (SelectionClear). The content lives with this connection: once
// it closes, the text is gone unless a clipboard manager took it over.
//
// Reading: text() answers the own text at once; otherwise it converts the
// selection into a property of its window, trying UTF8_STRING, then STRING,
// and waits at most 500 ms for each answer or INCR chunk, reading only its
// window's SelectionNotify and PropertyNotify (every other event stays
// queued on the connection). A text above the read's cap (16 MiB unless the
// caller gives its own), a refusal, a
// silent owner or any other type gives empty text; invalid UTF-8 becomes
// U+FFFD.
//
// Each conversion names its own property, the least recently used of a
// few (RY_CLIPBOARD, RY_CLIPBOARD_1..3), so an answer or INCR chunk that
// comes after its read gave up is told from the next read's. What an owner
// writes into a property no read is waiting on is deleted unread, whenever
// this side sees it (inside a later read too): an abandoned INCR transfer
// runs to its end instead of leaving the owner waiting for a deletion, and
// no later read's deletion drives it. A refusal names no property: a late
// one for an earlier read of the same target still counts as this read's.
//
// handleEvent must see every event first: it consumes the selection
// traffic (requests, clears and the requestors' property deletions).
//
// Threads: the connection's (GUI) thread.
#pragma once

#include "core/platform/gui/XConnection.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace ry::plat::gui {

class XClipboard {
public:
    static constexpr int kAnswerTimeoutMs = 500;
    // PRIMARY, a predefined atom: the selection a mouse selection offers.
    static constexpr std::uint32_t kPrimarySelection = 1;
    static constexpr std::size_t kMaxIncomingBytes = std::size_t(16) << 20;

    // `selection` 0: CLIPBOARD.
    explicit XClipboard(XConnection& connection, std::uint32_t selection = 0);
    ~XClipboard();
    XClipboard(const XClipboard&) = delete;
    XClipboard& operator=(const XClipboard&) = delete;

    // UTF-8 in and out.
    void setText(const std::string& text);
    std::string text() { return text(kMaxIncomingBytes, nullptr); }
    // At most `maxBytes` of text: a larger offer (the own text included)
    // gives empty text and sets *tooLarge when given; an INCR offer whose
    // stated size passes the cap is refused before any chunk, any other
    // transfer is abandoned as soon as it passes it.
    std::string text(std::size_t maxBytes, bool* tooLarge);
    bool ownsSelection() const noexcept { return owned_; }
    std::uint32_t window() const noexcept { return window_; }
    // Served texts longer than this go out in INCR chunks of this size.
    std::size_t incrementalThreshold() const noexcept { return chunk_; }

    // True when the event was clipboard traffic and is dealt with.
    bool handleEvent(const void* event);

private:
    struct Outgoing {
        std::string data;
        std::uint32_t type = 0;
        std::size_t offset = 0;
    };
    std::string readSelection_();
    void serveRequest_(const void* event);
    void continueOutgoing_(std::uint32_t requestor, std::uint32_t property);
    // The conversion properties: one per read, the others' late items are
    // deleted unread.
    struct ReadProperty {
        std::uint32_t atom = 0;
        std::uint64_t lastUsed = 0;
        // An owner's INCR transfer into it may still be running.
        bool transferring = false;
    };
    static constexpr std::size_t kReadProperties = 4;

    // One conversion of the selection into `target`; false when refused or
    // unanswered.
    bool convert_(std::uint32_t target, std::string& out, std::uint32_t& type);
    bool readIncremental_(ReadProperty& live, std::string& out, std::uint32_t& type);
    // The least recently used property with no transfer running (any, when
    // all have one), deleted and marked used; null when none could be
    // interned.
    ReadProperty* takeProperty_();
    ReadProperty* readProperty_(std::uint32_t atom) noexcept;
    // The first event `wanted` accepts within kAnswerTimeoutMs; meanwhile
    // what owners write into the other read properties is drained and the
    // answers naming them are dropped. Null on time-out.
    XEventPtr await_(const ReadProperty& live, const std::function<bool(const void*)>& wanted);
    // An item an owner wrote into a property no read waits on: deleted, so
    // an INCR owner sends its next one; the zero-length end of a transfer
    // is the last.
    void drain_(ReadProperty& stale);

    XConnection& connection_;
    std::uint32_t selection_ = 0;
    // The cap of the read in progress, and whether it was passed.
    std::size_t readLimit_ = kMaxIncomingBytes;
    bool readTooLarge_ = false;
    std::uint32_t window_ = 0;
    bool owned_ = false;
    std::string text_;
    std::size_t chunk_ = 0;
    std::array<ReadProperty, kReadProperties> readProperties_{};
    std::uint64_t reads_ = 0;
    // INCR transfers in progress, keyed by requestor window and property.
    std::map<std::pair<std::uint32_t, std::uint32_t>, Outgoing> outgoing_;
};

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string sanitizeUtf8(const std::string& bytes);
// Latin-1 bytes as UTF-8.
std::string latin1ToUtf8(const std::string& bytes);
// UTF-8 as Latin-1, characters beyond U+00FF as '?'.
std::string utf8ToLatin1(const std::string& text);

}  // namespace ry::plat::gui
