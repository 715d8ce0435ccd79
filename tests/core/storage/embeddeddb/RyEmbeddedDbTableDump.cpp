// Writes tables through the store's writer and dumps tables through its
// reader, for the independent python reference of the table format
// (tests/peers/embeddeddb_tables.py).
//
//   ry_embeddeddb_table_dump write <jobs.json> <root>
//     jobs.json: [{"file", "kind", "minSequence", "maxSequence",
//     "recordCount", "indexName" (hex), "entries": [[key hex, sequence,
//     type, value hex], ...]}, ...]; each table goes to <root>/tables/<file>.
//     Prints one line per job: "ok" or "<code> <message>".
//   ry_embeddeddb_table_dump dump <root> <file>...
//     Prints one JSON object per table and line: the header values, the
//     keys, the blocks, the bloom filter and the entries (bytes as hex), or
//     {"ok": false, "code": ..., "message": ...}.
//   ry_embeddeddb_table_dump records
//     Reads one hex record encoding per line from stdin and prints, per
//     line, "ok <hex of the decoded record encoded again>" or "fail".
// Exit 0 when the arguments could be used, 2 otherwise.
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/storage/embeddeddb/RyEmbeddedDbRecord.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTestAccess.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

using namespace ryEmbeddedDbDetail;

namespace {

// Turns two hex digits into one byte. The loop needs a full pair, so a last unpaired character is
// dropped, which also covers a carriage return left at the end of a line. A pair that does not
// start like a number makes std::stoi throw, and nothing here catches that.
RyByteArray fromHex(const RyString& hex)
{
    RyByteArray out;
    // Keeps the result of an empty hex string an empty array instead of a null one.
    out.ensureNotNull_();
    const std::string& text = hex.toStdString();
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.append(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const char* data, std::uint64_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::uint64_t i = 0; i < size; ++i) {
        // Without the unsigned cast, a byte of 0x80 or more could be negative and index in front
        // of the digits. 0xAB gives 10 and 11, so "ab".
        const auto byte = static_cast<unsigned char>(data[i]);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

std::string toHex(const RyByteArray& bytes)
{
    return toHex(bytes.data(), bytes.size());
}

// Makes a JSON string that stays on one line: quotes and backslashes are escaped, and control
// characters become "?", so they cannot be recovered from the output. The unsigned cast keeps
// bytes from 0x80 up out of the control range.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        if (static_cast<unsigned char>(c) < 0x20)
            out += "?";
        else
            out.push_back(c);
    }
    return out + "\"";
}

// Gives 2 only when the jobs text is not a JSON array. A table that cannot be written gets its
// status line, and the loop goes on with the next job.
int writeJobs(const std::string& jobsPath, const std::string& root)
{
    std::ifstream in(jobsPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    RyJsonDocument document;
    RyString error;
    if (!document.parse(RyString(text.str()), error) || !document.isArray()) {
        std::cerr << "bad jobs file: " << error << "\n";
        return 2;
    }
    RyEmbeddedDb db;
    // The store is never opened here; it only gets its directories, which have to be set before
    // writeTable.
    RyEmbeddedDbTestAccess::setDirectories(db, RyString(root));
    const RyJsonArray jobs = document.array();
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const RyJsonObject job = jobs.at(j).toObject();
        // The ranges and the count are taken as the job states them, not worked out from the
        // entries, so a job can describe a table whose header disagrees with its content.
        TableMeta_ meta;
        meta.fileName = job.at("file").toString();
        meta.kind = job.at("kind").toInt();
        // Read as signed and then cast: a job giving -1 means 2^64 - 1.
        meta.minSequence = static_cast<std::uint64_t>(job.at("minSequence").toLongLong());
        meta.maxSequence = static_cast<std::uint64_t>(job.at("maxSequence").toLongLong());
        meta.recordCount = static_cast<std::uint64_t>(job.at("recordCount").toLongLong());
        const RyByteArray name = fromHex(job.at("indexName").toString());
        meta.indexName = RyString(std::string(name.data(), name.size()));
        std::vector<TableEntry_> entries;
        const RyJsonArray list = job.at("entries").toArray();
        // The fields go by position: key, sequence, type, value. Entries reach the writer in the
        // order of the job; nothing is sorted here.
        for (std::size_t i = 0; i < list.size(); ++i) {
            const RyJsonArray fields = list.at(i).toArray();
            TableEntry_ entry;
            entry.key = fromHex(fields.at(0).toString());
            entry.sequence = static_cast<std::uint64_t>(fields.at(1).toLongLong());
            entry.type = static_cast<std::uint32_t>(fields.at(2).toLongLong());
            entry.value = fromHex(fields.at(3).toString());
            entries.push_back(std::move(entry));
        }
        const RyEmbeddedDbStatus status = RyEmbeddedDbTestAccess::writeTable(db, meta, entries);
        if (status.ok())
            std::cout << "ok\n";
        else
            std::cout << status.code << " " << status.message << "\n";
    }
    return 0;
}

void dumpTable(const std::string& root, const std::string& file)
{
    TableHandle_ handle;
    TableMeta_ meta;
    // The file name is all that is filled in; the values printed below are asked from the opened
    // handle.
    meta.fileName = RyString(file);
    RyEmbeddedDbStatus status;
    RyEmbeddedDbOptions options;
    if (!handle.open(RyString(root), meta, options, nullptr, status)) {
        std::cout << "{\"ok\": false, \"code\": " << status.code << ", \"message\": "
                  << quoted(status.message.toStdString()) << "}\n";
        return;
    }
    std::vector<TableEntry_> entries;
    // A failed read does not end the dump: "allEntries" becomes false, and whatever the vector
    // holds is still printed.
    const bool all = handle.readAllEntries(entries);
    // Collects the whole object first, so the table goes out in one piece as one line.
    std::ostringstream out;
    out << "{\"ok\": true, \"kind\": " << handle.kind() << ", \"minSequence\": " << handle.minSequence()
        << ", \"maxSequence\": " << handle.maxSequence() << ", \"recordCount\": " << handle.recordCount()
        << ", \"indexName\": \"" << toHex(handle.indexName().data(), handle.indexName().size()) << "\""
        << ", \"firstKey\": \"" << toHex(handle.firstKey()) << "\", \"lastKey\": \"" << toHex(handle.lastKey())
        << "\", \"bloomProbes\": " << handle.bloom().probes << ", \"bloom\": \"" << toHex(handle.bloom().bits)
        << "\", \"blocks\": [";
    const auto& blocks = handle.sparseIndex();
    // One [offset, size, first key] triple per block, in the order of the sparse index.
    for (std::size_t i = 0; i < blocks.size(); ++i)
        out << (i ? ", " : "") << "[" << blocks[i].offset << ", " << blocks[i].size << ", \""
            << toHex(blocks[i].firstKey) << "\"]";
    out << "], \"allEntries\": " << (all ? "true" : "false") << ", \"entries\": [";
    for (std::size_t i = 0; i < entries.size(); ++i)
        out << (i ? ", " : "") << "[\"" << toHex(entries[i].key) << "\", " << entries[i].sequence << ", "
            << entries[i].type << ", \"" << toHex(entries[i].value) << "\"]";
    out << "]}\n";
    std::cout << out.str();
}

int recodeRecords()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        // A new record for each line, so nothing decoded earlier can leak into the next result. An
        // empty line decodes from no bytes and prints "fail".
        Record_ record;
        if (!Record_::decodeValue(fromHex(RyString(line)), record)) {
            std::cout << "fail\n";
            continue;
        }
        RyByteArray again;
        // The decoder accepts more forms than the encoder writes, such as repeated index names or
        // junk after a zero name count. The output can therefore differ from the input line even
        // when it says "ok".
        record.encodeValue(again);
        std::cout << "ok " << toHex(again) << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    // argc counts the program name too, so "write" with its two arguments makes 4.
    if (command == "write" && argc == 4)
        return writeJobs(argv[2], argv[3]);
    if (command == "records" && argc == 2)
        return recodeRecords();
    // A root without files is accepted and prints nothing. Tables that fail to open are reported
    // in their own line and do not change the exit code.
    if (command == "dump" && argc >= 3) {
        for (int i = 3; i < argc; ++i)
            dumpTable(argv[2], argv[i]);
        return 0;
    }
    std::cerr << "usage: ry_embeddeddb_table_dump write <jobs.json> <root> | dump <root> <file>... | records\n";
    return 2;
}
