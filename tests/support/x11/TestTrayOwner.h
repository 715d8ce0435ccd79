// A system tray for the tray tests: an X client of its own, on a thread of
// its own, that owns _NET_SYSTEM_TRAY_S0, announces itself with MANAGER and
// accepts dock requests the way a desktop's tray does: the icon window is
// added to its save-set, reparented into a 24 x 24 container mapped at
// (x, y), mapped there and told XEMBED_EMBEDDED_NOTIFY; the XEmbed
// messages an icon sends its embedder are recorded.
//
// With `argbVisual` it names a 32-bit visual in _NET_SYSTEM_TRAY_VISUAL.
// The destructor closes its connection, as a tray that crashed would: the
// selection is lost and its windows are destroyed.
//
// Threads: construct, read and destroy on the test thread; the owner runs
// on its own thread with its own connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace ry::test {

class TestTrayOwner {
public:
    static constexpr int kSide = 24;

    TestTrayOwner(const std::string& display, int x, int y, bool argbVisual = false);
    ~TestTrayOwner();
    TestTrayOwner(const TestTrayOwner&) = delete;
    TestTrayOwner& operator=(const TestTrayOwner&) = delete;

    // The selection is ours and MANAGER was sent.
    bool ready() const noexcept { return ready_; }
    std::uint32_t container() const noexcept { return container_; }
    int x() const noexcept { return x_; }
    int y() const noexcept { return y_; }

    struct DockRequest {
        std::uint32_t window = 0;
        std::vector<std::uint32_t> xembedInfo;  // _XEMBED_INFO as it was at the request
    };
    std::vector<DockRequest> requests() const;
    // _NET_SYSTEM_TRAY_ORIENTATION on the selection window (0 a row, 1 a
    // column), as a tray sets it when its panel turns.
    void setOrientation(std::uint32_t orientation);
    // The XEmbed message codes icons sent to the container, in order.
    std::vector<std::uint32_t> xembedReceived() const;

private:
    void run_();
    void dock_(std::uint32_t window);

    xcb_connection_t* c_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t selectionWindow_ = 0;
    std::uint32_t container_ = 0;
    std::uint32_t opcode_ = 0;
    std::uint32_t xembed_ = 0;
    std::uint32_t xembedInfo_ = 0;
    int x_ = 0;
    int y_ = 0;
    bool ready_ = false;
    int stopFd_ = -1;
    mutable std::mutex mutex_;
    std::vector<DockRequest> requests_;
    std::vector<std::uint32_t> xembedReceived_;
    std::thread thread_;
};

}  // namespace ry::test
