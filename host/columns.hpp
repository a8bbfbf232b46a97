// The outlet and profile columns of a reactor run: the reactor's one table
// (reactor/columns.hpp), which the C interface for Python reads too.
#pragma once

#include "reactor/columns.hpp"

namespace morvel::host {

using reactor::Column;
using reactor::column_index;
using reactor::columns;
using reactor::Node;
using reactor::profile_columns;
using reactor::profile_index;
using reactor::ProfileColumn;
using reactor::Result;
using reactor::Snapshot;

} // namespace morvel::host
