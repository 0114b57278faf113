// The service's own client library (npm @azure/storage-blob), the reference
// the Azure Blob tests seed containers with and read what the agent wrote:
//
//   node tools/azure-blob-client.js <url> <account> <key> <command> ...
//     create <container>                      makes the container
//     put <container> <blob> <file> [k=v...]  uploads the file with metadata
//     get <container> <blob> <file>           downloads the blob
//     props <container> <blob>                prints the size and metadata
//                                             as JSON
//     put-tree <container> <prefix> <folder>  uploads every file below the
//                                             folder (uploadFile, defaults)
//     get-tree <container> <prefix> <folder>  downloads every blob below the
//                                             prefix (downloadToFile, defaults)
//                                             but folder markers ("<name>/"),
//                                             each file with the blob's time
//                                             (its "mtime" metadata, else its
//                                             Last-Modified)
//     sizes <container> <prefix>              prints "<size> <etag>@<last
//                                             modified> ./<name>" for every
//                                             blob below the prefix but
//                                             folder markers, from the
//                                             listing alone
//     put-empty <container> <file>            uploads an empty blob for each
//                                             line of the file, 16 at a time
//     rm <container> <name>                   deletes the blob, or every blob
//                                             below "<name>/" (a folder)
//     mv <container> <name> <new name>        renames as the service's
//                                             clients do: the blob, or every
//                                             blob of the folder, copied to
//                                             the new name (with its metadata)
//                                             and deleted
//
// <url> is the emulator's blob endpoint (http://127.0.0.1:<port>/<account>).
// Exits 1 with the error on stderr when the service refuses.
//
//   node tools/azure-blob-client.js --serve
//     the same commands, one a line of standard input as a JSON array of
//     the arguments above, each answered with a line of JSON
//     (tools/serve-commands.mjs)
import { mkdirSync, readdirSync, readFileSync, utimesSync } from 'node:fs'
import path from 'node:path'
import './webcrypto-global.mjs'
import { BlobServiceClient, StorageSharedKeyCredential } from '@azure/storage-blob'
import { runOrServe } from './serve-commands.mjs'

// One command: its exit code; print takes each line it prints.
async function run(args, print) {
  const [url, account, key, command, container, blob, ...rest] = args
  const service = new BlobServiceClient(url, new StorageSharedKeyCredential(account, key))
  const folder = service.getContainerClient(container)

  // The blob name when it exists, and every blob below "<name>/".
  async function namesOf(name) {
    const names = (await folder.getBlobClient(name).exists()) ? [name] : []
    for await (const item of folder.listBlobsFlat({ prefix: name + '/' })) names.push(item.name)
    if (names.length === 0) throw new Error(`nothing named ${name}`)
    return names
  }

  try {
    if (command === 'create') {
      await folder.create()
    } else if (command === 'put') {
      const [file, ...pairs] = rest
      const metadata = Object.fromEntries(pairs.map((pair) => pair.split('=', 2)))
      await folder.getBlockBlobClient(blob).uploadFile(file, { metadata })
    } else if (command === 'get') {
      await folder.getBlobClient(blob).downloadToFile(rest[0])
    } else if (command === 'props') {
      const properties = await folder.getBlobClient(blob).getProperties()
      print(JSON.stringify({ size: properties.contentLength, metadata: properties.metadata }))
    } else if (command === 'put-tree') {
      const folderPath = rest[0]
      for (const entry of readdirSync(folderPath, { recursive: true, withFileTypes: true })) {
        if (!entry.isFile()) continue
        const file = path.join(entry.parentPath ?? entry.path, entry.name)
        await folder.getBlockBlobClient(blob + '/' + path.relative(folderPath, file)).uploadFile(file)
      }
    } else if (command === 'get-tree') {
      for await (const item of folder.listBlobsFlat({ prefix: blob + '/' })) {
        // Folder markers hold no file.
        if (item.name.endsWith('/')) continue
        const file = path.join(rest[0], item.name.slice(blob.length + 1))
        mkdirSync(path.dirname(file), { recursive: true })
        const got = await folder.getBlobClient(item.name).downloadToFile(file)
        // The file's time the agent keeps in metadata (whole seconds), else
        // the blob's own.
        const mtime = got.metadata?.mtime
          ? Number(got.metadata.mtime)
          : got.lastModified.getTime() / 1000
        utimesSync(file, mtime, mtime)
      }
    } else if (command === 'sizes') {
      for await (const item of folder.listBlobsFlat({ prefix: blob + '/' })) {
        if (item.name.endsWith('/')) continue
        const version = `${item.properties.etag.replace(/"/g, '')}@${item.properties.lastModified.toISOString()}`
        print(`${item.properties.contentLength} ${version} ./${item.name.slice(blob.length + 1)}`)
      }
    } else if (command === 'put-empty') {
      const names = readFileSync(blob, 'utf8').split('\n').filter((name) => name !== '')
      for (let at = 0; at < names.length; at += 16) {
        await Promise.all(
          names.slice(at, at + 16).map((name) => folder.getBlockBlobClient(name).upload('', 0)),
        )
      }
    } else if (command === 'rm') {
      for (const name of await namesOf(blob)) await folder.getBlobClient(name).delete()
    } else if (command === 'mv') {
      for (const name of await namesOf(blob)) {
        const source = folder.getBlobClient(name)
        const copy = await folder.getBlobClient(rest[0] + name.slice(blob.length)).beginCopyFromURL(source.url)
        await copy.pollUntilDone()
        await source.delete()
      }
    } else {
      throw new Error(`unknown command ${command}`)
    }
  } catch (error) {
    console.error(error.message)
    return 1
  }
  return 0
}

await runOrServe(run)
