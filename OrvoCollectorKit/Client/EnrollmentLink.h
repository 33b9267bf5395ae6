#pragma once
#include "OrvoCollectorKit/Client/SecretText.h"

namespace orvo {

// The firm's enrollment link: https, a host, the path "/collect", no query, and
// the fragment "t=" followed by the one-time token ("xzr_" and one or more of
// A-Z a-z 0-9 _ -). Only the token is taken from it; the enrollment itself goes
// to the client's configured server, never to the link's host.
namespace EnrollmentLink {

// The token, "xzr_" prefix and letter case kept. Throws CollectorClientError's
// invalidEnrollmentLink for any refused link, without saying which check failed.
SecretText parse(const SecretText& link);

}  // namespace EnrollmentLink

}  // namespace orvo
