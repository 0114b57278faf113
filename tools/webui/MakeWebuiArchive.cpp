// Packs the web UI's page folder into the zip archive that the agent links
// in, and writes the C++ source that places the archive's bytes and length
// in the program's data with the assembler's .incbin.
//
//   make_webui_archive <page folder> <archive.zip> <source.cpp>
//
// Entries are deflated, named relative to the page folder with "/", one per
// folder as well as per file, in byte order of their names, with no
// timestamps: the same page gives the same archive. The source names the
// archive's size and CRC-32, so that a changed page changes the source and
// the object is rebuilt.
#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "util/ZipWriter.h"

namespace {

struct PageFile {
  std::string name;
  std::vector<char> bytes;
};

bool Collect(const std::string& root, const std::string& relative, std::vector<PageFile>& out) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    const std::string entryName = relative.empty() ? name : relative + "/" + name;
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return false;
    if (S_ISDIR(status.st_mode)) {
      out.push_back(PageFile{entryName + "/", {}});
      if (!Collect(root, entryName, out)) return false;
    } else if (S_ISREG(status.st_mode)) {
      std::ifstream file(path, std::ios::binary);
      if (!file) return false;
      out.push_back(
          PageFile{entryName, std::vector<char>(std::istreambuf_iterator<char>(file), {})});
    }
  }
  return true;
}

bool WriteSource(const std::string& archivePath, const std::string& sourcePath) {
  std::ifstream archive(archivePath, std::ios::binary);
  const std::vector<char> bytes(std::istreambuf_iterator<char>(archive), {});
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  FILE* out = fopen(sourcePath.c_str(), "w");
  if (out == nullptr) return false;
  fprintf(out,
          "// Made by make_webui_archive: the web UI's page archive, %zu bytes, CRC-32 %08lx.\n"
          "#include <cstdint>\n"
          "asm(\".section .rodata\\n\"\n"
          "    \".global qm_webui_archive\\n\"\n"
          "    \".type qm_webui_archive, @object\\n\"\n"
          "    \".balign 16\\n\"\n"
          "    \"qm_webui_archive:\\n\"\n"
          "    \".incbin \\\"%s\\\"\\n\"\n"
          "    \"qm_webui_archive_end:\\n\"\n"
          "    \".global qm_webui_archive_size\\n\"\n"
          "    \".type qm_webui_archive_size, @object\\n\"\n"
          "    \".balign 4\\n\"\n"
          "    \"qm_webui_archive_size:\\n\"\n"
          "    \".long qm_webui_archive_end - qm_webui_archive\\n\"\n"
          "    \".previous\\n\");\n",
          bytes.size(), crc, archivePath.c_str());
  return fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <page folder> <archive.zip> <source.cpp>\n", argv[0]);
    return 2;
  }
  std::vector<PageFile> files;
  if (!Collect(argv[1], "", files)) {
    fprintf(stderr, "%s: cannot read the page folder %s\n", argv[0], argv[1]);
    return 1;
  }
  std::vector<ZipWriterEntry> entries;
  for (const PageFile& file : files) {
    entries.push_back(ZipWriterEntry{file.name, file.bytes.data(), file.bytes.size()});
  }
  if (!ZipEntriesToFile(entries, argv[2])) {
    fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  if (!WriteSource(argv[2], argv[3])) {
    fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
    return 1;
  }
  return 0;
}
