// The npm bencode package as a reference for the agent's bencoding tests
// (tests/util/BencodeAgainstNpmTest.cpp):
//
//   node tools/bencode-check.js decode <in.benc> <out.benc>
//     decodes in.benc with the package and writes the value back in canonical
//     form: dictionary keys in byte order, numbers as integers.
//   node tools/bencode-check.js generate <seed> <count> <out.benc> <canonical.benc>
//     builds a list of count random values from seed, writes the package's
//     encoding of it to out.benc and its canonical form to canonical.benc.
//   node tools/bencode-check.js keys <in.benc>
//     prints the top-level dictionary's keys in the order the file holds them,
//     comma-separated, then its values' canonical bencoding, one a line.
//   node tools/bencode-check.js history-keys <history.dat>
//     prints the file's top-level keys on one line, then the keys of each
//     entry of its "events" list on a line of its own, comma-separated.
//   node tools/bencode-check.js history-messages <history.dat>
//     prints the message of each entry of the "events" list, one a line.
//   node tools/bencode-check.js folder-records <sync.dat>
//     prints two lines for each record of the file's "folders" list: its keys
//     in the order the file holds them, comma-separated, then
//     "folder_id=<id> files_indexed=<n> db_name=<fc's db_name> path=<path>".
//   node tools/bencode-check.js job-records <sync.dat>
//     prints two lines for each record of the file's "transfer_jobs" list: its
//     keys in the order the file holds them, comma-separated, then
//     "job_type=<n> job_state=<n>".
//   node tools/bencode-check.js cloud-records <sync.dat>
//     prints a line for each credentials record of the file's "cloud"
//     section: its list's name, its keys in byte order, comma-separated,
//     then " bucket=<bucket> region=<region> auth_type=<n>"; then
//     "uploads=<count>".
//   node tools/bencode-check.js encode-json <in.json> <out.hex>
//     encodes each value of the JSON list in.json with the package and
//     writes the bytes in hexadecimal, one value a line; a string "hex:..."
//     stands for those bytes (hashes), any other string for its UTF-8 text.
//   node tools/bencode-check.js folder-traffic <sync.dat>
//     prints "<down_transferred> <net_down_transferred>" for each record of
//     the file's "folders" list (0 for a key it lacks), one a line.
import { readFileSync, writeFileSync } from 'node:fs'
import bencode from 'bencode'

function canonical (value, parts) {
  if (value instanceof Uint8Array) {
    parts.push(Buffer.from(`${value.length}:`), value)
  } else if (typeof value === 'string') {
    const bytes = Buffer.from(value, 'utf8')
    parts.push(Buffer.from(`${bytes.length}:`), bytes)
  } else if (typeof value === 'number') {
    if (!Number.isSafeInteger(value)) throw new Error(`not a safe integer: ${value}`)
    parts.push(Buffer.from(`i${value === 0 ? 0 : value}e`))
  } else if (Array.isArray(value)) {
    parts.push(Buffer.from('l'))
    for (const element of value) canonical(element, parts)
    parts.push(Buffer.from('e'))
  } else if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).map((key) => Buffer.from(key, 'utf8')).sort(Buffer.compare)
    parts.push(Buffer.from('d'))
    for (const key of keys) {
      parts.push(Buffer.from(`${key.length}:`), key)
      canonical(value[key.toString('utf8')], parts)
    }
    parts.push(Buffer.from('e'))
  } else {
    throw new Error(`no bencoding for ${typeof value}`)
  }
  return parts
}

function canonicalBytes (value) {
  return Buffer.concat(canonical(value, []))
}

