/*
 * Returns the single forwarder table, built with null entries on first call.
 */
#include "filter/filter_forwarders.h"

namespace tnl {

FilterForwarders& filterForwarders() {
    static FilterForwarders table;
    return table;
}

}  // namespace tnl
