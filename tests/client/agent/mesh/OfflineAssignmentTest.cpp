/*
 * Checks how an assignment is written to and read from JSON, and when hasValidOfflineBundle
 * accepts it. Each case starts from a bundle signed by a test signer, whose address data is copied
 * into the assignment so that both agree. The validity table then breaks one thing at a time and
 * asks for the verdict twice, without and with a signature memo.
 */
#include "client/agent/mesh/OfflineAssignment.h"

#include "client/agent/mesh/MeshSignatureMemo.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonValue.h"
#include "support/mesh/TestOfflineSigner.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The outer fields come from the same bundle that is embedded, so the result is valid until a test
// edits one side of it.
OfflineAssignment assignmentFor(const MeshOfflineBundle& bundle)
{
    OfflineAssignment assignment;
    assignment.ip = bundle.reservedIp;
    assignment.subnet = bundle.subnet;
    assignment.gateway = bundle.gateway;
    assignment.prefix = bundle.prefix;
    assignment.mtu = bundle.mtu;
    assignment.offlineBundle = bundle.toSignedJson();
    return assignment;
}

}  // namespace

TEST(OfflineAssignmentTest, JsonForms)
{
    TestOfflineSigner signer;
    const OfflineAssignment assignment = assignmentFor(signer.signedBundle());
    const RyJsonObject written = assignment.toJson();
    EXPECT_EQ(written.size(), 6u);
    // Goes through real text, not just the object, so that numbers and the nested bundle are
    // parsed again.
    const OfflineAssignment reread =
        OfflineAssignment::fromJson(RyJsonDocument::fromJson(RyJsonDocument(written).toJson(0)).object());
    EXPECT_EQ(reread.ip, "10.7.0.2");
    EXPECT_EQ(reread.subnet, "10.7.0.0/24");
    EXPECT_EQ(reread.gateway, "10.7.0.1");
    EXPECT_EQ(reread.prefix, 24);
    EXPECT_EQ(reread.mtu, 1280);
    EXPECT_EQ(RyJsonDocument(reread.offlineBundle).toJson(0), RyJsonDocument(assignment.offlineBundle).toJson(0));
    EXPECT_TRUE(reread.hasValidOfflineBundle());

    // Lenient reading: blanks around text are trimmed, the text "24" is not converted and gives
    // prefix 0, and a bundle that is not an object becomes an empty one.
    const OfflineAssignment odd = OfflineAssignment::fromJson(RyJsonObject{
        {"ip", RyJsonValue(" 10.0.0.1 ")}, {"prefix", RyJsonValue("24")}, {"offlineBundle", RyJsonValue("x")}});
    EXPECT_EQ(odd.ip, "10.0.0.1");
    EXPECT_EQ(odd.prefix, 0);
    EXPECT_TRUE(odd.offlineBundle.isEmpty());
    EXPECT_TRUE(OfflineAssignment().toJson().at("offlineBundle").isObject());
}

TEST(OfflineAssignmentTest, ValidityTable)
{
    TestOfflineSigner signer;
    TestOfflineSigner other("signer-2");
    const MeshOfflineBundle bundle = signer.signedBundle();
    struct Row {
        const char* name;
        std::function<void(OfflineAssignment&)> edit;
        bool valid;
    };
    // The lowest accepted mtu is 576. The gateway may differ from the bundle's, but the ip must
    // match it.
    const Row rows[] = {
        {"as issued", [](OfflineAssignment&) {}, true},
        {"gateway takes no part", [](OfflineAssignment& a) { a.gateway = "192.0.2.1"; }, true},
        {"mtu 575", [](OfflineAssignment& a) { a.mtu = 575; }, false},
        {"mtu 576", [](OfflineAssignment& a) { a.mtu = 576; }, true},
        {"prefix 0", [](OfflineAssignment& a) { a.prefix = 0; }, false},
        {"blank subnet", [](OfflineAssignment& a) { a.subnet = " "; }, false},
        {"another address than the bundle's", [](OfflineAssignment& a) { a.ip = "10.7.0.9"; }, false},
        {"no bundle", [](OfflineAssignment& a) { a.offlineBundle = RyJsonObject(); }, false},
        {"bundle signed by another key",
         [&](OfflineAssignment& a) {
             // Only the signature is swapped; the bundle still carries the first signer's other
             // fields, so the signature does not fit the key.
             MeshOfflineBundle forged = bundle;
             forged.signature = other.signedBundle().signature;
             a.offlineBundle = forged.toSignedJson();
         },
         false},
        {"bundle changed after signing",
         [&](OfflineAssignment& a) {
             // The old signature stays while the epoch changes, so it no longer covers the
             // content.
             MeshOfflineBundle changed = bundle;
             changed.epoch = 9;
             a.offlineBundle = changed.toSignedJson();
         },
         false},
        {"structurally invalid bundle",
         [&](OfflineAssignment& a) {
             MeshOfflineBundle changed = bundle;
             changed.rights = "other";
             a.offlineBundle = changed.toSignedJson();
         },
         false},
        {"expired bundle is kept",
         [&](OfflineAssignment& a) {
             // The expiry is set before signing, so the signature holds. The row shows that the
             // verdict does not depend on the expiry having passed.
             MeshOfflineBundle fields = TestOfflineSigner::fields();
             fields.expiresAt = 1001;
             a.offlineBundle = signer.signedBundle(fields).toSignedJson();
         },
         true},
    };
    // One memo serves all rows, so a result remembered for one bundle must not leak into a row
    // with a different one.
    MeshSignatureMemo memo;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh assignment for each row keeps edits from adding up.
        OfflineAssignment assignment = assignmentFor(bundle);
        row.edit(assignment);
        EXPECT_EQ(assignment.hasValidOfflineBundle(), row.valid);
        EXPECT_EQ(assignment.hasValidOfflineBundle(&memo), row.valid) << "through the memo";
    }
}
