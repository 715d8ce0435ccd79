// RyIODevice: the common base of the framework's input/output devices (files
// here; sockets and the virtual network adapter elsewhere).
//
// It adds to RyObject a path, a state flag, the id of a handle watched by the
// owning thread's I/O dispatcher and a change-notification descriptor, plus
// the small set of virtual device operations below. The base never sets the
// state flag, the watch id or the descriptor; subclasses that watch handles
// do, and the base releases them in stopWatching and its destructor.
//
// Threads: a device belongs to one thread at a time and takes no locks.
// stopWatching works on the calling thread's application, so it runs on the
// thread whose dispatcher holds the watch; on a thread without an
// application the watch id is simply dropped.
//
// Ownership: the device owns the change-notification descriptor once a
// subclass stores it there (closed by stopWatching).
#pragma once

#include "core/object/RyObject.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>

class RyIODevice : public RyObject {
public:
    RY_OBJECT_CLASS(RyIODevice, RyObject)

    // Empty path, state flag false, no watch, no descriptor.
    explicit RyIODevice(RyObject* parent = nullptr);
    // Stops watching, then the RyObject part goes.
    ~RyIODevice() override;

    // Removes the watch from the calling thread's application's I/O
    // dispatcher when there is one (the id becomes 0 either way), then closes
    // the change-notification descriptor and sets it back to -1.
    void stopWatching();

    // The device operations, in this order. open answers false here and
    // nothing calls it; close does nothing; read answers empty text; the
    // byte write hands exactly the bytes as a text to the text write, which
    // answers false here; isOpen answers false.
    virtual bool open();
    virtual void close();
    virtual RyString read(std::int64_t maxSize);
    virtual bool write(const RyByteArray& bytes);
    virtual bool write(const RyString& text);
    virtual bool isOpen() const;

    const RyString& path() const noexcept { return path_; }

protected:
    // The base's share of closing: clears the state flag, then stops watching.
    void closeDevice_();

    RyString path_;
    bool stateFlag_ = false;
    std::uint64_t watchId_ = 0;
    // A directory change-notification descriptor; -1 for none.
    int changeNotificationHandle_ = -1;
};
