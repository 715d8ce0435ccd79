// The symbolising step: the only part of the crash path that allocates. It
// runs after the address-only log, the record and the dump are on disk, under
// the handler's time limit, and a fault inside it jumps back here so the
// address-only log stands.
#include "core/platform/crash/CrashHandler.h"
#include "core/platform/crash/CrashText.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/linux/crash/CrashState.h"

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <unistd.h>

namespace ry::plat {

namespace {

using crashstate::Snapshot;

// Local debug files only: the module itself, then /usr/lib/debug by build-id.
// The standard finder would ask a debuginfod server over the network when
// DEBUGINFOD_URLS is set, from inside a crashing process.
char g_debugPath[] = "/usr/lib/debug";
char* g_debugPathPtr = g_debugPath;

const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    dwfl_build_id_find_debuginfo,
    dwfl_offline_section_address,
    &g_debugPathPtr,
};

// Opens the symbol context for this process; on failure sets `error` to the
// failing step's errno.
Dwfl* openSymbols(int& error) noexcept
{
    if (const int forced = crashstate::failSymbolSetup.load(); forced != 0) {
        error = forced;
        return nullptr;
    }
    Dwfl* dwfl = dwfl_begin(&kCallbacks);
    if (dwfl == nullptr) {
        error = errno != 0 ? errno : ENOMEM;
        return nullptr;
    }
    errno = 0;
    const int r = dwfl_linux_proc_report(dwfl, ::getpid());
    if (r != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
        error = r > 0 ? r : (errno != 0 ? errno : EINVAL);
        dwfl_end(dwfl);
        return nullptr;
    }
    return dwfl;
}

// The source line at `address` in `module`. The module's address index
// (.debug_aranges) finds its unit quickest, but some compilers write none
// (clang by default), and this libdw then finds nothing: those units are
// searched one by one.
bool sourceLine(Dwfl_Module* module, std::uint64_t address, const char*& file, int& line) noexcept
{
    if (Dwfl_Line* source = dwfl_module_getsrc(module, address); source != nullptr) {
        file = dwfl_lineinfo(source, nullptr, &line, nullptr, nullptr, nullptr);
        return true;
    }
    Dwarf_Addr bias = 0;
    for (Dwarf_Die* unit = dwfl_module_nextcu(module, nullptr, &bias); unit != nullptr;
         unit = dwfl_module_nextcu(module, unit, &bias)) {
        if (dwarf_haspc(unit, address - bias) != 1)
            continue;
        Dwarf_Line* source = dwarf_getsrc_die(unit, address - bias);
        if (source == nullptr || dwarf_lineno(source, &line) != 0)
            return false;
        file = dwarf_linesrc(source, nullptr, nullptr);
        return true;
    }
    return false;
}

void writeSymbolFrame(int fd, Dwfl* dwfl, int index, std::uint64_t address) noexcept
{
    // Return addresses point after the call; the call itself is one byte back.
    const std::uint64_t lookup = index > 0 && address > 0 ? address - 1 : address;
    const char* name = nullptr;
    GElf_Off offset = 0;
    GElf_Sym symbol {};
    Dwfl_Module* module = address != 0 ? dwfl_addrmodule(dwfl, lookup) : nullptr;
    if (module != nullptr)
        name = dwfl_module_addrinfo(module, lookup, &offset, &symbol, nullptr, nullptr, nullptr);

    char buffer[4096];
    CrashText t(buffer, sizeof buffer);
    t.text("  #").dec(static_cast<std::uint64_t>(index), 2).text("  ");
    if (name == nullptr) {
        t.text("0x").hex(address).ch('\n');
    } else {
        int status = -1;
        char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        t.text(status == 0 && demangled != nullptr ? demangled : name);
        std::free(demangled);
        const std::uint64_t displacement = offset + (address - lookup);
        t.text(" + 0x").hex(displacement).text("  (");
        int line = 0;
        const char* file = nullptr;
        if (sourceLine(module, lookup, file, line)) {
            t.text(file != nullptr ? file : "?").ch(':').dec(static_cast<std::uint64_t>(line < 0 ? 0 : line));
        } else {
            t.text("0x").hex(address);
        }
        t.text(")\n");
    }
    if (t.truncated() && t.size() > 0)
        buffer[t.size() - 1] = '\n';
    (void)::write(fd, t.data(), t.size());
}

// Kept outside the step's frame: siglongjmp may leave it at any value.
int g_tempFd = -1;
Dwfl* g_dwfl = nullptr;

}  // namespace

void symbolizeCrashLog(const CrashFileNames& names, const CrashContext& context) noexcept
{
    const Snapshot* snap = crashstate::snapshot();
    if (snap == nullptr || snap->dirFd < 0 || names.logName[0] == '\0')
        return;
    static char tempName[sizeof names.logName + 8];
    CrashText(tempName, sizeof tempName).text(names.logName).text(".tmp");

    if (sigsetjmp(crashstate::symbolizeJump, 1) != 0) {
        // A fault inside the step: drop the half-written file, keep the
        // address-only log. The symbol context is abandoned as it stands.
        crashstate::inSymbolize.store(false);
        if (g_tempFd >= 0)
            ::close(g_tempFd);
        g_tempFd = -1;
        crashstate::removePendingTemp();
        return;
    }
    crashstate::inSymbolize.store(true);
    if (auto hook = crashstate::symbolizeHook.load())
        hook();

    crashstate::setPendingTemp(tempName);
    ::unlinkat(snap->dirFd, tempName, 0);
    {
        CrashFile file(CrashFile::create(tempName));
        if (!file.valid()) {
            crashstate::inSymbolize.store(false);
            crashstate::removePendingTemp();
            return;
        }
        writeCrashLogHeader(file, snap->appName, &context);
        g_tempFd = file.descriptor();
        int error = 0;
        g_dwfl = openSymbols(error);
        if (g_dwfl == nullptr) {
            char line[64];
            CrashText t(line, sizeof line);
            t.text("SymInitialize failed: ").dec(static_cast<std::uint64_t>(systemErrorNumber(error))).ch('\n');
            file.write(t.data(), t.size());
            writeCrashAddressFrames(file, &context);
        } else {
            file.write("\nStack trace:\n");
            for (int i = 0; i < context.frameCount && i < kCrashMaxFrames; ++i)
                writeSymbolFrame(g_tempFd, g_dwfl, i, context.frames[i]);
            dwfl_end(g_dwfl);
            g_dwfl = nullptr;
        }
        g_tempFd = -1;
    }
    crashstate::inSymbolize.store(false);
    if (::renameat(snap->dirFd, tempName, snap->dirFd, names.logName) == 0)
        crashstate::clearPendingTemp();
    else
        crashstate::removePendingTemp();
}

}  // namespace ry::plat
