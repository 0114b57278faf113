/*
 * Turns a member's log into the spans of time it led and looks for two spans that overlap. Line
 * stamps become seconds, an open flag pairs each start line with the next ending line, and the
 * spans are then compared pairwise.
 */
#include "support/ClusterLeads.h"

#include <time.h>

#include <cstdio>
#include <limits>
#include <sstream>

double ClusterLogLineTime(const std::string& line) {
  struct tm parts = {};
  int ms = 0;
  // The full prefix is 25 characters long, so a shorter line is turned away before the scan.
  if (line.size() < 25 || line[0] != '[' ||
      sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
             &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms) != 7)
    return -1;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<double>(timegm(&parts)) + ms / 1000.0;
}

std::vector<ClusterLead> ClusterLeadsOf(const std::string& who, const std::string& log,
                                        bool running) {
  static const char* const kEnds[] = {"giving up leadership", "switch to follower",
                                      "following new leader", "this agent left the cluster",
                                      "rejoining as a follower"};
  std::vector<ClusterLead> leads;
  std::istringstream lines(log);
  std::string line;
  double last = 0;
  bool open = false;
  while (std::getline(lines, line)) {
    const double at = ClusterLogLineTime(line);
    if (at < 0) continue;
    last = at;
    if (!open && line.find("]: taking the lead") != std::string::npos) {
      leads.push_back(ClusterLead{who, at, 0});
      open = true;
      continue;
    }
    for (const char* end : kEnds) {
      // Once a lead is closed, further ending lines change nothing until a new start line opens
      // another.
      if (open && line.find(end) != std::string::npos) {
        leads.back().to = at;
        open = false;
      }
    }
  }
  if (open) leads.back().to = running ? std::numeric_limits<double>::infinity() : last;
  return leads;
}

std::string OverlappingClusterLeads(const std::vector<ClusterLead>& leads) {
  // Both comparisons are strict, so a lead from 0 to 5 and one from 5 to 9 do not overlap.
  for (size_t i = 0; i < leads.size(); ++i)
    for (size_t j = i + 1; j < leads.size(); ++j)
      if (leads[i].from < leads[j].to && leads[j].from < leads[i].to)
        return leads[i].who + " and " + leads[j].who + " led at once";
  return "";
}