// mulberry32: small, seedable, good enough to pick test values.
function makeRandom (seed) {
  let state = seed >>> 0
  return () => {
    state = (state + 0x6D2B79F5) >>> 0
    let t = state
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

const kTextPieces = ['a', 'b', 'z', '0', '9', ':', 'e', 'i', 'l', 'd', ' ', '-', '_', 'é', 'ß',
  '中', '文', '😀', '\uff5e', '\u00ff', '\t']

function makeGenerator (random) {
  const below = (n) => Math.floor(random() * n)
  const text = (maxLength) => {
    let result = ''
    const length = below(maxLength + 1)
    for (let i = 0; i < length; i++) result += kTextPieces[below(kTextPieces.length)]
    return result
  }
  const integer = () => {
    switch (below(4)) {
      case 0: return below(100)
      case 1: return -below(100000)
      case 2: return Math.floor((random() * 2 - 1) * Number.MAX_SAFE_INTEGER)
      default: return [0, 1, -1, Number.MAX_SAFE_INTEGER, -Number.MAX_SAFE_INTEGER][below(5)]
    }
  }
  const bytes = () => {
    const length = below(10) === 0 ? 1000 + below(2000) : below(41)
    const result = new Uint8Array(length)
    for (let i = 0; i < length; i++) result[i] = below(256)
    return result
  }
  const value = (depth) => {
    const kind = below(depth >= 5 ? 3 : 5)
    switch (kind) {
      case 0: return integer()
      case 1: return bytes()
      case 2: return text(12)
      case 3: {
        const list = []
        for (let n = below(6); n > 0; n--) list.push(value(depth + 1))
        return list
      }
      default: {
        const dict = {}
        for (let n = below(6); n > 0; n--) {
          const key = text(8)
          if (key !== '__proto__') dict[key] = value(depth + 1)
        }
        return dict
      }
    }
  }
  return value
}

function fromJson (value) {
  if (typeof value === 'string' && value.startsWith('hex:')) {
    return Uint8Array.from(Buffer.from(value.slice(4), 'hex'))
  }
  if (Array.isArray(value)) return value.map(fromJson)
  if (value !== null && typeof value === 'object') {
    const dict = {}
    for (const key of Object.keys(value)) dict[key] = fromJson(value[key])
    return dict
  }
  return value
}

const [command, ...args] = process.argv.slice(2)
if (command === 'decode' && args.length === 2) {
  const value = bencode.decode(readFileSync(args[0]))
  writeFileSync(args[1], canonicalBytes(value))
} else if (command === 'generate' && args.length === 4) {
  const value = makeGenerator(makeRandom(Number(args[0])))
  const list = []
  for (let n = Number(args[1]); n > 0; n--) list.push(value(1))
  writeFileSync(args[2], bencode.encode(list))
  writeFileSync(args[3], canonicalBytes(list))
} else if (command === 'keys' && args.length === 1) {
  const value = bencode.decode(readFileSync(args[0]))
  console.log(Object.keys(value).join(','))
  for (const key of Object.keys(value)) console.log(canonicalBytes(value[key]).toString('latin1'))
} else if (command === 'history-keys' && args.length === 1) {
  const value = bencode.decode(readFileSync(args[0]))
  console.log(Object.keys(value).join(','))
  for (const event of value.events) console.log(Object.keys(event).join(','))
} else if (command === 'history-messages' && args.length === 1) {
  const value = bencode.decode(readFileSync(args[0]))
  for (const event of value.events) console.log(Buffer.from(event.msg).toString('utf8'))
} else if (command === 'folder-records' && args.length === 1) {
  const value = bencode.decode(readFileSync(args[0]))
  const text = (bytes) => bytes === undefined ? '' : Buffer.from(bytes).toString('utf8')
  for (const folder of value.folders) {
    console.log(Object.keys(folder).join(','))
    const dbName = folder.fc === undefined ? undefined : folder.fc.db_name
    console.log(`folder_id=${folder.folder_id} files_indexed=${folder.files_indexed} ` +
      `db_name=${text(dbName)} path=${text(folder.path)}`)
  }
} else if (command === 'job-records' && args.length === 1) {
  const value = bencode.decode(readFileSync(args[0]))
  for (const job of value.transfer_jobs ?? []) {
    console.log(Object.keys(job).join(','))
    console.log(`job_type=${job.job_type} job_state=${job.job_state}`)
  }
} else if (command === 'cloud-records' && args.length === 1) {
  const cloud = bencode.decode(readFileSync(args[0])).cloud ?? {}
  const text = (bytes) => bytes === undefined ? '' : Buffer.from(bytes).toString('utf8')
  for (const list of Object.keys(cloud).filter((key) => key !== 'uploads').sort()) {
    for (const record of cloud[list]) {
      const keys = Object.keys(record).map((key) => Buffer.from(key)).sort(Buffer.compare)
      console.log(`${list} ${keys.join(',')} bucket=${text(record.bucket)} ` +
        `region=${text(record.region)} auth_type=${record.auth_type}`)
    }
  }
  console.log(`uploads=${Object.keys(cloud.uploads ?? {}).length}`)
} else if (command === 'encode-json' && args.length === 2) {
  const values = JSON.parse(readFileSync(args[0], 'utf8'))
  const lines = values.map((value) => Buffer.from(bencode.encode(fromJson(value))).toString('hex'))
  writeFileSync(args[1], lines.join('\n') + '\n')
} else if (command === 'folder-traffic' && args.length === 1) {
  const value = bencode.decode(readFileSync(args[0]))
  for (const folder of value.folders) {
    console.log(`${folder.down_transferred ?? 0} ${folder.net_down_transferred ?? 0}`)
  }
} else {
  console.error('usage: bencode-check.js decode <in> <out> | generate <seed> <count> <out> <canonical>' +
    ' | keys <in> | history-keys <history.dat> | history-messages <history.dat>' +
    ' | folder-records <sync.dat>' +
    ' | job-records <sync.dat>' +
    ' | cloud-records <sync.dat>' +
    ' | encode-json <in.json> <out.hex>' +
    ' | folder-traffic <sync.dat>')
  process.exit(2)
}
