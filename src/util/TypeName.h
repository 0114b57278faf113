#pragma once

#include <string>
#include <typeinfo>

// The readable name of a run-time type ("InProcPipe", "Worker::Job"), for
// log lines that name an object's class. Any thread.
std::string DemangledTypeName(const std::type_info& type);
