// The crash files, written from the signal handler: every text is formatted
// by hand into fixed buffers, memory is copied with process_vm_readv so an
// unreadable page gives an error instead of a second fault, and files are
// created through the crash folder's descriptor.
#include "core/platform/crash/CrashDumpFormat.h"
#include "core/platform/crash/CrashHandler.h"
#include "core/platform/crash/CrashText.h"
#include "core/platform/linux/crash/CrashState.h"
#include "core/platform/linux/handle/FdTransfer.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ry::plat {

namespace {

using crashstate::Snapshot;
namespace fmt = crashdump;

// Gives -1 when no snapshot or folder descriptor exists, or the name is null or empty; callers see
// that as an invalid CrashFile. The name is resolved against dirFd, so the folder's path is not
// walked again.
int openInFolder(const char* name) noexcept
{
    const Snapshot* snap = crashstate::snapshot();
    if (snap == nullptr || snap->dirFd < 0 || name == nullptr || name[0] == '\0')
        return -1;
    // O_NOFOLLOW makes a symbolic link at the name fail with ELOOP, the one error handled below.
    // O_TRUNC empties a regular file already there.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(snap->dirFd, name, kFlags, 0600);
    if (fd < 0 && errno == ELOOP) {
        // Something planted a link at our name: replace it, never follow it.
        ::unlinkat(snap->dirFd, name, 0);
        fd = ::openat(snap->dirFd, name, kFlags, 0600);
    }
    // The mode given to openat counts only for a newly created file and is cut by the umask; this
    // sets it for an existing file too.
    if (fd >= 0)
        ::fchmod(fd, 0600);
    return fd;
}

// Returns a pointer into `path`, not a copy. Without a slash that is the whole string; after a
// trailing slash it is the empty string.
const char* lastComponent(const char* path) noexcept
{
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/')
            name = p + 1;
    }
    return name;
}

