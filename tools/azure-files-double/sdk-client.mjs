// The service's own client library against a share: the reference the
// Azure Files double and the agent's back-end are checked against.
//
//   node sdk-client.mjs URL ACCOUNT KEY check SHARE
//       creates SHARE, a directory and a file written in two ranges, lists
//       the directory and reads the file back; prints "ok" on success
//   node sdk-client.mjs URL ACCOUNT KEY read SHARE PATH LOCAL
//   node sdk-client.mjs URL ACCOUNT KEY write SHARE PATH LOCAL
//       a file of the share into LOCAL, or LOCAL into the share (parent
//       directories created, the file given LOCAL's modification time),
//       in ranges of 4 MiB
//
//   node sdk-client.mjs URL ACCOUNT KEY put-tree SHARE PREFIX LOCAL
//   node sdk-client.mjs URL ACCOUNT KEY get-tree SHARE PREFIX LOCAL
//       the files of the folder LOCAL (one level) to PREFIX/ of the share,
//       or back, each with the library's own file transfer (4 MiB ranges,
//       its default concurrency), one file after another
//   node sdk-client.mjs URL ACCOUNT KEY get-all SHARE PREFIX LOCAL
//       the whole tree below PREFIX/ of the share into LOCAL, its
//       directories too, each file with the share's last-write time
//   node sdk-client.mjs URL ACCOUNT KEY rm-tree SHARE PREFIX
//       deletes the files of PREFIX/ and the directory
//   node sdk-client.mjs URL ACCOUNT KEY rm SHARE PATH
//       deletes the file, or the directory with everything below it
//   node sdk-client.mjs URL ACCOUNT KEY mv SHARE PATH NEW
//       renames the file or directory PATH to NEW (a path of the share)
//
// URL is the account's base ("http://127.0.0.1:PORT/ACCOUNT").
//
//   node sdk-client.mjs --serve
//       the same commands, one a line of standard input as a JSON array of
//       the arguments above, each answered with a line of JSON
//       (tools/serve-commands.mjs)
import { mkdirSync, readFileSync, readdirSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import "../webcrypto-global.mjs";
import { ShareServiceClient, StorageSharedKeyCredential } from "@azure/storage-file-share";
import { runOrServe } from "../serve-commands.mjs";

const RANGE = 4 * 1024 * 1024;

async function readAll(file) {
  const response = await file.download(0);
  const chunks = [];
  for await (const chunk of response.readableStreamBody) chunks.push(chunk);
  return Buffer.concat(chunks);
}

async function writeFile(shareClient, filePath, content) {
  const parts = filePath.split("/");
  let directory = shareClient.rootDirectoryClient;
  for (const part of parts.slice(0, -1)) {
    directory = directory.getDirectoryClient(part);
    await directory.createIfNotExists();
  }
  const file = directory.getFileClient(parts[parts.length - 1]);
  await file.create(content.length);
  for (let offset = 0; offset < content.length; offset += RANGE) {
    const piece = content.subarray(offset, Math.min(offset + RANGE, content.length));
    await file.uploadRange(piece, offset, piece.length);
  }
  return file;
}

async function removeTree(directory) {
  for await (const item of directory.listFilesAndDirectories()) {
    if (item.kind === "directory") await removeTree(directory.getDirectoryClient(item.name));
    else await directory.getFileClient(item.name).delete();
  }
  await directory.delete();
}

// One command; print takes each line it prints.
async function main(args, print) {
  const [url, account, key, command, share, path, local] = args;
  // mv's new path.
  const target = local;
  const service = new ShareServiceClient(url, new StorageSharedKeyCredential(account, key));
  const shareClient = service.getShareClient(share);
  if (command === "check") {
    await shareClient.createIfNotExists();
    const content = Buffer.alloc(RANGE + 3);
    for (let i = 0; i < content.length; ++i) content[i] = (i * 7) % 251;
    const file = await writeFile(shareClient, "d/f.bin", content);
    const names = [];
    for await (const item of shareClient.getDirectoryClient("d").listFilesAndDirectories()) {
      names.push(item.kind + ":" + item.name);
    }
    if (names.join(",") !== "file:f.bin") throw new Error("listed " + names.join(","));
    const back = await readAll(file);
    if (!back.equals(content)) throw new Error("read back differs");
    const ranges = await file.getRangeList();
    if (ranges.rangeList.length !== 1 || ranges.rangeList[0].end !== content.length - 1) {
      throw new Error("ranges " + JSON.stringify(ranges.rangeList));
    }
  } else if (command === "read") {
    writeFileSync(local, await readAll(shareClient.rootDirectoryClient.getFileClient(path)));
  } else if (command === "write") {
    const file = await writeFile(shareClient, path, readFileSync(local));
    await file.setProperties({ lastWriteTime: statSync(local).mtime });
  } else if (command === "put-tree") {
    const directory = shareClient.getDirectoryClient(path);
    await directory.createIfNotExists();
    for (const name of readdirSync(local)) {
      await directory.getFileClient(name).uploadFile(join(local, name), { rangeSize: RANGE });
    }
  } else if (command === "get-tree") {
    const directory = shareClient.getDirectoryClient(path);
    for await (const item of directory.listFilesAndDirectories()) {
      if (item.kind !== "file") continue;
      await directory.getFileClient(item.name).downloadToFile(join(local, item.name), 0, undefined,
                                                              { rangeSize: RANGE });
    }
  } else if (command === "get-all") {
    const walk = async (directory, into) => {
      for await (const item of directory.listFilesAndDirectories()) {
        const target = join(into, item.name);
        if (item.kind === "directory") {
          mkdirSync(target, { recursive: true });
          await walk(directory.getDirectoryClient(item.name), target);
        } else {
          const got = await directory.getFileClient(item.name).downloadToFile(target, 0, undefined,
                                                                              { rangeSize: RANGE });
          utimesSync(target, got.fileLastWriteOn, got.fileLastWriteOn);
        }
      }
    };
    await walk(shareClient.getDirectoryClient(path), local);
  } else if (command === "rm-tree") {
    const directory = shareClient.getDirectoryClient(path);
    for await (const item of directory.listFilesAndDirectories()) {
      if (item.kind === "file") await directory.getFileClient(item.name).delete();
    }
    await directory.delete();
  } else if (command === "rm") {
    const directory = shareClient.getDirectoryClient(path);
    if (await directory.exists()) await removeTree(directory);
    else await shareClient.rootDirectoryClient.getFileClient(path).delete();
  } else if (command === "mv") {
    // The library's rename() builds its destination URL without the
    // account's path segment, which only a service addressed by host name
    // does without; the destination client's own rename operation sends
    // the same request to the right URL.
    const directory = shareClient.getDirectoryClient(path);
    if (await directory.exists()) {
      await shareClient.getDirectoryClient(target).context.rename(directory.url);
    } else {
      const file = shareClient.rootDirectoryClient.getFileClient(path);
      await shareClient.rootDirectoryClient.getFileClient(target).context.rename(file.url);
    }
  } else {
    throw new Error("unknown command " + command);
  }
  print("ok");
}

// Its exit code, the error on standard error.
async function run(args, print) {
  try {
    await main(args, print);
    return 0;
  } catch (error) {
    console.error(error.stack || String(error));
    return 1;
  }
}

await runOrServe(run);
