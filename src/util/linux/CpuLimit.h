#pragma once

#include <string>
#include <string_view>

// How many CPUs this process can keep busy at once: for work that pays only
// while each of its threads has a CPU of its own (spinning instead of
// sleeping). Any thread; no state.

// The CPUs of the calling thread's affinity mask, and no more than the CPU
// bandwidth limit of the process's control group allows: a container given
// two CPUs' worth of time on a machine of many sees all of them in its mask.
// 0 when the mask cannot be read.
unsigned UsableCpuCount();

// The tightest CPU bandwidth limit of the group named in procCgroup (the
// text of /proc/self/cgroup) and of its ancestors, in whole CPUs rounded up
// (at least 1), under a control group file system mounted at root: cgroup v2
// "cpu.max" ("<quota> <period>", or "max"), else v1 "cpu.cfs_quota_us" (-1
// for none) over "cpu.cfs_period_us" in the "cpu" hierarchy. A group missing
// below root is looked for from its ancestors up, as inside a container,
// where the group's own folder is mounted at the root. 0 when there is no
// limit.
unsigned CgroupCpuLimit(std::string_view procCgroup, const std::string& root);
