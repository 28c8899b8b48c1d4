/*
 * Gives the router tests their start, their clean-up and a way to look up mappings. A test calls
 * startRouter first and returns at once on false, because the lookups need a running router.
 * Expected mappings are built as text and compared whole with what the router lists. The clean-up
 * also resets process-wide settings that a test may have changed.
 */
#pragma once
#include "support/TestRouter.h"

#include "PoNatpmp.h"
#include "PoPortforwarding.h"
#include "PoTimeout.h"
#include "PoUpnp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

constexpr int kPort = 2600;

// Runs each test in the LAN namespace of a fresh test router, with the
// mapper's timer and clocks at their defaults afterwards.
class RouterTest : public ::testing::Test {
protected:
    // False (and the test skipped or failed) when the router cannot run.
    bool startRouter(const CTestRouter::Options& options = {})
    {
        m_router = std::make_unique<CTestRouter>(options);
        if (m_router->unavailable()) {
            skipBecause(m_router->failure());
            return false;
        }
        if (std::string why = m_router->EnterLanOrWhy(); !why.empty()) {
            ADD_FAILURE() << why;
            return false;
        }
        PoTimeoutThread_SetPollMs(10);
        return true;
    }
    void TearDown() override
    {
        m_router.reset();
        PoTimeoutThread_SetPollMs(1000);
        PoPort_SetTiming({});
        PoNatpmp_SetClock(nullptr);
        PoNatpmp_SetCommandDelay(-1);
        PoUpnp_SetDiscoveryWaitMs(0);
    }

    // GTEST_SKIP returns from the function it stands in without a value, so it can't be used
    // directly in startRouter, which returns bool.
    static void skipBecause(const std::string& why) { GTEST_SKIP() << "no test router here: " << why; }

    bool hasMapping(const std::string& mapping) const
    {
        std::vector<std::string> all = m_router->Mappings();
        return std::find(all.begin(), all.end(), mapping) != all.end();
    }
    static std::string ours(const char* protocol, const std::string& description)
    {
        return std::string(protocol) + " " + std::to_string(kPort) + " " + CTestRouter::kLanAddress + ":"
            + std::to_string(kPort) + " '" + description + "'";
    }
    static std::string ravlonDescription() { return "Ravlon Mac at " + std::to_string(kPort); }

    std::unique_ptr<CTestRouter> m_router;
};
