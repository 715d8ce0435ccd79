/*
 * Owns and reads one X selection as UTF-8 text through an unmapped window of its own. setText
 * claims the selection, after which handleEvent answers other clients' requests, whole or in
 * chunks by the INCR protocol. text answers from the own copy while owned; otherwise it asks the
 * owner and blocks in await_ until the answer comes or time runs out. Reads take turns on several
 * properties, so what a slow owner writes for an abandoned read is told apart and drained, by
 * await_ during a later read and by handleEvent between reads.
 */
#include "core/platform/gui/XClipboard.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace ry::plat::gui {

namespace {

// A requestor that never deletes its chunks must not pin texts for ever:
// the oldest transfers are dropped past this many.
constexpr std::size_t kMaxOutgoingTransfers = 8;
constexpr std::size_t kMaxChunkBytes = 256 * 1024;

// Picks the shortest form by range and does not check `cp`; callers pass decoded or fixed values.
// U+20AC takes the third branch: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, which gives E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The code point at `i` and its length; length 0 for an invalid sequence
// (overlong forms, surrogates and values past U+10FFFF included).
std::uint32_t decodeUtf8(const std::string& s, std::size_t i, std::size_t& length)
{
    const auto byte = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    length = 0;
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    // The lead byte gives the length, its payload bits and the smallest value that needs this
    // length. The minimum is what exposes overlong forms: C0 80 decodes to 0, below 0x80, and is
    // refused.
    std::size_t n = 0;
    std::uint32_t cp = 0;
    std::uint32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
        minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
        minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        cp = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // Checked before the loop, so a sequence cut off by the end of the string is invalid and
    // nothing past the end is read.
    if (i + n > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    // Set only once everything has passed; each earlier return leaves 0, the callers' sign of an
    // invalid sequence, since the returned 0 alone could also be a real NUL.
    length = n;
    return cp;
}

std::string propertyBytes(xcb_get_property_reply_t* reply)
{
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
    return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
}

}  // namespace

// Each byte that starts no valid sequence becomes one U+FFFD and the scan resumes at the next
// byte, so a cut-off E2 82 gives two of them. The result can be longer than the input, as one bad
// byte turns into three.
std::string sanitizeUtf8(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = 0;
        const std::uint32_t cp = decodeUtf8(bytes, i, length);
        if (length == 0) {
            appendUtf8(out, 0xFFFD);
            ++i;
        } else {
            appendUtf8(out, cp);
            i += length;
        }
    }
    return out;
}

