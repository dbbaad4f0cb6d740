/*
 * At background start-up, gathers the file-change lock and the AppImage path into a context for
 * setup, which makes the first check.
 */
#include "shell/app_update/component.h"

#include <cstdlib>

#include "platform/env/env.h"

namespace tvl::app_update {

Component::Component(FileChangeLock file_change_lock) : file_change_lock_(std::move(file_change_lock)) {}

void Component::start(startup::Context& context) {
  Context ctx;
  ctx.file_change_lock = file_change_lock_;
  // Unset stays none, unlike an empty value.
  if (const char* appimage = std::getenv("APPIMAGE")) ctx.appimage = std::string(appimage);
  setup(context.states, context.env.runtime(), std::move(ctx));
}

}  // namespace tvl::app_update
