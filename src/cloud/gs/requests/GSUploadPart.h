#pragma once

#include "cloud/util/CloudUploadPart.h"

// One part of a multipart upload.
using GSUploadPart = CloudUploadPart;
