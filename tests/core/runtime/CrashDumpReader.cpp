/*
 * Turns the bytes of a crash dump into plain values in two passes. The first checks the file
 * header and cuts the rest into raw records, stopping quietly at the first one that is not whole.
 * The second decodes the records by type, giving each structured payload its own bounds-checked
 * cursor. Truncation therefore still yields a dump, while a whole record with bad content fails
 * the entire read.
 */
#include "core/runtime/CrashDumpReader.h"

#include "core/platform/crash/CrashDumpFormat.h"

#include <cstring>

namespace fmt = ry::plat::crashdump;

namespace {

// Keeps pos_ at or below data_.size(), so the subtraction in the length checks cannot wrap. It
// only views the data, so the buffer must outlive it.
class Cursor {
public:
    explicit Cursor(std::string_view data) : data_(data) {}

    template <typename T>
    bool read(T& out)
    {
        if (data_.size() - pos_ < sizeof(T))
            return false;
        // Copied rather than cast, since pos_ may not be aligned for T; T must be trivially
        // copyable.
        std::memcpy(&out, data_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }

    bool bytes(std::size_t n, std::string& out)
    {
        if (data_.size() - pos_ < n)
            return false;
        out.assign(data_.data() + pos_, n);
        pos_ += n;
        return true;
    }

    // A 32-bit length, then that many bytes with no terminator. If the bytes run short, the length
    // has already been consumed.
    bool text(std::string& out)
    {
        std::uint32_t n = 0;
        return read(n) && bytes(n, out);
    }

    // Padding counts from the start of this cursor's data, so entries inside a payload align
    // relative to that payload. Missing padding is a failure, even after the last entry.
    bool skipTo8()
    {
        const std::size_t padded = static_cast<std::size_t>(fmt::paddedSize(pos_));
        if (padded > data_.size())
            return false;
        pos_ = padded;
        return true;
    }

    bool atEnd() const { return pos_ == data_.size(); }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

bool decodeInfo(const std::string& payload, CrashDumpInfo& info)
{
    Cursor c(payload);
    fmt::CrashInfoRecord r{};
    // The count is checked before it sets the end of the copy out of r.frames.
    if (!c.read(r) || r.frameCount > fmt::kMaxFrames)
        return false;
    info.signal = r.signal;
    info.siCode = r.siCode;
    info.siErrno = r.siErrno;
    info.exceptionCode = r.exceptionCode;
    info.faultAddress = r.faultAddress;
    info.pc = r.pc;
    info.sp = r.sp;
    info.pid = r.pid;
    info.threadId = r.threadId;
    info.senderPid = r.senderPid;
    info.senderUid = r.senderUid;
    info.utcNanoseconds = r.utcNanoseconds;
    info.utcOffsetSeconds = r.utcOffsetSeconds;
    info.frames.assign(r.frames, r.frames + r.frameCount);
    return c.text(info.appName) && c.text(info.timeText) && c.text(info.executable) && c.text(info.threadName);
}

bool decodeRegisters(const std::string& payload, CrashDump& dump)
{
    Cursor c(payload);
    fmt::RegistersRecord r{};
    // An fpSize of 0 is valid: bytes() then succeeds and leaves fpArea empty.
    if (!c.read(r) || r.registerCount != 23 || (r.fpSize != 0 && r.fpSize != 512))
        return false;
    dump.machine = r.machine;
    dump.registers.assign(r.registers, r.registers + 23);
    return c.bytes(r.fpSize, dump.fpArea);
}

bool decodeModules(const std::string& payload, CrashDump& dump)
{
    Cursor c(payload);
    // An empty payload succeeds with no modules. Each pass consumes at least one ModuleEntry or
    // returns, so the loop ends.
    while (!c.atEnd()) {
        fmt::ModuleEntry e{};
        CrashDumpModule m;
        if (!c.read(e) || !c.bytes(e.buildIdSize, m.buildId) || !c.bytes(e.pathSize, m.path) || !c.skipTo8())
            return false;
        m.loadBias = e.loadBias;
        m.start = e.start;
        m.end = e.end;
        dump.modules.push_back(std::move(m));
    }
    return true;
}

bool decodeThreads(const std::string& payload, CrashDump& dump)
{
    Cursor c(payload);
    while (!c.atEnd()) {
        fmt::ThreadEntry e{};
        CrashDumpThread t;
        if (!c.read(e) || !c.bytes(e.nameSize, t.name) || !c.skipTo8())
            return false;
        t.threadId = e.threadId;
        t.crashing = (e.flags & fmt::kThreadCrashing) != 0;
        dump.threads.push_back(std::move(t));
    }
    return true;
}

bool fail(std::string* error, const char* text)
{
    if (error != nullptr)
        *error = text;
    return false;
}

}  // namespace

const CrashDumpMemory* CrashDump::stack() const
{
    // The first flagged region wins. The pointer leads into the memory vector and dangles once
    // that reallocates or is destroyed.
    for (const CrashDumpMemory& m : memory) {
        if (m.flags & fmt::kMemoryStack)
            return &m;
    }
    return nullptr;
}

std::optional<CrashDump> readCrashDump(std::string_view bytes, std::string* error)
{
    Cursor c(bytes);
    fmt::FileHeader header{};
    if (!c.read(header) || std::memcmp(header.magic, fmt::kMagic, sizeof header.magic) != 0) {
        fail(error, "not a crash dump");
        return std::nullopt;
    }
    if (header.version != fmt::kVersion) {
        fail(error, "unknown dump version");
        return std::nullopt;
    }
    CrashDump dump;
    dump.version = header.version;
    dump.declaredRecords = header.recordCount;

    for (;;) {
        fmt::RecordHeader rh{};
        CrashDumpRecordRaw raw;
        // The size is compared before the cast, which could cut a large value where size_t is
        // narrower. A clean end of input also leaves the loop here, through the failed header
        // read.
        if (!c.read(rh) || rh.size > bytes.size() || !c.bytes(static_cast<std::size_t>(rh.size), raw.payload) ||
            !c.skipTo8())
            break;  // cut short: keep the whole records before
        raw.type = rh.type;
        raw.flags = rh.flags;
        raw.address = rh.address;
        dump.records.push_back(raw);
    }

    // Repeated records are accepted: memory, modules and threads accumulate, while info, registers
    // and maps keep the last one.
    for (const CrashDumpRecordRaw& r : dump.records) {
        bool ok = true;
        switch (r.type) {
        case fmt::CrashInfo:
            dump.info.emplace();
            ok = decodeInfo(r.payload, *dump.info);
            break;
        case fmt::Registers:
            ok = decodeRegisters(r.payload, dump);
            break;
        case fmt::Memory:
            dump.memory.push_back({r.address, r.flags, r.payload});
            break;
        case fmt::Maps:
            dump.maps = r.payload;
            break;
        case fmt::Modules:
            ok = decodeModules(r.payload, dump);
            break;
        case fmt::Threads:
            ok = decodeThreads(r.payload, dump);
            break;
        default:
            break;  // unknown: skipped
        }
        if (!ok) {
            fail(error, "malformed record");
            return std::nullopt;
        }
    }
    // With 5 records declared and the fifth cut off, 4 are stored and the dump is incomplete. A
    // declared count of 0 is never complete, and stray bytes too short for a record header also
    // clear the flag.
    dump.complete = header.recordCount != 0 && header.recordCount == dump.records.size() && c.atEnd();
    return dump;
}
