#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// The read and write loops over a descriptor that every layer uses: the file
// functions, the private FIFO and the whole-file helpers. Safe on any thread.

// Reads into buffer until length bytes arrived or the file ended, retrying
// interrupted reads; *count (when given) receives the bytes read. With
// offset >= 0 it reads from there (pread) and leaves the file position alone;
// with stopAfterFirst it returns after the first read that gives anything.
// True also when the file ended first; false, with errno set, when a read
// fails.
bool ReadFullyAt(int descriptor, void* buffer, size_t length, size_t* count, int64_t offset = -1,
                 bool stopAfterFirst = false);

// Writes until all length bytes are written, retrying interrupted writes;
// *count (when given) receives the bytes written. offset and stopAfterFirst
// as for ReadFullyAt. False, with errno set, when a write fails; a write that
// takes nothing fails with EIO rather than being retried without end.
bool WriteFullyAt(int descriptor, const void* data, size_t length, size_t* count,
                  int64_t offset = -1, bool stopAfterFirst = false);

// Writes every byte of the pieces: one writev, so that a line in pieces lands
// whole when the descriptor takes it at once, then what a partial write left
// through WriteFullyAt. False, with errno set, when a write fails; pieces that
// hold nothing at all fail with EIO.
bool WriteVectorFully(int descriptor, const iovec* pieces, int count);