std::string latin1ToUtf8(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Latin-1 bytes equal their code points. The cast matters where char is signed: without it
        // 0xE9 would widen to a huge value instead of U+00E9 (C3 A9).
        appendUtf8(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string utf8ToLatin1(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        const std::uint32_t cp = decodeUtf8(text, i, length);
        // Lossy by design of the target: a character above U+00FF becomes one '?', and so does
        // each invalid byte.
        out += length != 0 && cp <= 0xFF ? static_cast<char>(cp) : '?';
        i += length != 0 ? length : 1;
    }
    return out;
}

// A `selection` of 0 means the CLIPBOARD atom. The window is never mapped; it exists to own the
// selection, to receive the properties owners write and, through its property-change mask, to
// report each write.
XClipboard::XClipboard(XConnection& connection, std::uint32_t selection)
    : connection_(connection), selection_(selection != 0 ? selection : connection.atom(Atom::Clipboard))
{
    xcb_connection_t* c = connection_.raw();
    window_ = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, 0, window_, connection_.root(), -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    // Requests carry at most this many 4-byte units; a chunk leaves room
    // for the request's own header.
    const std::size_t maxRequestBytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4;
    // The test against 1024 keeps the unsigned subtraction from wrapping. A limit of 65535 units
    // is 262140 bytes, which gives chunks of 261116; a larger limit is capped at 262144.
    chunk_ = std::min(kMaxChunkBytes, maxRequestBytes > 1024 ? maxRequestBytes - 1024 : std::size_t(1024));
}

XClipboard::~XClipboard()
{
    // The server drops the ownership of a selection together with its owner window, so nothing has
    // to be released first. The connection must still be open here.
    xcb_destroy_window(connection_.raw(), window_);
}

void XClipboard::setText(const std::string& text)
{
    xcb_connection_t* c = connection_.raw();
    const std::uint32_t clipboard = selection_;
    text_ = text;
    xcb_set_selection_owner(c, window_, clipboard, XCB_CURRENT_TIME);
    // The server may refuse (an owner with a later time stamp): ask.
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
    owned_ = reply != nullptr && reply->owner == window_;
    std::free(reply);
    // Without ownership no request will come for the text, and text() must ask the real owner, so
    // the copy is dropped.
    if (!owned_) {
        text_.clear();
    }
}

std::string XClipboard::text(std::size_t maxBytes, bool* tooLarge)
{
    if (tooLarge != nullptr) {
        *tooLarge = false;
    }
    // Answered from the copy without the server. Asking would mean waiting for an answer that this
    // object itself has to give from handleEvent.
    if (owned_) {
        if (text_.size() > maxBytes) {
            if (tooLarge != nullptr) {
                *tooLarge = true;
            }
            return std::string();
        }
        return text_;
    }
    // The limit and the flag are members because convert_ and readIncremental_ below use them;
    // both are put back before returning, so one call's limit does not carry over to the next.
    readLimit_ = maxBytes;
    readTooLarge_ = false;
    std::string result = readSelection_();
    // Too large means no text at all, not a truncated one.
    if (readTooLarge_) {
        result.clear();
    }
    if (tooLarge != nullptr) {
        *tooLarge = readTooLarge_;
    }
    readLimit_ = kMaxIncomingBytes;
    readTooLarge_ = false;
    return result;
}

std::string XClipboard::readSelection_()
{
    std::string bytes;
    std::uint32_t type = 0;
    if (convert_(connection_.atom(Atom::Utf8String), bytes, type)) {
        // The reply's type decides the decoding, not the target asked for, since an owner may
        // answer a UTF8_STRING request with STRING.
        return type == connection_.atom(Atom::String) ? latin1ToUtf8(bytes) : sanitizeUtf8(bytes);
    }
    // Only a refusal tries the older target; a silent owner already used
    // the whole wait.
    if (type == XCB_ATOM_NONE && convert_(connection_.atom(Atom::String), bytes, type)) {
        return type == connection_.atom(Atom::String) ? latin1ToUtf8(bytes) : sanitizeUtf8(bytes);
    }
    return std::string();
}

// Chooses the property for the next read: one without an unfinished transfer first, and among
// equals the one used longest ago, which gives late answers the most time to arrive. With idle
// slots last used at 5 and 3 and a transferring one at 1, the slot used at 3 wins. Null when no
// atom could be had.
XClipboard::ReadProperty* XClipboard::takeProperty_()
{
    ReadProperty* pick = nullptr;
    for (std::size_t i = 0; i < readProperties_.size(); ++i) {
        ReadProperty& p = readProperties_[i];
        if (p.atom == 0) {
            // Interned at the first read that needs it: one round trip each.
            p.atom = i == 0 ? connection_.atom(Atom::RyClipboardProperty)
                            : connection_.internAtom("RY_CLIPBOARD_" + std::to_string(i));
            if (p.atom == 0) {
                continue;
            }
        }
        const bool better = pick == nullptr || (pick->transferring && !p.transferring) ||
                            (pick->transferring == p.transferring && p.lastUsed < pick->lastUsed);
        if (better) {
            pick = &p;
        }
    }
    if (pick != nullptr) {
        pick->lastUsed = ++reads_;
        pick->transferring = false;
        // Removes leftovers of an earlier read, so that what is found there later was written
        // after this point.
        xcb_delete_property(connection_.raw(), window_, pick->atom);
    }
    return pick;
}

// An atom of 0 marks a slot not yet interned; skipping those keeps a notify with property None
// from matching one.
XClipboard::ReadProperty* XClipboard::readProperty_(std::uint32_t atom) noexcept
{
    for (ReadProperty& p : readProperties_) {
        if (p.atom != 0 && p.atom == atom) {
            return &p;
        }
    }
    return nullptr;
}

// Waits for an event that `wanted` accepts while clearing away events of abandoned reads. Null
// when the time runs out or the connection yields no event. `live` is the property of the running
// read, whose events are not treated as stale.
XEventPtr XClipboard::await_(const ReadProperty& live, const std::function<bool(const void*)>& wanted)
{
    const std::uint32_t clipboard = selection_;
    // An event for another read property: a stale answer (dropped, its
    // items come as property changes) or an item written into it.
    const auto stale = [this, &live, clipboard](const void* raw) {
        const auto* e = static_cast<const xcb_generic_event_t*>(raw);
        // The top bit marks events sent by another client with SendEvent, which is how a
        // SelectionNotify arrives; it is masked off before the kind is compared.
        const int kind = e->response_type & 0x7f;
        if (kind == XCB_SELECTION_NOTIFY) {
            const auto* n = static_cast<const xcb_selection_notify_event_t*>(raw);
            return n->requestor == window_ && n->selection == clipboard && n->property != live.atom &&
                   readProperty_(n->property) != nullptr;
        }
        if (kind == XCB_PROPERTY_NOTIFY) {
            const auto* p = static_cast<const xcb_property_notify_event_t*>(raw);
            return p->window == window_ && p->state == XCB_PROPERTY_NEW_VALUE && p->atom != live.atom &&
                   readProperty_(p->atom) != nullptr;
        }
        return false;
    };
    // One deadline for the whole call, so a stream of stale events cannot prolong the wait. Each
    // chunk of an incremental read calls this anew and gets the full time again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return nullptr;
        }
        XEventPtr event = connection_.waitForEvent(
            [&wanted, &stale](const void* raw) { return wanted(raw) || stale(raw); }, static_cast<int>(left.count()));
        if (event == nullptr || wanted(event.get())) {
            return event;
        }
        const auto* e = static_cast<const xcb_generic_event_t*>(event.get());
        if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            // The pointer is not null here: an event that is not wanted was let through by
            // `stale`, which has already found its property.
            drain_(*readProperty_(static_cast<const xcb_property_notify_event_t*>(event.get())->atom));
        }
    }
}

