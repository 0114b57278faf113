#include "net/util/DnsResolver.h"

DnsResolver::DnsResolver() : worker_(this, "dns", false) {
  worker_.Start();
}

DnsResolver::~DnsResolver() {
  worker_.Stop();
  DestroyQueues();
}

void DnsResolver::AddJob(std::unique_ptr<Worker::Job> job) {
  job->SetCompletionQueueId(GetDefaultCompletionQueue());
  worker_.AddJob(job, true);
}
