// Reader of crash dumps (layout in core/platform/crash/CrashDumpFormat.h),
// for tests: parses every record type into plain values.
//
// A dump cut short is read up to its last whole record (`complete` false);
// unknown record types are kept raw and otherwise skipped. Pure code, no
// state; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CrashDumpInfo {
    std::int32_t signal = 0;
    std::int32_t siCode = 0;
    std::int32_t siErrno = 0;
    std::uint32_t exceptionCode = 0;
    std::uint64_t faultAddress = 0;
    std::uint64_t pc = 0;
    std::uint64_t sp = 0;
    std::uint32_t pid = 0;
    std::uint32_t threadId = 0;
    std::uint32_t senderPid = 0;
    std::uint32_t senderUid = 0;
    std::int64_t utcNanoseconds = 0;
    std::int32_t utcOffsetSeconds = 0;
    std::vector<std::uint64_t> frames;
    std::string appName;
    std::string timeText;
    std::string executable;
    std::string threadName;
};

struct CrashDumpModule {
    std::uint64_t loadBias = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string buildId;  // raw bytes
    std::string path;
};

struct CrashDumpThread {
    std::uint32_t threadId = 0;
    bool crashing = false;
    std::string name;
};

struct CrashDumpMemory {
    std::uint64_t address = 0;
    std::uint32_t flags = 0;
    std::string bytes;
};

struct CrashDumpRecordRaw {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint64_t address = 0;
    std::string payload;
};

struct CrashDump {
    std::uint32_t version = 0;
    std::uint32_t declaredRecords = 0;
    bool complete = false;  // the header's count matches the whole records read
    std::vector<CrashDumpRecordRaw> records;

    std::optional<CrashDumpInfo> info;
    std::vector<std::uint64_t> registers;  // 23 in gregset order when present
    std::uint32_t machine = 0;
    std::string fpArea;
    std::vector<CrashDumpMemory> memory;
    std::string maps;
    std::vector<CrashDumpModule> modules;
    std::vector<CrashDumpThread> threads;

    const CrashDumpMemory* stack() const;
};

// Parses `bytes`. On a bad magic, an unknown version, or a record whose
// payload cannot be decoded, answers nullopt and sets `error`.
std::optional<CrashDump> readCrashDump(std::string_view bytes, std::string* error = nullptr);
