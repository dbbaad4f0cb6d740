#pragma once
// The writers' transaction: "BEGIN IMMEDIATE", the body, then "COMMIT"; on
// any failure the transaction is rolled back (the Transaction's own drop)
// and the first error returned.

#include <utility>

#include "base/error/error.h"
#include "store/db/db.h"

namespace tvl::manager_publication::detail {

template <typename T, typename F>
Result<T> in_immediate(db::Connection& conn, F&& body) {
  auto tx = TVL_TRY(conn.begin(db::TransactionMode::Immediate));
  auto result = std::forward<F>(body)();
  if (!result) return result;
  TVL_TRY(tx.commit());
  return result;
}

}  // namespace tvl::manager_publication::detail
