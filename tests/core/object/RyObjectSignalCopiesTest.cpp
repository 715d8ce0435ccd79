/*
 * Counts how often a signal's argument is copied on its way to the slots, and checks that a
 * delivery still has a valid argument when the original is gone. Counted raises a shared counter
 * on each copy, CountedSender emits it, and the slots record what they saw. Direct deliveries are
 * measured first, then queued and blocking ones, which a recording hand-over holds until the test
 * runs them by hand. The counter is static, so it has to be reset after connecting and right
 * before the emission being measured.
 */
#include "core/object/RyObject.h"

#include "ObjectTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using objtest::HandOverEntry;
using objtest::RecordFixture;
using objtest::RecordingHandOver;
using objtest::ScopedCurrentRecord;

namespace {

// An argument that counts its copies (moves are free). The text lives on the
// heap, so a delivery reading a destroyed argument shows under the sanitizer.
struct Counted {
    static inline int copies = 0;

    explicit Counted(int v) : value(v), text("an argument long enough to live on the heap " + std::to_string(v)) {}
    Counted(const Counted& other) : value(other.value), text(other.text) { ++copies; }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(const Counted& other)
    {
        value = other.value;
        text = other.text;
        ++copies;
        return *this;
    }
    Counted& operator=(Counted&&) noexcept = default;
    ~Counted() = default;

    int value = 0;
    std::string text;
};

class CountedSender : public RyObject {
public:
    // Takes its argument by value and moves it on, so every copy counted is
    // one the signal machinery made.
    void carried(Counted value)
    {
        emitSignalByNameAndKey("carried", RySignalKey::of(&CountedSender::carried), std::move(value));
    }
    void labelled(const RyString& label)
    {
        emitSignalByNameAndKey("labelled", RySignalKey::of(&CountedSender::labelled), label);
    }
    // Passes a reference to a member, so the argument itself is destroyed if a slot deletes the
    // sender during the emission.
    void emitOwnLabel() { labelled(label_); }

private:
    RyString label_ = RyString("a label kept by the sender, long enough to live on the heap");
};

class CountedReceiver : public RyObject {
public:
    void byReference(const Counted& value) { seen.push_back(value.value); }
    void byValue(Counted value) { seen.push_back(value.value); }
    std::vector<int> seen;
};

}  // namespace

class RyObjectSignalCopiesTest : public RecordFixture {
protected:
    void SetUp() override
    {
        RecordFixture::SetUp();
        // The base set-up runs first; the zero here keeps copies made by an earlier test out of
        // this one.
        Counted::copies = 0;
    }
};

