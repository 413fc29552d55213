// Delay limits shared by the terminal tools.
#pragma once

#include <ctime>

// One millisecond: the shortest delay the tools schedule, and so the
// coarsest clock resolution the recorder accepts for its coarse clock.
extern const struct timespec vesk_delay_min_timespec;
