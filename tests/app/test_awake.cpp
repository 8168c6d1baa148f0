// Keeping the PC awake: the inhibitor taken from a stand-in login manager on a private D-Bus daemon (its
// arguments, the descriptor held until release), and a plain reason when there is no bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "os/awake.h"
#include "support/fake_login.h"
#include "support/temp_dir.h"

using morvel_test::closed_by_peer;
using morvel_test::fake_login;
using morvel_test::private_bus;

TEST(KeepAwake, HoldsALogindInhibitorUntilReleased) {
    fake_login login;
    ASSERT_TRUE(login.start()) << "dbus-daemon or the stand-in did not start";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", login.address().c_str(), 1);

    os_keep_awake awake;
    std::string why_not;
    ASSERT_TRUE(awake.hold("Interpreting live", why_not)) << why_not;
    EXPECT_TRUE(awake.held());
    int ours;
    {
        std::lock_guard lk(login.mutex);
        EXPECT_EQ(login.what, "sleep:idle");
        EXPECT_EQ(login.who, "Morvel");
        EXPECT_EQ(login.why, "Interpreting live");
        EXPECT_EQ(login.mode, "block");
        ours = login.keep_read;
    }
    ASSERT_GE(ours, 0);
    EXPECT_FALSE(closed_by_peer(ours, 100)) << "the inhibitor must be held while the program runs";
    awake.release();
    EXPECT_FALSE(awake.held());
    EXPECT_TRUE(closed_by_peer(ours, 5000)) << "release lets the inhibitor go";
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(KeepAwake, SaysWhyWhenThereIsNoBusOrNoLoginManager) {
    morvel_test::temp_dir dir("morvel-nobus");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.dir / "none").string()).c_str(), 1);
    os_keep_awake awake;
    std::string why_not;
    EXPECT_FALSE(awake.hold("Interpreting live", why_not));
    EXPECT_FALSE(awake.held());
    EXPECT_EQ(why_not.rfind("no system bus: ", 0), 0u) << why_not;
    EXPECT_TRUE(awake.nothing_to_ask);  // a note for the log, not a warning

    private_bus bus;  // a bus without a login manager
    ASSERT_TRUE(bus.start());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
    why_not.clear();
    EXPECT_FALSE(awake.hold("Interpreting live", why_not));
    EXPECT_FALSE(why_not.empty());
    EXPECT_FALSE(awake.nothing_to_ask);  // a login manager missing on a bus is worth a warning
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
