// RavlonMac started for real in the LAN namespace of a test router: its
// start-up maps the server port there.
#include "RavlonMacProcess.h"
#include "support/PublicAddressService.h"
#include "support/TestRouter.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

TEST(RavlonMacPortForwarding, StartUpMapsTheServerPortOnTheRouter)
{
    CTestRouter router;
    if (router.unavailable())
        GTEST_SKIP() << "no test router here: " << router.failure();
    ASSERT_EQ(router.failure(), "");
    ASSERT_TRUE(router.EnterLan());  // the child starts in it
    CPublicAddressService service("1.2.3.4");

    CRavlonMacProcess server;
    server.Prepare(2777, "e2e-secret-code");
    server.SetInt("AutoPortforward", 1);
    server.SetString("PublicAddressHost", service.hostSetting());
    ASSERT_TRUE(server.Start());
    auto mapped = [&](const std::string& protocol) {
        std::vector<std::string> all = router.Mappings();
        return std::find(all.begin(), all.end(), protocol + " 2777 10.77.0.2:2777 'Ravlon Mac at 2777'") != all.end();
    };
    EXPECT_TRUE(Support_WaitFor([&] { return mapped("TCP") && mapped("UDP"); }, 60000)) << server.Log();
    EXPECT_TRUE(server.Running());
    server.Signal(SIGTERM, 10000);
}
