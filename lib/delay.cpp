// Delay limits shared by the terminal tools.
#include "lib/delay.h"

const struct timespec vesk_delay_min_timespec = {0, 1000000};
