// setRuntimeRole(role, flag): trimmed role, stored flag, one notification.
#include "core/runtime/RuntimeObserver.h"
#include "core/runtime/RyCoreApplication.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Stores copies, so the entries keep the role and flag as they were when announced.
class RoleObserver : public RuntimeObserver {
public:
    void runtimeCreated(RyCoreApplication*, const RuntimeDescriptor& descriptor) override
    {
        seen.push_back(descriptor);
    }
    void runtimeDestroyed(const RuntimeDescriptor&) override {}
    std::vector<RuntimeDescriptor> seen;
};

TEST(RyCoreApplicationRoleTest, TrimmedRoleStoredFlagOneNotification)
{
    RyCoreApplication app;
    RoleObserver observer;
    // Registered after the application was constructed, so its first announcement is not recorded
    // and the single entry expected below comes from setRuntimeRole.
    RuntimeObserver::addObserver(&observer);
    app.setRuntimeRole(RyString("  \tconsole\r\n"), true);
    RuntimeObserver::removeObserver(&observer);

    const RuntimeDescriptor d = app.runtimeDescriptor();
    EXPECT_EQ(d.role, "console");
    EXPECT_TRUE(d.flag);
    ASSERT_EQ(observer.seen.size(), 1u);
    EXPECT_EQ(observer.seen[0].role, "console");
    EXPECT_TRUE(observer.seen[0].flag);

    // Blanks trimmed from both ends leave nothing here, which selects "core"; the flag is still
    // stored as passed.
    app.setRuntimeRole(RyString(" \n "), false);
    EXPECT_EQ(app.runtimeDescriptor().role, "core") << "an all-blank role reads as the default";
    EXPECT_FALSE(app.runtimeDescriptor().flag);
}

}  // namespace
