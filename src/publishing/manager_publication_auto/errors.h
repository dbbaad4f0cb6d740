#pragma once
// The two errors every step of a catalog publication shares. They live at
// the bottom of the publication modules because the snapshot's own rules
// (snapshot.h) refuse with the first one too.

#include "base/error/error.h"

namespace tvl::manager_publication {

// Conflict "插件发布记录、批准或原始文件已更改，请重新检查": a record, its approval
// or the source files no longer agree with what the user was shown.
AppError stale();
// Other "无法核实 Brennix管理器插件响应": an answer of the catalog that cannot be
// verified.
AppError unavailable();

}  // namespace tvl::manager_publication
