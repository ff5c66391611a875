// Default gateway lookup in the test's own network namespace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tovu/netsdk.h>

#include "support/rules_route.h"

namespace {

constexpr char kUntouched[] = "untouched";

// Routes belong to the network namespace and outlast a test, so each test starts by removing the
// default ones.
class NetDefaultGateway : public testing::Test {
protected:
    void SetUp() override { tovutest::RemoveDefaultRoutes(); }
};

TEST_F(NetDefaultGateway, NoneWithoutDefaultRoute) {
    char buffer[32];
    // Filled beforehand so that a failed lookup can be seen to leave the caller's buffer alone.
    std::strcpy(buffer, kUntouched);
    EXPECT_NE(TOVUNetDefaultGatewayGet(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, kUntouched);
}

TEST_F(NetDefaultGateway, DottedAddressOfDefaultRoute) {
    std::string out;
    ASSERT_TRUE(tovutest::AddDefaultRoute({"via", "127.0.0.2", "dev", "lo"}, &out)) << out;
    char buffer[32] = {};
    ASSERT_EQ(TOVUNetDefaultGatewayGet(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "127.0.0.2");

    // "127.0.0.2" needs 10 bytes with its terminator.
    char exact[10];
    EXPECT_EQ(TOVUNetDefaultGatewayGet(exact, sizeof exact), 0);
    EXPECT_STREQ(exact, "127.0.0.2");
    // One byte short of the 10 needed. The call must fail rather than store a shortened address.
    char tight[9];
    std::strcpy(tight, "tight");
    EXPECT_NE(TOVUNetDefaultGatewayGet(tight, sizeof tight), 0);
    EXPECT_STREQ(tight, "tight");
    EXPECT_NE(TOVUNetDefaultGatewayGet(nullptr, 32), 0);
    EXPECT_NE(TOVUNetDefaultGatewayGet(buffer, 0), 0);
}

TEST_F(NetDefaultGateway, LowestMetricWins) {
    std::string out;
    ASSERT_TRUE(tovutest::AddDefaultRoute({"via", "127.0.0.3", "dev", "lo", "metric", "20"}, &out)) << out;
    ASSERT_TRUE(tovutest::AddDefaultRoute({"via", "127.0.0.4", "dev", "lo", "metric", "5"}, &out)) << out;
    char buffer[32] = {};
    ASSERT_EQ(TOVUNetDefaultGatewayGet(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "127.0.0.4");
}

TEST_F(NetDefaultGateway, DeviceRouteHasNoGateway) {
    std::string out;
    // A route without "via" names a device but no gateway address. The lookup treats that like
    // having no default route and leaves the buffer alone.
    ASSERT_TRUE(tovutest::AddDefaultRoute({"dev", "lo"}, &out)) << out;
    char buffer[32];
    std::strcpy(buffer, kUntouched);
    EXPECT_NE(TOVUNetDefaultGatewayGet(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, kUntouched);
}

}  // namespace
