// Node.js 18, Debian 12's own, keeps the Web Crypto object off the global
// (behind --experimental-global-webcrypto); the Azure SDKs and the OAuth 2
// server call crypto.randomUUID() on the global, as Node.js 19 and later
// provide it. The tools import this module before those packages, so that it
// runs first.
import { webcrypto } from 'node:crypto'

if (globalThis.crypto === undefined) globalThis.crypto = webcrypto
