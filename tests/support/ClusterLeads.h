#pragma once

#include <string>
#include <vector>

// The leads of cluster members as their logs tell them, so that tests of
// built agents can check that no two members ever led at once.
struct ClusterLead {
  std::string who;
  double from = 0;
  double to = 0;
};

// The seconds of a log line's "[YYYY-MM-DD hh:mm:ss.mmm] " prefix; negative
// without one.
double ClusterLogLineTime(const std::string& line);

// The leads of one start's log: from "taking the lead" to the line that
// ends it, or to the last line of a start that was killed; running says
// whether that start still runs (an open lead then lasts for ever).
std::vector<ClusterLead> ClusterLeadsOf(const std::string& who, const std::string& log,
                                        bool running);

// "" when no two leads overlap; else the two.
std::string OverlappingClusterLeads(const std::vector<ClusterLead>& leads);
