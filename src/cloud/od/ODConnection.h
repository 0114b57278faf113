#pragma once

#include "cloud/od/ODConnectionTraits.h"
#include "cloud/od/requests/ODRequest.h"
#include "cloud/util/CloudConnection.h"

// The OneDrive connection: made per operation (or per listing) with the
// stored credentials of a path's key.
using ODConnection = CloudConnection<ODRequest, ODCredentials>;
