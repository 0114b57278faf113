#pragma once

#include "cloud/util/CloudUploadPart.h"

// One part of a multipart upload.
using S3PartInfo = CloudUploadPart;
