/*
 * Checks how a runtime describes itself and how observers hear of its creation and destruction. An
 * application living in an inner block triggers both notifications, and the recording observer
 * stores them for checks after the block. Observers are registered by raw pointer, so each one has
 * to be out of the registry before the local object dies.
 */
#include "core/runtime/RuntimeObserver.h"

#include "core/runtime/RyCoreApplication.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records first and removes itself second, so a leaving observer still holds its own creation
// entry. createdBy keeps bare addresses that dangle once the application is gone: compare them, do
// not follow them.
class CreationRecordingObserver : public RuntimeObserver {
public:
    void runtimeCreated(RyCoreApplication* application, const RuntimeDescriptor& descriptor) override
    {
        createdBy.push_back(application);
        created.push_back(descriptor);
        if (removeItselfOnCreate) {
            RuntimeObserver::removeObserver(this);
        }
    }
    void runtimeDestroyed(const RuntimeDescriptor& descriptor) override { destroyed.push_back(descriptor); }

    bool removeItselfOnCreate = false;
    std::vector<RyCoreApplication*> createdBy;
    std::vector<RuntimeDescriptor> created;
    std::vector<RuntimeDescriptor> destroyed;
};

TEST(RuntimeObserverTest, DescriptorDefaultsAndSettings)
{
    RyCoreApplication app;
    const RuntimeDescriptor initial = app.runtimeDescriptor();
    EXPECT_EQ(initial.role, "core");
    EXPECT_EQ(initial.label, "core runtime #" + std::to_string(app.instanceNumber()));
    EXPECT_EQ(initial.instanceNumber, app.instanceNumber());
    EXPECT_EQ(initial.threadHash, app.threadHash());
    EXPECT_EQ(initial.tag, 0);

    struct Case {
        const char* name;
        const char* role;
        const char* label;
        const char* expectedRole;
        std::string expectedLabel;
    };
    const std::string number = std::to_string(app.instanceNumber());
    // An empty label is built from the effective role and the number: role "agent" on instance 7
    // gives "agent runtime #7".
    const Case cases[] = {
        {"empty role and label", "", "", "core", "core runtime #" + number},
        {"own role", "agent", "", "agent", "agent runtime #" + number},
        {"label kept as given", "", "control plane", "core", "control plane"},
    };
    // The cases share one application, so both settings are written each time; the third case must
    // clear the role left by the second to get back to "core".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.setRuntimeRole(c.role);
        app.setRuntimeLabel(c.label);
        const RuntimeDescriptor d = app.runtimeDescriptor();
        EXPECT_EQ(d.role, c.expectedRole);
        EXPECT_EQ(d.label, c.expectedLabel);
    }
    app.setRuntimeTag(42);
    EXPECT_EQ(app.runtimeDescriptor().tag, 42);
}

TEST(RuntimeObserverTest, CreatedAndDestroyedWithTheSameDescriptor)
{
    CreationRecordingObserver observer;
    RuntimeObserver::addObserver(&observer);
    // Adding the same pointer again must have no effect, otherwise created would hold 2 entries.
    RuntimeObserver::addObserver(&observer);
    RyCoreApplication* seen = nullptr;
    {
        RyCoreApplication app;
        seen = &app;
    }
    // Done before the fatal assertions, which return early and would leave a dangling pointer
    // registered.
    RuntimeObserver::removeObserver(&observer);
    ASSERT_EQ(observer.created.size(), 1u) << "a duplicate registration was notified twice";
    ASSERT_EQ(observer.destroyed.size(), 1u);
    EXPECT_EQ(observer.createdBy.front(), seen);
    EXPECT_TRUE(observer.created.front() == observer.destroyed.front());
}

TEST(RuntimeObserverTest, ObserverRemovingItselfInsideANotificationDoesNotDeadlock)
{
    CreationRecordingObserver leaving;
    leaving.removeItselfOnCreate = true;
    CreationRecordingObserver staying;
    RuntimeObserver::addObserver(&leaving);
    RuntimeObserver::addObserver(&staying);
    {
        // The removal runs inside this creation notification, so a non-recursive lock held across
        // the callbacks would block on itself. The other observer must still be told.
        RyCoreApplication app;
    }
    // Only this one is left to remove; the other took itself out.
    RuntimeObserver::removeObserver(&staying);
    EXPECT_EQ(leaving.created.size(), 1u);
    EXPECT_EQ(leaving.destroyed.size(), 0u) << "the removal did not hold for the next notification";
    EXPECT_EQ(staying.created.size(), 1u);
    EXPECT_EQ(staying.destroyed.size(), 1u);
}

}  // namespace
