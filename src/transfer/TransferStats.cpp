#include "transfer/TransferStats.h"

#include <algorithm>

TransferStats& TransferStats::operator=(const TransferStats& other) {
  if (this == &other) return *this;
  bytesUp = other.bytesUp;
  bytesDown = other.bytesDown;
  dataUp = other.dataUp;
  dataDown = other.dataDown;
  filesDown = other.filesDown;
  diffUp = other.diffUp;
  diffDown = other.diffDown;
  indexedBytes = other.indexedBytes;
  indexedFiles = other.indexedFiles;
  bytesDeduplicated = other.bytesDeduplicated;
  filesScanned = other.filesScanned;
  connections = other.connections;
  disconnects = other.disconnects;
  downloadRate = other.downloadRate;
  uploadRate = other.uploadRate;
  etaUp = other.etaUp;
  etaDown = other.etaDown;
  a.store(other.a.load());
  b.store(other.b.load());
  priorityPeersUploadComplete = other.priorityPeersUploadComplete;
  downloading = other.downloading;
  uploading = other.uploading;
  indexing = other.indexing;
  return *this;
}

void TransferStats::Reset() {
  *this = TransferStats();
}

void TransferStats::Add(const TransferStats& other) {
  bytesUp += other.bytesUp;
  bytesDown += other.bytesDown;
  dataUp += other.dataUp;
  dataDown += other.dataDown;
  filesDown += other.filesDown;
  diffUp += other.diffUp;
  diffDown += other.diffDown;
  indexedBytes += other.indexedBytes;
  indexedFiles += other.indexedFiles;
  bytesDeduplicated += other.bytesDeduplicated;
  filesScanned += other.filesScanned;
  connections += other.connections;
  disconnects += other.disconnects;
  downloadRate += other.downloadRate;
  uploadRate += other.uploadRate;
  etaUp = std::max(etaUp, other.etaUp);
  etaDown = std::max(etaDown, other.etaDown);
  a.fetch_add(other.a.load());
  b.fetch_add(other.b.load());
  priorityPeersUploadComplete = priorityPeersUploadComplete && other.priorityPeersUploadComplete;
  downloading = downloading || other.downloading;
  uploading = uploading || other.uploading;
  indexing = indexing || other.indexing;
}
