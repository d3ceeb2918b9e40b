#pragma once
// Moved to text/charset.h; this forwarding header goes once the includes
// name the new place.
#include "text/charset.h"
