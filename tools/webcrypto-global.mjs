// Node.js 18, Debian 12's own, keeps the Web Crypto object off the global
// (behind --experimental-global-webcrypto); the Azure SDKs call
// crypto.randomUUID() on the global, as Node.js 19 and later provide it. The
// clients import this module before the SDK, so that it runs first.
import { webcrypto } from 'node:crypto'

if (globalThis.crypto === undefined) globalThis.crypto = webcrypto
