// Times the npm bencode package's decode and encode on one document, best of
// rounds by the wall clock. bench/BencodeBench runs it on a temporary copy of
// its document and compares; by hand:
//   node tools/bencode-bench.js <file.benc> [rounds]
import { readFileSync } from 'node:fs'
import bencode from 'bencode'

const path = process.argv[2]
if (!path) {
  console.error('usage: node tools/bencode-bench.js <file.benc> [rounds]')
  process.exit(2)
}
const rounds = Number(process.argv[3] || 10)
const bytes = readFileSync(path)
const megabytes = bytes.length / 1e6

function best (run) {
  let fastest = Infinity
  for (let i = 0; i < rounds; i++) {
    const start = process.hrtime.bigint()
    run()
    fastest = Math.min(fastest, Number(process.hrtime.bigint() - start) / 1e6)
  }
  return fastest
}

const value = bencode.decode(bytes)
const encoded = bencode.encode(value)
if (Buffer.compare(Buffer.from(encoded), bytes) !== 0) {
  console.error('encode(decode(file)) differs from the file')
  process.exit(1)
}
const decodeMs = best(() => bencode.decode(bytes))
const encodeMs = best(() => bencode.encode(value))
console.log(`document ${bytes.length} bytes, best of ${rounds}`)
console.log(`decode ${decodeMs.toFixed(1)} ms  ${(megabytes / decodeMs * 1000).toFixed(1)} MB/s`)
console.log(`encode ${encodeMs.toFixed(1)} ms  ${(megabytes / encodeMs * 1000).toFixed(1)} MB/s`)