// Takes one item an owner wrote for an abandoned read. Deleting it makes an INCR owner send its
// next chunk, so repeated calls walk the transfer to its zero-length end, after which the property
// counts as idle again.
void XClipboard::drain_(ReadProperty& stale)
{
    xcb_connection_t* c = connection_.raw();
    // Length 0 with delete: only a zero-length item goes at once, and the
    // reply tells the item's type and size without its bytes.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 1, window_, stale.atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    if (reply == nullptr) {
        return;
    }
    const std::uint32_t itemType = reply->type;
    const std::uint32_t size = reply->bytes_after;
    std::free(reply);
    if (itemType == XCB_ATOM_NONE) {
        return;  // already deleted
    }
    if (itemType == connection_.atom(Atom::Incr)) {
        stale.transferring = true;
    } else if (size == 0) {
        stale.transferring = false;  // the end of a transfer, or an empty text
    }
    // The request above has already deleted an empty item. Deleting again could remove one the
    // owner has written since.
    if (size != 0) {
        xcb_delete_property(c, window_, stale.atom);
    }
}

// Asks the owner for one target. On success `out` holds the raw bytes and `type` their encoding;
// on failure `type` is XCB_ATOM_NONE only when the owner refused, which is what lets
// readSelection_ try the older target.
bool XClipboard::convert_(std::uint32_t target, std::string& out, std::uint32_t& type)
{
    xcb_connection_t* c = connection_.raw();
    const std::uint32_t clipboard = selection_;
    type = 1;  // "no answer": not XCB_ATOM_NONE
    out.clear();
    ReadProperty* const live = takeProperty_();
    if (live == nullptr) {
        return false;
    }
    const std::uint32_t property = live->atom;
    xcb_convert_selection(c, window_, clipboard, target, property, XCB_CURRENT_TIME);
    // An answer names this read's property; a refusal names none, only the
    // target tells it.
    const XEventPtr answer = await_(*live, [this, clipboard, property, target](const void* raw) {
        const auto* e = static_cast<const xcb_generic_event_t*>(raw);
        if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
            return false;
        }
        const auto* n = static_cast<const xcb_selection_notify_event_t*>(raw);
        return n->requestor == window_ && n->selection == clipboard &&
               (n->property == property || (n->property == XCB_ATOM_NONE && n->target == target));
    });
    if (answer == nullptr) {
        return false;
    }
    const auto* notify = static_cast<const xcb_selection_notify_event_t*>(answer.get());
    if (notify->property == XCB_ATOM_NONE) {
        type = XCB_ATOM_NONE;
        return false;
    }
    // One byte past the limit tells a too large text from one at the limit.
    const std::uint32_t longs = static_cast<std::uint32_t>(std::min<std::size_t>(readLimit_ / 4 + 1, UINT32_MAX));
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, longs), nullptr);
    if (reply == nullptr) {
        return false;
    }
    const std::uint32_t gotType = reply->type;
    const bool complete = reply->bytes_after == 0;
    const bool bytes = reply->format == 8;
    std::string value = bytes ? propertyBytes(reply) : std::string();
    std::uint32_t lowerBound = 0;
    if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        std::memcpy(&lowerBound, xcb_get_property_value(reply), sizeof lowerBound);
    }
    std::free(reply);
    if (!complete) {
        // Only a read to the end deletes the property.
        xcb_delete_property(c, window_, property);
    }
    if (gotType == connection_.atom(Atom::Incr)) {
        // Reading the INCR item deleted it, which started the transfer:
        // whatever ends this read early, the rest is drained.
        live->transferring = true;
        // The owner states a lower bound of the size: one above the cap is
        // refused before anything is transferred.
        if (lowerBound > readLimit_) {
            readTooLarge_ = true;
            // `transferring` stays true on this and the next failure, so takeProperty_ avoids the
            // property while others are idle and drain_ can finish the transfer.
            return false;
        }
        if (!readIncremental_(*live, out, type)) {
            out.clear();
            return false;
        }
        live->transferring = false;
        return true;
    }
    // Reached for direct answers only. Bytes left on the server and a value past the limit both
    // mean too large; a limit of 10 can fetch 12 complete bytes, which the second test catches.
    if (bytes && (!complete || value.size() > readLimit_)) {
        readTooLarge_ = true;
        return false;
    }
    if (!bytes ||
        (gotType != connection_.atom(Atom::Utf8String) && gotType != connection_.atom(Atom::String))) {
        return false;
    }
    type = gotType;
    out = std::move(value);
    return true;
}

