// The module's start-up in-process, with the socket library's answer forced.
#include "ModuleState.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ExtensionEntry.h"
#include "RelayApp.h"
#include "SocketPlatform.h"

namespace {
// Drives the module's attach and detach directly, with the result and the version of the socket
// start-up forced by an override, and checks that GetExtensionVersion succeeds only if the
// start-up did. TearDown detaches and lifts the override, so the last test meets the real
// start-up.
class ModuleStartup : public ::testing::Test {
protected:
    void TearDown() override {
        CModuleState::Detach();
        CSocketPlatform::ClearStartupOverrideForTests();
    }
    CRelayApp m_app;
};

TEST_F(ModuleStartup, ServesOnlyWhenSocketVersionOneOneWasGranted) {
    struct SRow {
        const char* pszName;
        int nResult;
        uint16_t wGranted;
        bool bReady;
    };
    // The low byte is the major version and the high byte the minor one, so 0x0001 is 1.0. A newer
    // version is refused as well.
    const SRow rows[] = {{"granted 1.1", 0, 0x0101, true},
                         {"start-up fails", 10091, 0, false},
                         {"granted 2.2", 0, 0x0202, false},
                         {"granted 1.0", 0, 0x0001, false}};
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CSocketPlatform::OverrideStartupForTests(row.nResult, row.wGranted);
        EXPECT_EQ(CModuleState::Attach(), row.bReady);
        EXPECT_EQ(CModuleState::IsReady(), row.bReady);

        HSE_VERSION_INFO info;
        std::memset(&info, 0, sizeof(info));
        EXPECT_EQ(GetExtensionVersion(&info), row.bReady ? TRUE : FALSE);
        // Detaching in each pass makes the next Attach start up afresh with its own forced answer.
        CModuleState::Detach();
    }
}

TEST_F(ModuleStartup, RealStartupGrantsOneOne) {
    EXPECT_TRUE(CModuleState::Attach());
    HSE_VERSION_INFO info;
    EXPECT_EQ(GetExtensionVersion(&info), TRUE);
    EXPECT_EQ(TerminateExtension(0), TRUE);
}
}  // namespace
