#include "util/MediaType.h"

#include <strings.h>

#include <cstring>

namespace {

struct MediaTypeEntry {
  const char* extension;
  const char* mediaType;
};

constexpr MediaTypeEntry kMediaTypes[] = {
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"ico", "image/vnd.microsoft.icon"},
    {"mp3", "audio/mpeg"},
    {"aac", "audio/aac"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"au", "audio/basic"},
    {"mka", "audio/x-matroska"},
    {"mp1", "audio/mp1"},
    {"mp2", "audio/mpeg"},
    {"m4a", "audio/mp4a-latm"},
    {"mpa", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"ram", "audio/x-pn-realaudio"},
    {"wav", "audio/wav"},
    {"wma", "audio/x-ms-wma"},
    {"asf", "video/x-ms-asf"},
    {"mp4", "video/mp4"},
    {"mpg", "video/mpeg"},
    {"mpe", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"moov", "video/quicktime"},
    {"qt", "video/quicktime"},
    {"avi", "video/avi"},
    {"divx", "video/divx"},
    {"flv", "video/x-flv"},
    {"m1v", "video/mpeg"},
    {"m2v", "video/mpeg"},
    {"m4v", "video/x-m4v"},
    {"mkv", "video/x-matroska"},
    {"ogm", "video/ogg"},
    {"ogv", "video/ogg"},
    {"vob", "video/vob"},
    {"wmv", "video/x-ms-wmv"},
    {"3gp", "video/3gpp"},
    {"ogx", "application/ogg"},
    {"swa", "application/x-director"},
};

}  // namespace

const char* GetMimeTypeByExtension(const char* name) {
  const char* dot = strrchr(name, '.');
  if (dot == nullptr) return nullptr;
  for (const MediaTypeEntry& entry : kMediaTypes) {
    if (strcasecmp(dot + 1, entry.extension) == 0) return entry.mediaType;
  }
  return nullptr;
}
