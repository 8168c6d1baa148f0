// A tiny Orsek loaded onto a team of its own; members spin briefly so waits stay cheap on a busy machine.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "orsek/orsek.h"

namespace morvel_test {

struct orsek_on_team {
    vek_orsek o;
    vek_team team;
    orsek_on_team(const std::string& path, int32_t n_ctx, int32_t members) {
        setenv("VEK_SPIN_US", "50", 1);
        team.start(members);
        team.set_active(members);
        EXPECT_TRUE(o.load(path, members, n_ctx, &team));
    }
};

}  // namespace morvel_test
