// The deadline race.

#include "publishing/publication_copy/generation.h"

#include <utility>

namespace tvl::publication_copy {

namespace {
constexpr std::string_view kTimedOut = "生成发布介绍超时，请检查模型连接后重试";
}

GenerationOutcome generate_with_deadline(runtime::Runtime& runtime, ListingRequest request,
                                         const runtime::Deadline& deadline, const runtime::CancellationToken& cancel) {
  // The request's own token: the caller's cancellation reaches it, and the
  // race cancels it when it gives up on the request.
  const runtime::CancellationToken request_token = cancel.child();
  auto task = runtime.spawn_blocking([request = std::move(request), request_token]() mutable {
    return request(request_token);
  });
  for (;;) {
    if (cancel.is_cancelled()) {
      request_token.cancel();
      return {GenerationEnd::Cancelled, fail(AppError::cancelled())};
    }
    if (task.is_ready()) return {GenerationEnd::Finished, task.get()};
    if (deadline.expired()) {
      request_token.cancel();
      return {GenerationEnd::TimedOut, fail(AppError::other(std::string(kTimedOut)))};
    }
    // Woken by whichever comes first; the order above decides.
    (void)task.wait(deadline, cancel);
  }
}

Result<PublicationListing> outcome_result(GenerationOutcome outcome) {
  switch (outcome.end) {
    case GenerationEnd::Finished:
      return std::move(outcome.listing);
    case GenerationEnd::Cancelled:
      return fail(AppError::cancelled());
    case GenerationEnd::TimedOut:
      break;
  }
  return fail(AppError::other(std::string(kTimedOut)));
}

}  // namespace tvl::publication_copy
