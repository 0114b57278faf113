// The serve mode of the reference clients (azure-blob-client.js,
// azure-files-double/sdk-client.mjs): a test that checks a service every
// second starts node and the service's library once instead of at every
// check.
//
// Each line of standard input is one command: a JSON array of the
// arguments its command line takes. Each is answered, in turn, with one
// line {"code": <exit code>, "stdout_base64": <base64 of what the command
// printed>}; what it writes on standard error goes to this process's. A
// failing command answers its code and the server goes on; at the end of
// standard input the server exits.
import { createInterface } from 'node:readline'

// run(args, print) runs one command and resolves to its exit code; print
// takes each line the command prints.
export async function serve(run) {
  // A library's stray rejection belongs to no answer: it must not end the
  // server (the command it came from answers on its own or times out).
  process.on('unhandledRejection', (error) => console.error(error?.stack ?? String(error)))
  process.on('uncaughtException', (error) => console.error(error?.stack ?? String(error)))
  for await (const line of createInterface({ input: process.stdin, crlfDelay: Infinity })) {
    const printed = []
    let code
    try {
      code = await run(JSON.parse(line), (text) => printed.push(text + '\n'))
    } catch (error) {
      console.error(error?.stack ?? String(error))
      code = 1
    }
    const stdout = Buffer.from(printed.join(''), 'utf8').toString('base64')
    process.stdout.write(JSON.stringify({ code, stdout_base64: stdout }) + '\n')
  }
  process.exit(0)
}

// The one-shot command line, or the server when its first argument is
// "--serve".
export async function runOrServe(run) {
  const args = process.argv.slice(2)
  if (args[0] === '--serve') return serve(run)
  const code = await run(args, (text) => console.log(text))
  if (code !== 0) process.exit(code)
}