// Collects the chunks of an INCR transfer into `out` until the owner writes a zero-length item.
// False on timeout, a foreign type or a text past the limit; the caller then discards what was
// gathered.
bool XClipboard::readIncremental_(ReadProperty& live, std::string& out, std::uint32_t& type)
{
    xcb_connection_t* c = connection_.raw();
    const std::uint32_t property = live.atom;
    for (;;) {
        // The deletion of the previous item asked for this chunk.
        const XEventPtr next = await_(live, [this, property](const void* raw) {
            const auto* e = static_cast<const xcb_generic_event_t*>(raw);
            if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
                return false;
            }
            const auto* p = static_cast<const xcb_property_notify_event_t*>(raw);
            return p->window == window_ && p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE;
        });
        if (next == nullptr) {
            return false;
        }
        // Asks only for what the limit still allows, plus up to 4 bytes to notice an excess: with
        // a limit of 100 and 40 bytes gathered, 60 / 4 + 1 = 16 units, or 64 bytes. The inner min
        // keeps the subtraction from going below zero.
        const std::uint32_t longs =
            static_cast<std::uint32_t>(std::min<std::size_t>((readLimit_ - std::min(readLimit_, out.size())) / 4 + 1, UINT32_MAX));
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, longs), nullptr);
        if (reply == nullptr) {
            return false;
        }
        const bool empty = xcb_get_property_value_length(reply) == 0;
        const bool text = reply->type == connection_.atom(Atom::Utf8String) || reply->type == connection_.atom(Atom::String);
        const bool ok = empty || (reply->format == 8 && text);
        // The closing item is empty and its type says nothing about the text, so the type of the
        // last chunk with content is kept.
        if (!empty) {
            type = reply->type;
        }
        const bool complete = reply->bytes_after == 0;
        const std::string chunk = propertyBytes(reply);
        std::free(reply);
        if (!complete) {
            // Left unread: deleting it lets the owner go on to its end.
            xcb_delete_property(c, window_, property);
        }
        if (ok && (!complete || out.size() + chunk.size() > readLimit_)) {
            readTooLarge_ = true;
            return false;
        }
        if (!ok) {
            return false;
        }
        if (chunk.empty()) {
            return true;
        }
        // Chunks are joined raw and decoded only by readSelection_, so a character split between
        // two chunks survives.
        out += chunk;
    }
}

