#pragma once
// tvl::publication_copy — the deadline race around the model request that
// writes a listing. The request itself (prompt, model call, reply
// extraction) is the caller's: the race only bounds it.
//
// Each time the race wakes it looks, in this fixed order, at
//   1. the caller's cancellation token: once cancelled, the outcome is
//      cancelled, even when the request has finished too;
//   2. the request: once finished, its listing or its error is the outcome;
//   3. the deadline: once passed with the request unfinished, timed out.
// The outcome is given at the first of these; nothing is looked at again.
// A request that is not the outcome is dropped: its token is cancelled and
// nobody waits for it.
//
// The request runs on the runtime's blocking pool; the race blocks the
// calling thread (marked as blocked, so it may be a worker).

#include <cstdint>
#include <functional>

#include "base/error/error.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "publishing/publication_copy/listing.h"

namespace tvl::publication_copy {

// The model request: given a token that the race cancels when it drops the
// request, gives the listing (`listing_from_reply` of the reply) or an
// error.
using ListingRequest = std::move_only_function<Result<PublicationListing>(const runtime::CancellationToken&)>;

enum class GenerationEnd : std::uint8_t { Finished, Cancelled, TimedOut };

struct GenerationOutcome {
  GenerationEnd end = GenerationEnd::Finished;
  // The request's result when `end` is Finished; an error otherwise.
  Result<PublicationListing> listing = fail(AppError::cancelled());
};

// Races `request` against `deadline` (absolute: the caller sets it before
// the request starts) and `cancel`.
GenerationOutcome generate_with_deadline(runtime::Runtime& runtime, ListingRequest request,
                                         const runtime::Deadline& deadline, const runtime::CancellationToken& cancel);

// What the caller makes of an outcome: the listing, the request's error,
// Cancelled, or Other "生成发布介绍超时，请检查模型连接后重试".
Result<PublicationListing> outcome_result(GenerationOutcome outcome);

}  // namespace tvl::publication_copy
