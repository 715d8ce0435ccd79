// The behaviour every CoordStore backend must show, as one TEST_P suite over
// a backend factory. A backend adds only an instantiation:
//   INSTANTIATE_TEST_SUITE_P(Name, CoordStoreConformance, ::testing::Values(backend));
#pragma once

#include "server/coord/store/CoordStore.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

struct CoordStoreBackend {
    const char* name;
    // A fresh, empty store keeping its data in `folder` (an empty private
    // folder of the test).
    std::function<std::unique_ptr<CoordStore>(const std::string& folder)> make;
};

inline std::ostream& operator<<(std::ostream& out, const CoordStoreBackend& backend)
{
    return out << backend.name;
}

class CoordStoreConformance : public ::testing::TestWithParam<CoordStoreBackend> {
protected:
    void SetUp() override
    {
        store_ = GetParam().make(folder_.path() + "/data");
        ASSERT_NE(store_, nullptr);
    }

    ry::test::TempDir folder_;
    std::unique_ptr<CoordStore> store_;
};
