#pragma once
// SecretText lives with the wire records that carry secrets (the enrollment
// and rotation answers); the client's users keep including it from here.
#include "OrvoCollectorKit/Wire/SecretText.h"
