// The wall clock in the user's time zone.
#pragma once
#include <ctime>

// Now, as local calendar time.
std::tm os_local_time();
