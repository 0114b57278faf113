// The npm oauth2-mock-server package (an OAuth 2 server issuing signed JWT
// access tokens) as an independent client-credentials token endpoint for
// the OneDrive back-end's tests, on 127.0.0.1 over https only:
//
//   node tools/oauth2-mock-run.js <folder> <tenant> <cert.pem> <key.pem>
//     serves the token route "/<tenant>/oauth2/v2.0/token" with that
//     certificate and key on a port of the system's choosing, which it
//     writes to <folder>/port once it listens; each token request it gets
//     is appended to <folder>/requests as one JSON line (method, path,
//     headers, form). Ends on SIGTERM.
import { appendFileSync, renameSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import './webcrypto-global.mjs'
import { OAuth2Server } from 'oauth2-mock-server'

const [folder, tenant, cert, key] = process.argv.slice(2)
const route = `/${tenant}/oauth2/v2.0/token`
const server = new OAuth2Server(key, cert, { endpoints: { token: route } })
await server.issuer.keys.generate('RS256')
server.service.on('beforeResponse', (response, request) => {
  appendFileSync(path.join(folder, 'requests'), JSON.stringify({
    method: request.method,
    path: request.url,
    headers: request.headers,
    form: request.body
  }) + '\n')
})
await server.start(0, '127.0.0.1')
writeFileSync(path.join(folder, 'port.tmp'), String(server.address().port))
renameSync(path.join(folder, 'port.tmp'), path.join(folder, 'port'))
process.on('SIGTERM', () => server.stop().then(() => process.exit(0)))
