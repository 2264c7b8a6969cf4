#pragma once

#include <sched.h>

// Restricts the process to the first `cores` of the cores it may use, so a figure holds for a machine that
// small; returns how many it got.
inline int pinToCores(int cores) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int count = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && count < cores; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &chosen);
        ++count;
    }
    sched_setaffinity(0, sizeof chosen, &chosen);
    return count;
}
