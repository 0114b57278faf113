// The tree pool against glibc's malloc and free on the load of a large tree:
// 10 million blocks of 16 to 200 bytes, a third of them freed and taken again
// with new sizes. Speed is the best of several rounds of thread CPU time;
// memory is what each side took from below for the blocks (the pool's chunks;
// malloc's heap and mapped bytes by mallinfo2), per live block.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "BenchRatio.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncTreeMemAllocator.h"

namespace {

using Pool = MemAllocator<1024u, 8u>;

constexpr size_t kBlocks = 10'000'000;
constexpr uint64_t kChunkSize = 1048576;

struct Load {
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> retakeSizes;
};

const Load& TheLoad() {
  static const Load load = [] {
    Load made;
    std::mt19937_64 random(20);
    std::uniform_int_distribution<uint32_t> size(16, 200);
    made.sizes.resize(kBlocks);
    for (uint32_t& s : made.sizes) s = size(random);
    made.retakeSizes.resize(kBlocks / 3 + 1);
    for (uint32_t& s : made.retakeSizes) s = size(random);
    return made;
  }();
  return load;
}

// Serves the load through alloc and release into blocks; each block gets a
// byte written, as a constructor would.
template <typename Alloc, typename Release>
void Serve(std::vector<void*>& blocks, Alloc&& alloc, Release&& release) {
  const Load& load = TheLoad();
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks[i] = alloc(load.sizes[i]);
    *static_cast<char*>(blocks[i]) = 1;
  }
  for (size_t i = 0; i < kBlocks; i += 3) release(blocks[i]);
  for (size_t i = 0; i < kBlocks; i += 3) {
    blocks[i] = alloc(load.retakeSizes[i / 3]);
    *static_cast<char*>(blocks[i]) = 1;
  }
}

struct Figures {
  double seconds = 1e300;
  double bytesPerBlock = 0;
};

uint64_t MallocHeld() {
  const struct mallinfo2 info = mallinfo2();
  return info.arena + info.hblkhd;
}

Figures MeasureMalloc(int rounds, std::vector<void*>& blocks) {
  Figures figures;
  for (int round = 0; round < rounds; ++round) {
    const uint64_t heldBefore = MallocHeld();
    const double start = BenchRatio::ThreadCpuSeconds();
    Serve(
        blocks, [](size_t size) { return malloc(size); }, [](void* block) { free(block); });
    const double elapsed = BenchRatio::ThreadCpuSeconds() - start;
    if (round == 0) {
      figures.bytesPerBlock = static_cast<double>(MallocHeld() - heldBefore) / kBlocks;
    }
    if (elapsed < figures.seconds) figures.seconds = elapsed;
    // The heap keeps what it grew, as it would in the agent.
    for (void* block : blocks) free(block);
  }
  return figures;
}

Figures MeasurePool(int rounds, std::vector<void*>& blocks) {
  Figures figures;
  for (int round = 0; round < rounds; ++round) {
    auto* pool = new Pool(kChunkSize);
    const double start = BenchRatio::ThreadCpuSeconds();
    Serve(
        blocks, [pool](size_t size) { return pool->Alloc(size); },
        [pool](void* block) { pool->Free(block); });
    const double elapsed = BenchRatio::ThreadCpuSeconds() - start;
    if (round == 0) {
      figures.bytesPerBlock = static_cast<double>(pool->GetAllocatedBytes()) / kBlocks;
    }
    if (elapsed < figures.seconds) figures.seconds = elapsed;
    // A tree drops its pool whole.
    pool->DisableFreeing();
    delete pool;
  }
  return figures;
}

void BM_PoolAllocFree(benchmark::State& state) {
  Pool pool(kChunkSize);
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = pool.Alloc(size);
    benchmark::DoNotOptimize(block);
    pool.Free(block);
  }
}
BENCHMARK(BM_PoolAllocFree)->Arg(16)->Arg(200)->Arg(3000);

void BM_MallocFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = malloc(size);
    benchmark::DoNotOptimize(block);
    free(block);
  }
}
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(200)->Arg(3000);

// What one file costs in a tree: the record, and the extra block of a file as
// a scan makes it (a 16-byte name and the parts every new entry reserves, in
// a writable folder with 20-byte tree and content hashes), each with its pool
// header and rounding.
void ReportEntrySize() {
  ShareContext share;
  share.treeHashLength = 20;
  share.contentHashLength = 20;
  SyncFileEntry entry;
  entry.SetType(SyncFileEntry::kTypeFile);
  entry.SetState(SyncFileEntry::kStateCreated);
  entry.SetSize(3'000'000);
  FileEntryExtraBuilder builder;
  builder.SetText(ExtraPart::Name, "IMG_20240101.jpg");
  entry.ReserveDefaultExtraParts(share, builder);
  builder.Apply(entry);
  const size_t extra = FileEntryExtra(&entry).GetTotalSize();
  auto inPool = [](size_t size) { return (size + 7) / 8 * 8 + 8; };
  printf("%-36s %zu B\n", "sizeof(SyncFileEntry)", sizeof(SyncFileEntry));
  printf("%-36s %zu B\n", "extra block of a typical file", extra);
  printf("%-36s %zu B\n", "pool bytes of a typical file",
         inPool(sizeof(SyncFileEntry)) + inPool(extra));
}

void RunChecks(BenchRatio::Checks& checks) {
  ReportEntrySize();
  TheLoad();
  std::vector<void*> blocks(kBlocks);
  const double millions = kBlocks / 1e6;
  // Malloc first, on a heap that the pool has not used yet: the bytes held
  // are those of each side's first round.
  Figures reference;
  Figures ours;
  const BenchRatio::Rounds rounds = BenchRatio::InTurns(
      BenchRatio::kRounds,
      [&] {
        const Figures figures = MeasurePool(1, blocks);
        if (ours.bytesPerBlock == 0) ours = figures;
        return millions / figures.seconds;
      },
      [&] {
        const Figures figures = MeasureMalloc(1, blocks);
        if (reference.bytesPerBlock == 0) reference = figures;
        return millions / figures.seconds;
      });
  checks.Compare("10M blocks 16-200 B, a third retaken", rounds, "M/s", 2.0);
  printf("%-36s ours %10.1f B  reference %10.1f B\n", "bytes per block", ours.bytesPerBlock,
         reference.bytesPerBlock);
  // Compared as blocks per MiB, so that more is better as for every figure.
  checks.Compare("blocks per MiB held", 1048576.0 / ours.bytesPerBlock,
                 1048576.0 / reference.bytesPerBlock, "", 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