// Returns the bytes copied. Zero covers both an error and nothing read, and a count below `size`
// tells the caller that readable memory ended there.
std::size_t readOwnMemoryPartial(void* out, std::uint64_t address, std::size_t size) noexcept
{
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Preallocated; only the first crashing thread gets here.
unsigned char g_copyBuffer[fmt::kMaxStackBytes];
// Takes one batch of directory entries in writeThreads; static, so 16 KiB do not come off the
// stack the handler runs on.
char g_dirBuffer[16384];

// One dump being written: counts records and patches sizes and the count.
class DumpWriter {
public:
    // The header goes out with a count of zero, so a dump cut off before the first end() reads as
    // holding no records.
    explicit DumpWriter(int fd) noexcept : fd_(fd)
    {
        fmt::FileHeader header{};
        std::memcpy(header.magic, fmt::kMagic, sizeof header.magic);
        header.version = fmt::kVersion;
        header.recordCount = 0;
        put(&header, sizeof header);
    }

    // Writes the record header with size 0 and remembers where it sits, for end() to patch. There
    // is one start and one payload counter, so records cannot nest: each begin() needs its end()
    // before the next.
    void begin(std::uint32_t type, std::uint32_t flags, std::uint64_t address) noexcept
    {
        recordStart_ = offset_;
        recordPayload_ = 0;
        fmt::RecordHeader rh{type, flags, address, 0};
        put(&rh, sizeof rh);
    }

    void payload(const void* data, std::size_t size) noexcept
    {
        put(data, size);
        recordPayload_ += size;
    }

    // Stored as a 32-bit length and then the characters, with no terminator: "ab" takes 4 + 2 = 6
    // bytes.
    void text(const char* s) noexcept
    {
        const std::uint32_t n = static_cast<std::uint32_t>(crashTextLength(s));
        payload(&n, sizeof n);
        payload(s, n);
    }

    // Pads between entries inside a record. These zeros count as payload, unlike the padding end()
    // adds. If paddedSize gives 16 for 13 bytes, three zeros follow. It must not ask for more than
    // the 8 bytes in `zeros`.
    void padTo8() noexcept
    {
        static const unsigned char zeros[8] = {};
        const std::uint64_t pad = fmt::paddedSize(recordPayload_) - recordPayload_;
        payload(zeros, pad);
    }

    std::uint64_t payloadSize() const noexcept { return recordPayload_; }

    // The header gets the size before padding, so a reader has to round it up to find the next
    // record. The padding goes through put(), which moves offset_ on but leaves the payload count
    // alone. The size is written ahead of the count, so a counted record has its final size.
    void end() noexcept
    {
        const std::uint64_t size = recordPayload_;
        static const unsigned char zeros[8] = {};
        put(zeros, fmt::paddedSize(size) - size);
        (void)detail::writeAll(fd_, &size, sizeof size, static_cast<std::int64_t>(recordStart_ + offsetof(fmt::RecordHeader, size)));
        ++count_;
        // The count only ever covers records that are completely on disk.
        (void)detail::writeAll(fd_, &count_, sizeof count_, static_cast<std::int64_t>(offsetof(fmt::FileHeader, recordCount)));
    }

    void whole(std::uint32_t type, std::uint32_t flags, std::uint64_t address, const void* data,
               std::size_t size) noexcept
    {
        begin(type, flags, address);
        payload(data, size);
        end();
    }

private:
    // offset_ moves only after a complete write, since begin() uses it as the place of the next
    // header. A size of 0 is skipped before `data` is looked at, so moduleStep may pass a null
    // build id.
    void put(const void* data, std::size_t size) noexcept
    {
        if (size > 0 && detail::writeAll(fd_, data, size) == 0)
            offset_ += size;
    }

    // Borrowed: the CrashFile in writeCrashDumpFile owns and closes it, so it must outlive the
    // writer.
    int fd_;
    std::uint64_t offset_ = 0;
    std::uint64_t recordStart_ = 0;
    // Bytes in the current record after its header; writeMaps also uses it to keep to its limit.
    std::uint64_t recordPayload_ = 0;
    std::uint32_t count_ = 0;
};

// A fixed block followed by four texts: application name, time, executable path, thread name. The
// texts carry no tags, so their order is all that tells them apart, and a missing snapshot gives
// empty texts instead of leaving them out.
void writeCrashInfo(DumpWriter& w, const CrashContext& ctx) noexcept
{
    fmt::CrashInfoRecord info{};
    info.signal = ctx.signal;
    info.siCode = ctx.siCode;
    info.siErrno = ctx.siErrno;
    info.exceptionCode = ctx.exceptionCode;
    info.faultAddress = ctx.faultAddress;
    info.pc = ctx.pc();
    info.sp = ctx.sp();
    info.pid = static_cast<std::uint32_t>(::getpid());
    info.threadId = ctx.threadId;
    info.senderPid = ctx.senderPid;
    info.senderUid = ctx.senderUid;
    info.utcNanoseconds = ctx.utcNanoseconds;
    info.utcOffsetSeconds = ctx.utcOffsetSeconds;
    info.frameCount = static_cast<std::uint32_t>(ctx.frameCount);
    for (int i = 0; i < ctx.frameCount && i < kCrashMaxFrames; ++i)
        info.frames[i] = ctx.frames[i];

    const Snapshot* snap = crashstate::snapshot();
    char time[32];
    // Division rounds towards zero, but a time before 1970 has to round down: -1500000000 ns gives
    // -1, the remainder is not zero, and the step below makes it -2. An exact -2000000000 stays
    // -2.
    std::int64_t seconds = ctx.utcNanoseconds / 1000000000LL;
    if (ctx.utcNanoseconds < 0 && ctx.utcNanoseconds % 1000000000LL != 0)
        --seconds;
    formatCrashTimeStamp(time, sizeof time, seconds, ctx.utcOffsetSeconds);
    char threadName[32] = {};
    ::prctl(PR_GET_NAME, threadName, 0, 0, 0);
    threadName[sizeof threadName - 1] = '\0';

    w.begin(fmt::CrashInfo, 0, 0);
    w.payload(&info, sizeof info);
    w.text(snap != nullptr ? snap->appName : "");
    w.text(time);
    w.text(snap != nullptr ? snap->exePath : "");
    w.text(threadName);
    w.end();
}

// fpSize tells a reader whether the floating-point area follows the fixed block; 0 means the
// record ends there.
void writeRegisters(DumpWriter& w, const CrashContext& ctx) noexcept
{
    fmt::RegistersRecord regs{};
    regs.machine = EM_X86_64;
    regs.registerCount = kCrashGeneralRegisterCount;
    for (int i = 0; i < kCrashGeneralRegisterCount; ++i)
        regs.registers[i] = ctx.registers[i];
    regs.fpSize = ctx.hasFpArea ? kCrashFpAreaSize : 0;
    w.begin(fmt::Registers, 0, 0);
    w.payload(&regs, sizeof regs);
    if (ctx.hasFpArea)
        w.payload(ctx.fpArea, kCrashFpAreaSize);
    w.end();
}

// The stack grows downwards on x86-64, so the frames in use lie at and above the stack pointer,
// and the copy runs upwards from it until memory ends or the buffer is full.
void writeStack(DumpWriter& w, const CrashContext& ctx) noexcept
{
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t start = ctx.sp();
    // After an overflow the stack pointer sits in the guard page: start at the
    // first readable page above it.
    std::size_t got = 0;
    // Each try reads only to the end of its page, so one unreadable page cannot spoil the next.
    // With 4096-byte pages and a start ending in 0x1234, the page ends at 0x2000 and 3532 bytes
    // are wanted; if that fails, start becomes the 0x2000 boundary. After 16 failures no stack
    // record is written.
    for (int tries = 0; tries < 16 && got == 0; ++tries) {
        const std::uint64_t pageEnd = (start & ~(page - 1)) + page;
        got = readOwnMemoryPartial(g_copyBuffer, start, static_cast<std::size_t>(pageEnd - start));
        if (got == 0)
            start = pageEnd;
    }
    if (got == 0)
        return;
    while (got < fmt::kMaxStackBytes) {
        // From here reads start on a page boundary; the last one is cut to the room left in the
        // buffer.
        const std::size_t want = static_cast<std::size_t>(
            fmt::kMaxStackBytes - got < page ? fmt::kMaxStackBytes - got : page);
        const std::size_t n = readOwnMemoryPartial(g_copyBuffer + got, start + got, want);
        got += n;
        // A short read means the top of the mapping was reached; what was copied so far is kept.
        if (n < want)
            break;
    }
    // `start` may lie above the stack pointer stored in the CrashInfo record, when unreadable
    // pages were skipped.
    w.whole(fmt::Memory, fmt::kMemoryStack, start, g_copyBuffer, got);
}

// Saves a window of memory around each register value that may be a pointer. Values pointing to
// unreadable memory leave no record, and two registers with the same value give two records.
void writeNearRegisters(DumpWriter& w, const CrashContext& ctx) noexcept
{
    // R8..R15, RDI, RSI, RBP, RBX, RDX, RAX, RCX, RSP, RIP.
    for (int i = 0; i <= 16; ++i) {
        const std::uint64_t value = ctx.registers[i];
        // Small values are far more often counts or flags than pointers, and Linux normally maps
        // nothing in the first 64 KiB. 65535 is skipped, 65536 is tried.
        if (value < 65536)
            continue;
        // Half of the window lies below the value, so fields in front of the address are caught as
        // well.
        const std::uint64_t start = value - fmt::kNearRegisterBytes / 2;
        const std::size_t got = readOwnMemoryPartial(g_copyBuffer, start, fmt::kNearRegisterBytes);
        if (got > 0)
            w.whole(fmt::Memory, fmt::kMemoryNearRegister, start, g_copyBuffer, got);
    }
}

// Copies the kernel's text as it is, up to kMaxMapsBytes, so a long map may end in the middle of a
// line.
void writeMaps(DumpWriter& w) noexcept
{
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    w.begin(fmt::Maps, 0, 0);
    while (w.payloadSize() < fmt::kMaxMapsBytes) {
        const std::size_t room = static_cast<std::size_t>(fmt::kMaxMapsBytes - w.payloadSize());
        // /proc hands out the map in pieces, so a short read is not the end; only 0 or an error
        // is. An interrupted read is tried again.
        const ssize_t n = ::read(fd, g_copyBuffer, room < sizeof g_copyBuffer ? room : sizeof g_copyBuffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        w.payload(g_copyBuffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    w.end();
}

// Uses getdents64 directly, because opendir would allocate memory, which a crashed heap may not
// survive.
void writeThreads(DumpWriter& w, const CrashContext& ctx) noexcept
{
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    w.begin(fmt::Threads, 0, 0);
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, g_dirBuffer, sizeof g_dirBuffer);
        if (n <= 0)
            break;
        for (long pos = 0; pos < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(g_dirBuffer + pos);
            // Moved on before the checks below, or the `continue` for "." would meet the same
            // entry for ever.
            pos += entry->d_reclen;
            std::uint32_t tid = 0;
            const char* p = entry->d_name;
            // Thread directories are named by number; this drops "." and "..".
            if (*p < '0' || *p > '9')
                continue;
            // Builds the number digit by digit: "417" goes 4, 41, 417.
            for (; *p >= '0' && *p <= '9'; ++p)
                tid = tid * 10 + static_cast<std::uint32_t>(*p - '0');

            char path[64];
            CrashText(path, sizeof path).text(entry->d_name).text("/comm");
            char name[64] = {};
            std::size_t nameSize = 0;
            // A thread may end between the listing and this open. Its entry is still written, with
            // an empty name.
            const int comm = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
            if (comm >= 0) {
                const ssize_t got = ::read(comm, name, sizeof name - 1);
                nameSize = got > 0 ? static_cast<std::size_t>(got) : 0;
                // The kernel ends the name with a newline: "worker" is read as 7 bytes and stored
                // as 6.
                if (nameSize > 0 && name[nameSize - 1] == '\n')
                    --nameSize;
                ::close(comm);
            }
            fmt::ThreadEntry te{tid, tid == ctx.threadId ? fmt::kThreadCrashing : 0u,
                                static_cast<std::uint32_t>(nameSize), 0};
            w.payload(&te, sizeof te);
            w.payload(name, nameSize);
            w.padTo8();
        }
    }
    ::close(dir);
    w.end();
}

// What moduleStep needs, carried through the single pointer dl_iterate_phdr passes on. It owns
// nothing.
struct ModuleWalk {
    DumpWriter* writer;
    const char* exePath;
};

// Called once per loaded object; appends one entry with its address range, build id and path to
// the Modules record already begun. Returning 0 lets the walk go on; any other value would stop
// it.
int moduleStep(dl_phdr_info* info, std::size_t, void* arg) noexcept
{
    auto* walk = static_cast<ModuleWalk*>(arg);
    // Opposite extremes, so the first PT_LOAD sets both. With a base of 0x400000 and segments at 0
    // (size 0x800) and 0x1000 (size 0x500), the range becomes 0x400000 to 0x401500.
    std::uint64_t low = ~std::uint64_t{0};
    std::uint64_t high = 0;
    const unsigned char* buildId = nullptr;
    std::uint32_t buildIdSize = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            const std::uint64_t a = info->dlpi_addr + ph.p_vaddr;
            if (a < low)
                low = a;
            if (a + ph.p_memsz > high)
                high = a + ph.p_memsz;
        } else if (ph.p_type == PT_NOTE && buildId == nullptr) {
            // Loaded notes are mapped memory of the object itself.
            const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
            const unsigned char* end = p + ph.p_memsz;
            while (p + sizeof(ElfW(Nhdr)) <= end) {
                const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
                const unsigned char* name = p + sizeof(ElfW(Nhdr));
                // Name and descriptor are each padded to 4 bytes, though the sizes in the note
                // leave the padding out: a name size of 5 takes 8.
                const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
                // A note claiming more than its segment holds ends the walk before its name or
                // descriptor is read.
                if (desc + note->n_descsz > end)
                    break;
                // The size of 4 counts the terminator, so the compare covers "GNU" and its zero
                // byte.
                if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                    buildId = desc;
                    buildIdSize = note->n_descsz;
                    break;
                }
                p = desc + ((note->n_descsz + 3) & ~3u);
            }
        }
    }
    // No PT_LOAD was seen, so there is no range to record.
    if (high == 0)
        return 0;
    // The loader reports the main program with an empty name; the path from the snapshot stands
    // in.
    const char* path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : walk->exePath;
    fmt::ModuleEntry entry{info->dlpi_addr, low, high, buildIdSize,
                           static_cast<std::uint32_t>(crashTextLength(path))};
    walk->writer->payload(&entry, sizeof entry);
    walk->writer->payload(buildId, buildIdSize);
    walk->writer->payload(path, entry.pathSize);
    walk->writer->padTo8();
    return 0;
}

}  // namespace

