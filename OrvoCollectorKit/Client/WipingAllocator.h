#pragma once
// The wiping allocator lives with SecretText in the wire layer.
#include "OrvoCollectorKit/Wire/WipingAllocator.h"