// True when the event concerned this clipboard's window or one of its running transfers, false
// when it is for someone else. An owner has to pass events here for its text to be pasted
// elsewhere.
bool XClipboard::handleEvent(const void* raw)
{
    const auto* e = static_cast<const xcb_generic_event_t*>(raw);
    switch (e->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST: {
        const auto* r = static_cast<const xcb_selection_request_event_t*>(raw);
        if (r->owner != window_) {
            return false;
        }
        serveRequest_(raw);
        return true;
    }
    case XCB_SELECTION_CLEAR: {
        const auto* r = static_cast<const xcb_selection_clear_event_t*>(raw);
        if (r->owner != window_) {
            return false;
        }
        // Another client has taken the selection, so from now on text() asks that client.
        if (r->selection == selection_) {
            owned_ = false;
            text_.clear();
        }
        return true;
    }
    case XCB_SELECTION_NOTIFY: {
        // A late answer to a read that gave up: what it wrote into a read
        // property is drained as its property changes come in.
        const auto* n = static_cast<const xcb_selection_notify_event_t*>(raw);
        if (n->requestor != window_) {
            return false;
        }
        if (n->property != XCB_ATOM_NONE && readProperty_(n->property) == nullptr) {
            xcb_delete_property(connection_.raw(), window_, n->property);
        }
        return true;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto* p = static_cast<const xcb_property_notify_event_t*>(raw);
        if (p->window == window_) {
            // No read waits here: whatever an owner writes is stale.
            ReadProperty* stale = readProperty_(p->atom);
            if (stale != nullptr && p->state == XCB_PROPERTY_NEW_VALUE) {
                drain_(*stale);
            }
            return true;
        }
        // Past this point the window is another client's: one being sent a text in chunks, looked
        // up by window and property together.
        const auto it = outgoing_.find({p->window, p->atom});
        if (it == outgoing_.end()) {
            return false;
        }
        // The requestor's deletion asks for the next chunk. The new-value events are echoes of the
        // chunks written here and must not advance the transfer.
        if (p->state == XCB_PROPERTY_DELETE) {
            continueOutgoing_(p->window, p->atom);
        }
        return true;
    }
    default: return false;
    }
}

// Answers one request: the list of targets, the text in UTF-8 or Latin-1, or a refusal. A notify
// goes out in each case, so that the requestor does not wait in vain.
void XClipboard::serveRequest_(const void* raw)
{
    xcb_connection_t* c = connection_.raw();
    const auto* r = static_cast<const xcb_selection_request_event_t*>(raw);
    // An obsolete requestor names no property: the target is used.
    const std::uint32_t property = r->property != XCB_ATOM_NONE ? r->property : r->target;
    const std::uint32_t utf8 = connection_.atom(Atom::Utf8String);
    const std::uint32_t latin1 = connection_.atom(Atom::String);
    bool served = false;
    if (owned_ && r->selection == selection_) {
        if (r->target == connection_.atom(Atom::Targets)) {
            const std::uint32_t targets[3] = {connection_.atom(Atom::Targets), utf8, latin1};
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_ATOM, 32, 3, targets);
            served = true;
        } else if (r->target == utf8 || r->target == latin1) {
            // A copy of its own, so a transfer in progress keeps its text when setText or the loss
            // of the selection changes text_.
            std::string data = r->target == utf8 ? text_ : utf8ToLatin1(text_);
            if (data.size() > chunk_) {
                const std::uint32_t size = static_cast<std::uint32_t>(data.size());
                // Deletions of the requestor's property ask for each chunk.
                const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                // Selected before the INCR item is written; otherwise the requestor's deletion of
                // it, the signal for the first chunk, could go unnoticed.
                xcb_change_window_attributes(c, r->requestor, XCB_CW_EVENT_MASK, &mask);
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, connection_.atom(Atom::Incr),
                                    32, 1, &size);
                if (outgoing_.size() >= kMaxOutgoingTransfers) {
                    outgoing_.erase(outgoing_.begin());
                }
                outgoing_[{r->requestor, property}] = Outgoing{std::move(data), r->target, 0};
            } else {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, r->target, 8,
                                    static_cast<std::uint32_t>(data.size()), data.data());
            }
            served = true;
        }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = r->time;
    notify.requestor = r->requestor;
    notify.selection = r->selection;
    notify.target = r->target;
    // XCB_ATOM_NONE here is the refusal. The notify follows the property write, so the data is in
    // place when the requestor hears of it.
    notify.property = served ? property : static_cast<std::uint32_t>(XCB_ATOM_NONE);
    xcb_send_event(c, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
}

// Writes the next chunk; the entry must exist, as handleEvent has checked. With a chunk size of
// 262144, a text of 600000 bytes goes out as 262144, 262144, 75712 and then 0 bytes, each after
// one deletion.
void XClipboard::continueOutgoing_(std::uint32_t requestor, std::uint32_t property)
{
    const auto it = outgoing_.find({requestor, property});
    Outgoing& transfer = it->second;
    const std::size_t length = std::min(chunk_, transfer.data.size() - transfer.offset);
    xcb_change_property(connection_.raw(), XCB_PROP_MODE_REPLACE, requestor, property, transfer.type, 8,
                        static_cast<std::uint32_t>(length), transfer.data.data() + transfer.offset);
    transfer.offset += length;
    // The zero-length item that ends the transfer has just gone out.
    if (length == 0) {
        const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(connection_.raw(), requestor, XCB_CW_EVENT_MASK, &none);
        // Comes last, because `transfer` refers into the entry and dangles once it is erased.
        outgoing_.erase(it);
    }
}

}  // namespace ry::plat::gui
