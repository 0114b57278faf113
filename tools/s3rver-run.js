// The npm @20minutes/s3rver package (an S3 server that checks request
// signatures) for the cloud layer's live tests, on 127.0.0.1 only:
//
//   node tools/s3rver-run.js <folder> <bucket>
//     serves <folder>/data with the bucket made, on a port of the system's
//     choosing, which it writes to <folder>/port once it listens; the access
//     key pair is the package's own, S3RVER and S3RVER. Ends on SIGTERM.
//   node tools/s3rver-run.js <folder> <bucket> <cert.pem> <key.pem>
//     the same over https with that certificate and key.
// With QM_S3RVER_KEY_PAIR set ("<key id>:<secret>"), that pair is accepted
// too, so that a test's own credentials sign requests the server answers.
import './webcrypto-global.mjs'
import { mkdirSync, readFileSync, writeFileSync, renameSync } from 'node:fs'
import { createRequire } from 'node:module'
import path from 'node:path'

const require = createRequire(import.meta.url)
const S3rver = require('@20minutes/s3rver')
const { DUMMY_ACCOUNT } = require('@20minutes/s3rver/lib/models/account')

const [folder, bucket, cert, key] = process.argv.slice(2)
const data = path.join(folder, 'data')
mkdirSync(data, { recursive: true })
const pair = process.env.QM_S3RVER_KEY_PAIR
if (pair) {
  const colon = pair.indexOf(':')
  DUMMY_ACCOUNT.createKeyPair(pair.slice(0, colon), pair.slice(colon + 1))
}
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: data,
  configureBuckets: [{ name: bucket }],
  ...(cert && key ? { cert: readFileSync(cert), key: readFileSync(key) } : {})
})
const { port } = await server.run()
writeFileSync(path.join(folder, 'port.tmp'), String(port))
renameSync(path.join(folder, 'port.tmp'), path.join(folder, 'port'))
process.on('SIGTERM', () => server.close().then(() => process.exit(0)))
