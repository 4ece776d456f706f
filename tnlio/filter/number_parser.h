// The number parser of filter conditions: both the value a caller gives for a
// numeric condition and the field text it is compared with.
#pragma once

#include <cstddef>

namespace tnl {

// Parses text such as " $1,234.50-", "-12.5E+03" or "+.5".  Spaces anywhere
// are ignored; one '$' and one sign may come before the digits; ',' between
// digits is ignored; at most one '.'; after the number may come a sign (when
// none came before) and an exponent (E or e, a mandatory sign, digits).  At
// least one digit is required.  The text ends at `length` or at its first NUL
// byte, whichever comes first.  Returns false, leaving `out` alone, for
// anything else.
bool parseFilterNumber(const char* text, size_t length, double& out);

}  // namespace tnl
