#include "publishing/manager_publication_auto/errors.h"

namespace tvl::manager_publication {

AppError stale() {
  return AppError::conflict("插件发布记录、批准或原始文件已更改，请重新检查").keyed("publication.manager_stale", {});
}
AppError unavailable() {
  return AppError::other("无法核实 Brennix管理器插件响应").keyed("publication.manager_unverifiable", {});
}

}  // namespace tvl::manager_publication
