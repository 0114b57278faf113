#pragma once

// Whether the stored state this agent started from was written by a version
// older than 2.6.0.0: only such agents keep the older uTP2 transport among
// their tunnel transports. False at start; set by the stored-state upgrade.
// Any thread.
namespace LegacyUpgradeFlag {

bool Get();
void Set(bool value);

}  // namespace LegacyUpgradeFlag
