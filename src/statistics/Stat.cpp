#include "statistics/Stat.h"

Stat& Stat::Instance() {
  static Stat* const instance = new Stat();
  return *instance;
}

void Stat::Reset() {
  dataTotalDownBytes.store(0);
  dataTotalUpBytes.store(0);
  netTotalDownBytes.store(0);
  netTotalUpBytes.store(0);
}