// --- CrashFile ---

CrashFile CrashFile::create(const char* name) noexcept { return CrashFile(openInFolder(name)); }

// The source gives up its descriptor, so only one of the two destructors closes it.
CrashFile::CrashFile(CrashFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

CrashFile::~CrashFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool CrashFile::write(const void* data, std::size_t size) noexcept { return fd_ >= 0 && detail::writeAll(fd_, data, size) == 0; }

bool CrashFile::write(const char* text) noexcept { return write(text, crashTextLength(text)); }

// --- Names and texts ---

const char* crashSnapshotAppName() noexcept
{
    const Snapshot* snap = crashstate::snapshot();
    return snap != nullptr ? snap->appName : "";
}

// Without a context the name uses the current time and the UTC offset held in the snapshot; with
// one, both come from the crash, so log and dump share a time stamp. Returns false, leaving
// `names` untouched, when there is no crash folder.
bool makeCrashFileNames(CrashFileNames& names, const CrashContext* context) noexcept
{
    const Snapshot* snap = crashstate::snapshot();
    if (snap == nullptr || snap->dirFd < 0)
        return false;
    std::int64_t ns = 0;
    std::int32_t offset = snap->utcOffsetSeconds;
    if (context != nullptr) {
        ns = context->utcNanoseconds;
        offset = context->utcOffsetSeconds;
    } else {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    }
    std::int64_t seconds = ns / 1000000000LL;
    if (ns < 0 && ns % 1000000000LL != 0)
        --seconds;
    formatCrashTimeStamp(names.time, sizeof names.time, seconds, offset);
    CrashText(names.logName, sizeof names.logName).text(snap->appName).text("_crash_").text(names.time).text(".log");
    CrashText(names.dumpName, sizeof names.dumpName).text(snap->appName).text("_crash_").text(names.time).text(".dmp");
    // The full paths are texts; the files themselves are opened by bare name through the folder's
    // descriptor.
    CrashText(names.logPath, sizeof names.logPath).text(snap->folder).ch('/').text(names.logName);
    CrashText(names.dumpPath, sizeof names.dumpPath).text(snap->folder).ch('/').text(names.dumpName);
    return true;
}

// A null context leaves out the two exception lines, so the header is then just the application
// name.
void writeCrashLogHeader(CrashFile& file, const char* appName, const CrashContext* context) noexcept
{
    if (!file.valid())
        return;
    char buffer[512];
    CrashText t(buffer, sizeof buffer);
    t.text(appName).text(" crash\n");
    if (context != nullptr) {
        t.text("Exception code: 0x").hex(context->exceptionCode, 8).ch('\n');
        // "0x%p" as the Windows runtime prints it: 16 upper-case digits.
        t.text("Exception address: 0x").hex(context->pc(), 16, true).ch('\n');
    }
    file.write(t.data(), t.size());
}

// Prints the addresses as captured, without the step back of one byte that writeSymbolFrame makes
// for its lookup. symbolizeCrashLog falls back to this when it cannot open the symbols.
void writeCrashAddressFrames(CrashFile& file, const CrashContext* context) noexcept
{
    if (!file.valid() || context == nullptr)
        return;
    file.write("\nStack trace:\n");
    char line[64];
    for (int i = 0; i < context->frameCount && i < kCrashMaxFrames; ++i) {
        CrashText t(line, sizeof line);
        t.text("  #").dec(static_cast<std::uint64_t>(i), 2).text("  0x").hex(context->frames[i]).ch('\n');
        file.write(t.data(), t.size());
    }
}

// Builds the record under a temporary name and renames it, so last_crash.txt is either the
// previous record or a complete new one.
void writeCrashRecordFile(const char* appName, const char* time, const char* logPath,
                          const char* dumpPath) noexcept
{
    const Snapshot* snap = crashstate::snapshot();
    if (snap == nullptr || snap->dirFd < 0)
        return;
    static constexpr char kTemp[] = "last_crash.txt.tmp";
    // Registered before the file exists, so the name to remove is known from the moment it can be
    // left behind.
    crashstate::setPendingTemp(kTemp);
    ::unlinkat(snap->dirFd, kTemp, 0);
    bool ok = false;
    {
        CrashFile file(CrashFile::create(kTemp));
        if (file.valid()) {
            ok = file.write("app=") && file.write(appName) && file.write("\n") && file.write("time=") &&
                 file.write(time) && file.write("\n");
            // Optional lines: a null or empty path leaves its line out. The first failed write
            // leaves `ok` false, and the unfinished file is then removed instead of renamed.
            if (ok && logPath != nullptr && logPath[0] != '\0')
                ok = file.write("log=") && file.write(logPath) && file.write("\n");
            if (ok && dumpPath != nullptr && dumpPath[0] != '\0')
                ok = file.write("dump=") && file.write(dumpPath) && file.write("\n");
        }
    }
    if (ok && ::renameat(snap->dirFd, kTemp, snap->dirFd, "last_crash.txt") == 0)
        crashstate::clearPendingTemp();
    else
        crashstate::removePendingTemp();
}

// Each record is finished before the next begins, so a fault part way leaves the earlier ones
// counted. The stack, register and map writers share g_copyBuffer and have to run one after
// another.
void writeCrashDumpFile(const char* dumpPath, const CrashContext& context) noexcept
{
    if (dumpPath == nullptr || dumpPath[0] == '\0')
        return;
    // Only the last component is used: "/x/a.dmp" creates "a.dmp" in the crash folder, whatever
    // directory the path names.
    CrashFile file(CrashFile::create(lastComponent(dumpPath)));
    if (!file.valid())
        return;
    DumpWriter w(file.descriptor());
    writeCrashInfo(w, context);
    writeRegisters(w, context);
    writeStack(w, context);
    writeNearRegisters(w, context);
    writeMaps(w);
    writeThreads(w, context);

    // Last: dl_iterate_phdr takes the loader's lock, which a crash inside the
    // loader may hold for ever; everything before is already on disk.
    const Snapshot* snap = crashstate::snapshot();
    ModuleWalk walk{&w, snap != nullptr ? snap->exePath : ""};
    // If the walk below never returns, this header stays on disk with size 0, but the file's count
    // does not include it.
    w.begin(fmt::Modules, 0, 0);
    ::dl_iterate_phdr(moduleStep, &walk);
    w.end();
}

}  // namespace ry::plat
