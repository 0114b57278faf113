// This program's tests start network services: a namespace of its own.
#include "support/OwnNetworkTests.h"