TEST_F(RyObjectSignalCopiesTest, DirectSlotsCopyOnlyWhatTheyTakeByValue)
{
    using Connect = std::function<void(CountedSender&, CountedReceiver&, std::vector<int>&)>;
    struct Case {
        const char* name;
        Connect connect;
        int copies;  // per emission
        std::vector<int> seen;
        std::vector<int> receiverSeen;
    };
    const Case cases[] = {
        {"nothing connected", [](CountedSender&, CountedReceiver&, std::vector<int>&) {}, 0, {}, {}},
        {"lambda by const reference",
         [](CountedSender& s, CountedReceiver&, std::vector<int>& seen) {
             RyObject::connectLambda(&s, &CountedSender::carried, [&seen](const Counted& c) { seen.push_back(c.value); });
         },
         0, {7}, {}},
        {"by name and by key, both by const reference",
         [](CountedSender& s, CountedReceiver&, std::vector<int>& seen) {
             // The by-name slot records the negated value, so {-7, 7} shows both that the two
             // routes ran and that the by-name one came first.
             connectToFunctionSlot<Counted>(&s, "carried", [&seen](const Counted& c) { seen.push_back(-c.value); });
             RyObject::connectLambda(&s, &CountedSender::carried, [&seen](const Counted& c) { seen.push_back(c.value); });
         },
         0, {-7, 7}, {}},
        {"Direct connection with a context",
         [](CountedSender& s, CountedReceiver& r, std::vector<int>& seen) {
             RyObject::connectWithContext(
                 &s, &CountedSender::carried, &r, [&seen](const Counted& c) { seen.push_back(c.value); },
                 RyConnectionType::Direct);
         },
         0, {7}, {}},
        {"receiver method by const reference",
         [](CountedSender& s, CountedReceiver& r, std::vector<int>&) {
             RyObject::connectReceiver(&s, &CountedSender::carried, &r, &CountedReceiver::byReference);
         },
         0, {}, {7}},
        {"receiver method by value",
         [](CountedSender& s, CountedReceiver& r, std::vector<int>&) {
             RyObject::connectReceiver(&s, &CountedSender::carried, &r, &CountedReceiver::byValue);
         },
         1, {}, {7}},
        {"two lambdas by value",
         [](CountedSender& s, CountedReceiver&, std::vector<int>& seen) {
             // Both slots are expected to see 7, so the first one's parameter must be a copy of
             // its own and not moved out of the argument they share. That makes two copies for one
             // emission.
             RyObject::connectLambda(&s, &CountedSender::carried, [&seen](Counted c) { seen.push_back(c.value); });
             RyObject::connectLambda(&s, &CountedSender::carried, [&seen](Counted c) { seen.push_back(c.value); });
         },
         2, {7, 7}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountedSender sender;
        CountedReceiver receiver;
        std::vector<int> seen;
        c.connect(sender, receiver, seen);
        // Reset after connecting, so whatever setting up the connection costs is left out of the
        // count.
        Counted::copies = 0;
        // The temporary is built from an int and then moved, and neither step counts, so the
        // counter is still 0 when the slots are reached.
        sender.carried(Counted(7));
        EXPECT_EQ(Counted::copies, c.copies);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(receiver.seen, c.receiverSeen);
    }
}

TEST_F(RyObjectSignalCopiesTest, LaterDeliveriesOwnTheirArguments)
{
    RecordingHandOver::install();
    auto other = objtest::recordOfAnotherThread("other");
    struct Case {
        const char* name;
        RyConnectionType type;
        bool receiverOnOtherThread;
        const char* kind;
    };
    const Case cases[] = {
        {"Queued, slot without receiver", RyConnectionType::Queued, false, "queue"},
        {"Auto, receiver on another thread", RyConnectionType::Auto, true, "queue"},
        {"Blocking, receiver on another thread", RyConnectionType::Blocking, true, "block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHandOver::clear();
        CountedSender sender;
        std::unique_ptr<RyObject> context;
        if (c.receiverOnOtherThread) {
            // An object belongs to the record that is current while it is constructed, so the
            // scope needs to cover just the next line. The emission below runs outside it, which
            // is what puts sender and receiver on different threads.
            ScopedCurrentRecord scope(other.get());
            context = std::make_unique<RyObject>();
        }
        std::vector<std::string> seen;
        auto slot = [&seen](const Counted& value) { seen.push_back(value.text); };
        if (context) {
            RyObject::connectWithContext(&sender, &CountedSender::carried, context.get(), slot, c.type);
        } else {
            RyObject::connectLambda(&sender, &CountedSender::carried, slot, c.type);
        }

        Counted::copies = 0;
        sender.carried(Counted(9));  // the emission's own argument is gone after this
        // The one copy is the delivery's own: the slot takes a const reference and adds none, but
        // the stored callable must hold something that outlives the temporary.
        EXPECT_EQ(Counted::copies, 1);
        EXPECT_TRUE(seen.empty());

        std::vector<HandOverEntry> handed = RecordingHandOver::take();
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].kind, c.kind);
        // Runs the stored delivery here on the test thread, for the blocking row as well. The
        // original argument is already destroyed, so the text must come from the callable's copy.
        handed[0].callable();
        EXPECT_EQ(seen, std::vector<std::string>{Counted(9).text});
    }
}

TEST_F(RyObjectSignalCopiesTest, ArgumentsOutliveASenderDeletedBySlot)
{
    // The signal passes one of the sender's own members; the first slot
    // deletes the sender, and the next ones still read the argument.
    auto* sender = new CountedSender;
    std::vector<std::string> seen;
    connectToFunctionSlot<RyString>(sender, "labelled",
                                    [&seen](const RyString& label) { seen.push_back("name " + label.toStdString()); });
    // The local pointer is captured by reference, so the null written here is what the check after
    // the emission sees. That assignment uses the capture after the delete, so the slot must
    // outlive its sender until it returns. The by-name slot has already run by now; the later
    // by-key one reads the label after label_ is destroyed.
    RyObject::connectLambda(sender, &CountedSender::labelled, [&sender](const RyString&) {
        delete sender;
        sender = nullptr;
    });
    RyObject::connectLambda(sender, &CountedSender::labelled,
                            [&seen](const RyString& label) { seen.push_back("key " + label.toStdString()); });

    sender->emitOwnLabel();

    EXPECT_EQ(sender, nullptr);
    const std::string label = "a label kept by the sender, long enough to live on the heap";
    EXPECT_EQ(seen, (std::vector<std::string>{"name " + label, "key " + label}));
}
