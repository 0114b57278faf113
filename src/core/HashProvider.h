#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/BaseHash.h"

// Where a folder takes its digests from. A folder hashes with SHA-1 or with
// SHA-256 everywhere; each purpose has its own operation so that a caller
// says what it hashes, and every operation of one provider makes the same
// kind of digest. The two providers exist once per process and are never
// owned by their users; any thread (each call makes a new digest object).
class HashProvider {
 public:
  virtual ~HashProvider() = default;
  HashProvider(const HashProvider&) = delete;
  HashProvider& operator=(const HashProvider&) = delete;

  // The folder tree hash, the entry digest, the side-table list hashes.
  virtual std::unique_ptr<BaseHash> CreateTreeHash() const = 0;
  // Whole-file hashes of the indexer and availability records.
  virtual std::unique_ptr<BaseHash> CreateFileHash() const = 0;
  // The piece hashes of file transfers.
  virtual std::unique_ptr<BaseHash> CreatePieceHash() const = 0;

  // 1 for SHA-1, 2 for SHA-256: the folder key's "hashing_algo".
  virtual int32_t GetAlgorithm() const = 0;
  // 20 or 32.
  virtual size_t GetDigestSize() const = 0;

  // The provider of a "hashing_algo" value: 1 is SHA-1, any other SHA-256.
  static const HashProvider& ForAlgorithm(int32_t hashingAlgorithm);

 protected:
  HashProvider() = default;
};

class Sha1Provider final : public HashProvider {
 public:
  static const Sha1Provider& Instance();

  std::unique_ptr<BaseHash> CreateTreeHash() const override { return Create(); }
  std::unique_ptr<BaseHash> CreateFileHash() const override { return Create(); }
  std::unique_ptr<BaseHash> CreatePieceHash() const override { return Create(); }
  int32_t GetAlgorithm() const override { return 1; }
  size_t GetDigestSize() const override { return 20; }

 private:
  Sha1Provider() = default;
  static std::unique_ptr<BaseHash> Create();
};

class Sha2Provider final : public HashProvider {
 public:
  static const Sha2Provider& Instance();

  std::unique_ptr<BaseHash> CreateTreeHash() const override { return Create(); }
  std::unique_ptr<BaseHash> CreateFileHash() const override { return Create(); }
  std::unique_ptr<BaseHash> CreatePieceHash() const override { return Create(); }
  int32_t GetAlgorithm() const override { return 2; }
  size_t GetDigestSize() const override { return 32; }

 private:
  Sha2Provider() = default;
  static std::unique_ptr<BaseHash> Create();
};
