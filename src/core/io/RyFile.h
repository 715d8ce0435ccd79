// RyFile: the file device. A file opened by path in one of three modes on a
// buffered stream, read whole as text and written as text or raw bytes.
//
// The path goes to the system as its UTF-8 bytes, exactly as stored. The file
// is opened close-on-exec by the platform layer; Linux has no CR/LF
// translation, so "a\nb" is three bytes on disk. Other processes may read and
// write the file while it is open.
//
// Failure arrives as a result plus, where listed, an error line under
// "ry.core.io.ryfile", never an exception:
//   open      empty path          "Chemin du fichier non défini."   false
//   open      mode not 0, 1, 2    "Mode d'ouverture invalide."      false, nothing opened
//   readAll   mode is not 0       "Fichier non ouvert en mode lecture."   whatever could be read
//   write     bytes, mode not 1/2 "Fichier non ouvert en mode ecriture."  the stream's state
//   write     text, mode not 1/2  "Fichier non ouvert en mode écriture."  the stream's state
//   getDirectory  empty path      "Chemin du fichier non défini."   empty text
// The mode checks of readAll and write only report: the operation still goes
// to the stream, whose state decides the result. A never-opened file has mode
// 0, so its readAll logs nothing and answers empty text.
//
// Threads: one thread at a time, no locks. The stream and its buffer belong
// to the file; destroying the file closes it.
#pragma once

#include "core/io/RyIODevice.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>

class RyByteArray;

class RyFile : public RyIODevice {
public:
    RY_OBJECT_CLASS(RyFile, RyIODevice)

    enum OpenMode {
        Read = 0,    // input only; the file must exist
        Write = 1,   // output, truncating; created when missing (0666 & ~umask)
        Append = 2,  // output at the end; created when missing
    };

    // Stores `path` unchanged; closed, mode 0.
    explicit RyFile(const RyString& path, RyObject* parent = nullptr);
    // Closes the file.
    ~RyFile() override;

    // True when the file is open afterwards in `mode`, which is then
    // recorded. A failed opening puts the stream in its fail state and keeps
    // the recorded mode. A file that is already open answers false and
    // changes nothing: the first file stays open in its mode, nothing is
    // logged.
    bool open(int mode);
    // The device's own open() stays callable (it answers false).
    using RyIODevice::open;

    // The rest of the file from the current position, as text; empty text
    // when the stream is in its fail state and not at its end.
    RyString readAll();

    // Writes the bytes unchanged (nothing for an empty or null array) and
    // flushes; true when the stream is in a good state afterwards.
    bool write(const RyByteArray& bytes) override;
    // Writes the text's bytes and flushes (also for empty text); true when
    // the stream is in a good state afterwards.
    bool write(const RyString& text) override;

    // Closes the file when open (a failing close sets the fail state), clears
    // the state flag and stops watching. The recorded mode stays.
    void close() override;
    bool isOpen() const override;

    int openMode() const noexcept { return openMode_; }

    // The folder part of the path with '/' separators: "C:\dir\file.txt" ->
    // "C:/dir", "dir/sub/" -> "dir/sub", "file.txt" and "/file" -> "".
    RyString getDirectory() const;

    // A regular file exists at `path` (links followed).
    static bool exists(const RyString& path);

    // ---- binary access (servers and launcher) -------------------------------
    //
    // Binary is the only mode on Linux; other handles may read and write the
    // file meanwhile. Texts, at ERROR in "ry.core.io.ryfile":
    //   openBinary  empty path       "Chemin du fichier non defini."  (then fails)
    //   openBinary  mode not 0/1/2   "Mode d'ouverture invalide."     (then the bits below)
    //   read        mode is not 0    throws "Fichier non ouvert en mode lecture."
    //   seek        file not open    throws "Fichier non ouvert."
    //   copyByChunk "Failed to open source file: " + source,
    //               "Failed to open destination file: " + destination,
    //               "Error occurred during file copy from " + source + " to " + destination

    // Opens the file: 0 reading, 1 writing with truncation, 2 appending (both
    // create a missing file 0666 & ~umask, following symbolic links). Any
    // other value is read as bits: 1 read, 2 write, 4 at end, 8 append,
    // 16 truncate, opened as the standard file-open table allows (write or
    // write+truncate; append, with or without write; read; read+write;
    // read+write+truncate; read+append, with or without write); "at end"
    // then moves to the end. A combination outside the table fails. True when
    // open afterwards, the mode then recorded; on failure the stream is in its
    // fail state and the recorded mode stays. An open file answers false and
    // changes nothing.
    bool openBinary(int mode);

    // Creates the file exclusively (mode 0600, never through a symbolic link,
    // failing when the name exists) and records mode 1, for spool files in a
    // folder checked by ry::plat::ensurePrivateDirectory. False, with the
    // stream in its fail state, when it cannot; an open file answers false.
    bool openBinaryExclusive();

    // Up to `size` bytes from the current position (fewer at the end of the
    // file, none on a closed stream). Allocates no more than what remains in
    // the file when that is known. Throws std::runtime_error("Fichier non
    // ouvert en mode lecture.") unless the recorded mode is 0; the file stays
    // usable.
    RyString read(std::int64_t size) override;

    // Moves the one read/write position and clears the end-of-file state.
    // Throws std::runtime_error("Fichier non ouvert.") when not open.
    void seek(std::int64_t position);

    // Copies `source` to `destination` in chunks of `chunkKiB` KiB through one
    // buffer (one read and one write per chunk). A destination that is an
    // existing folder receives the source's file name (the part after its
    // last '/' or '\'), joined with '/' unless the destination ends with one.
    // With `processEvents`, runs one non-waiting event pass of the calling
    // thread's application (made when missing) between chunks. A destination
    // that is the source file itself (however spelled) is refused before it
    // is opened. The destination is flushed before the copy is judged. False
    // after one of the logged texts; a failed copy removes nothing; never
    // throws for an I/O failure. A chunk size below 1 is taken as 1.
    static bool copyByChunk(const RyString& source, const RyString& destination, bool processEvents,
                            int chunkKiB);

    // The file platform's copy (RyFilePlatform::copy) and its result.
    static bool copy(const RyString& source, const RyString& destination, bool overwrite);

private:
    std::unique_ptr<std::filebuf> buffer_;
    std::iostream stream_{nullptr};
    int openMode_ = Read;
};
